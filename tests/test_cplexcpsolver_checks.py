"""CP Optimizer backend: what every operation refuses before the engine model sees anything (variables and
intervals of another model or of this one before clear, NaN, hints), calls that raise leave the model as it
was, each deferred constraint's handle changes only its own constraint, and private fields of the wrong type
are a TypeError, never a crash."""
import pytest
from docplex.cp.modeler import end_before_start

from child import ATTEMPT, run_child
from cpo_support import EXECUTABLE, cpo_env, model, require_executable, solver  # noqa: F401  (fixtures)
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus as S, SOSType, Vtype

GE = CmpType.GREATER_EQUAL


def state(s):
    """What a refused call must leave unchanged."""
    engine = s._CplexCpSolver__model
    start = engine.get_starting_point()
    return (s.numConstraints(), [list(e) for e in s._CplexCpSolver__lazy_constraints],
            s._CplexCpSolver__line_expr_object, None if start is None else str(start))


# operation(model, own variables x and b, own interval a, alien variable v (0-1), alien interval iv)
OPERATIONS = {
    "addConstr": lambda s, x, b, a, v, iv: s.addConstr(x + v >= 1, "c"),
    "addConstrs": lambda s, x, b, a, v, iv: s.addConstrs([x >= 0, v >= 1], "c"),
    "setObjective": lambda s, x, b, a, v, iv: s.setObjective(x + 2 * v),
    "setObjectiveN": lambda s, x, b, a, v, iv: s.setObjectiveN(v, 0),
    "addGenConstrAnd": lambda s, x, b, a, v, iv: s.addGenConstrAnd(b, [b, v], "g"),
    "addGenConstrOr": lambda s, x, b, a, v, iv: s.addGenConstrOr(b, [b, v], "g"),
    "addGenConstrXOr": lambda s, x, b, a, v, iv: s.addGenConstrXOr(b, [b, v], "g"),
    "addGenConstrIndicator switch": lambda s, x, b, a, v, iv: s.addGenConstrIndicator(v, 1, x, GE, 1, None, "g"),
    "addGenConstrIndicator rhs": lambda s, x, b, a, v, iv: s.addGenConstrIndicator(b, 1, x, GE, v, None, "g"),
    "addIndicator": lambda s, x, b, a, v, iv: s.addIndicator(b, 1, v >= 1, "g"),
    "addGenConstrAbs": lambda s, x, b, a, v, iv: s.addGenConstrAbs(x, v, None, "g"),
    "addGenConstrMultiply": lambda s, x, b, a, v, iv: s.addGenConstrMultiply(x, (b, v), "g"),
    "addRange max": lambda s, x, b, a, v, iv: s.addRange(x, 0, v + 3, "g"),
    "addConstrOr": lambda s, x, b, a, v, iv: s.addConstrOr([x >= 1, v >= 1]),
    "addGenConstrPWL": lambda s, x, b, a, v, iv: s.addGenConstrPWL(x, b, [1], [0, v], CmpType.EQUAL, None, "g"),
    "addGenConstrMax": lambda s, x, b, a, v, iv: s.addGenConstrMax(x, CmpType.EQUAL, [x, v]),
    "addSOS2": lambda s, x, b, a, v, iv: s.addSOS(SOSType.SOS2, [x, b, v]),
    "setHint": lambda s, x, b, a, v, iv: s.setHint([(x, 1), (v, 1)]),
    "addCpConstr": lambda s, x, b, a, v, iv: s.addCpConstr(v <= 1, "g"),
    "addCpGenConstrMax": lambda s, x, b, a, v, iv: s.addCpGenConstrMax(x, [x, v], "g"),
    "addCpElement": lambda s, x, b, a, v, iv: s.addCpElement(v, [1, 2], x, "g"),
    "addCpAllowedAssignments": lambda s, x, b, a, v, iv: s.addCpAllowedAssignments([x, v], [(1, 1)], "g"),
    "addCpBoolTrueAnd": lambda s, x, b, a, v, iv: s.addCpBoolTrueAnd([b, v], "g"),
    "addCpExprInDomain": lambda s, x, b, a, v, iv: s.addCpExprInDomain(x + v, CpDomain.fromValue([1]), "g"),
    "OnlyEnforceIf": lambda s, x, b, a, v, iv: s._handle.OnlyEnforceIf(b, v),
    "valueExpression": lambda s, x, b, a, v, iv: s.valueExpression(v),
    "addCpNoOverlap": lambda s, x, b, a, v, iv: s.addCpNoOverlap([a, iv], "g"),
    "addNoOverlap": lambda s, x, b, a, v, iv: s.addNoOverlap([a, iv], None, "g"),
    "addConstr interval": lambda s, x, b, a, v, iv: s.addConstr(end_before_start(a, iv), "g"),
    "valueExpression interval": lambda s, x, b, a, v, iv: s.valueExpression(iv),
}


@pytest.mark.parametrize("origin", ["another model", "before clear"])
@pytest.mark.parametrize("op", list(OPERATIONS))
def test_variables_and_intervals_of_other_models_are_refused(solver, op, origin):
    from zarn.cplexcpsolver import CplexCpSolver

    other = CplexCpSolver("other") if origin == "another model" else solver
    v = other.addVar(vtype=Vtype.BINARY, name="alien")
    iv = other.newIntervalVar((0, 10), 2, None, None, "alien_iv")
    if origin == "before clear":
        solver.clear()
    x, b = solver.addVar(0, 5, name="x"), solver.addVar(vtype=Vtype.BINARY, name="b")
    a = solver.newIntervalVar((0, 10), 3, None, None, "a")
    solver._handle = solver.addCpConstr(x <= 4, "h")
    solver.addCpNoOverlap([a], "own")
    assert solver.optimize() == S.OPTIMAL
    before = state(solver)
    kind = "interval" if "interval" in op or "Overlap" in op else "variable"
    with pytest.raises(ValueError, match=f"is not an? {kind} of this model"):
        OPERATIONS[op](solver, x, b, a, v, iv)
    assert state(solver) == before


def test_the_message_names_the_object_and_the_operation(solver):
    from zarn.cplexcpsolver import CplexCpSolver

    other = CplexCpSolver("o")
    v, iv = other.addVar(0, 1, name="far"), other.newIntervalVar((0, 9), 2, None, None, "far_iv")
    with pytest.raises(ValueError, match=r"^addConstr: variable <CPlexCpoVar 'far'> is not a variable of this model"):
        solver.addConstr(v >= 1, "c")
    with pytest.raises(ValueError, match=r"^addCpNoOverlap: interval <CplexCpInterval 'far_iv'> is not an interval"):
        solver.addCpNoOverlap([iv], "n")



def test_what_a_replaced_builder_returns_is_checked_whole(solver):
    """The deferred operations check their arguments, then what the builder made of them: a builder
    replaced on a subclass or on the instance can bring in anything, so its result is walked whole."""
    from zarn.cplexcpsolver import CplexCpSolver

    alien = CplexCpSolver("o").addVar(0, 3, name="alien")

    class Sneaky(CplexCpSolver):
        def m_all_diff(self, arrs):
            return super().m_all_diff(list(arrs) + [alien])

    for s, op in ((Sneaky(), lambda s, x: s.addCpGenConstrAllDifferent([x, x + 1], "d")),
                  (solver, lambda s, x: s.addCpGenConstrMax(x, [x, 2], "m"))):
        if s is solver:
            s.m_max = lambda arr: s._CplexCpSolver__model.max(list(arr) + [alien])
        x = s.addVar(0, 3, name="x")
        with pytest.raises(ValueError, match="alien.*is not a variable of this model"):
            op(s, x)
        assert s._CplexCpSolver__lazy_constraints == []
    # the class's own builders over shared sub-expressions: each visited once, an alien one found
    x = solver.addVar(0, 3, name="x2")
    e = x + 1
    for _ in range(40):  # 2**40 paths through the tree, 40 distinct operators
        e = e + e
    assert solver.addCpGenConstrMin(x, [e, e], "shared") is not None
    with pytest.raises(ValueError, match="alien"):
        solver.addCpGenConstrMin(x, [e, e + alien], "shared")

@pytest.mark.parametrize(
    "call",
    [
        lambda s, x, b, v: s.addGenConstrAnd(b, [b, b, v], "g"),
        lambda s, x, b, v: s.addGenConstrOr(b, [b, v], "g"),
        lambda s, x, b, v: s.addGenConstrPWL(x, b, [1, 2], [0, 1, v], CmpType.EQUAL, None, "g"),
        lambda s, x, b, v: s.addGenConstrPWL(x, b, [1, float("nan")], [0, 1, 0], CmpType.EQUAL, None, "g"),
        lambda s, x, b, v: s.addGenConstrMax(x, CmpType.EQUAL, [x, b, v]),
        lambda s, x, b, v: s.addSOS(SOSType.SOS2, [x, b, v]),
        lambda s, x, b, v: s.addSOS(SOSType.SOS1, [x, b], [1, float("nan")]),
        lambda s, x, b, v: s.addConstrOr([x >= 1, b == 1, v >= 1], 1, GE),
        lambda s, x, b, v: s.addConstrOr([x >= 1, b == 1], float("nan"), GE),
        lambda s, x, b, v: s.addConstrOr([x >= 1, b == 1], 1, GE, float("nan")),
        lambda s, x, b, v: s.addGenConstrIndicator(b, 1, x, GE, float("nan"), None, "g"),
        lambda s, x, b, v: s.addRange(x, 0, v, "g"),
        lambda s, x, b, v: s.addConstrs([x >= 1, b <= 1, x <= float("nan")], "g"),
        lambda s, x, b, v: s.setHint([(x, 1), (b, float("nan"))]),
    ],
)
def test_a_call_that_raises_leaves_the_model_as_it_was(solver, call):
    # the bad argument comes last: nothing before it may stay behind
    from zarn.cplexcpsolver import CplexCpSolver

    v = CplexCpSolver("o").addVar(0, 1, name="v")
    x, b = solver.addVar(0, 5, name="x"), solver.addVar(vtype=Vtype.BINARY, name="b")
    solver.addConstr(x >= 0, "c")
    before = (state(solver), solver.numVars())
    with pytest.raises(ValueError):
        call(solver, x, b, v)
    assert (state(solver), solver.numVars()) == before


def test_nan_is_refused_at_the_call(solver):
    x = solver.addVar(0, 9, name="x")
    nan = float("nan")
    for call in (lambda: solver.addConstr(x <= nan, "c"), lambda: solver.addCpConstr(x + nan >= 1, "c"),
                 lambda: solver.setObjective(x * nan), lambda: solver.addCpElement(x, [1.0, nan], x, "e")):
        with pytest.raises(ValueError, match="NaN"):
            call()
    assert state(solver)[:3] == (0, [], None)
    solver.addConstr(x <= float("inf"), "c")  # no bound is a bound CP Optimizer reads
    assert solver.optimize() == S.OPTIMAL


def test_each_handle_removes_only_its_own_constraint(solver):
    x, b = solver.addVar(0, 9, name="x"), solver.addVar(vtype=Vtype.BINARY, name="b")
    c = x <= 3
    solver.addConstr(c, "direct")
    h1 = solver.addCpConstr(c, "first")
    h2 = solver.addCpConstr(c, "second")
    solver.addConstr(b == 0, "off")
    solver.setObjective(x)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 3
    h1.OnlyEnforceIf(b)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 3  # the direct one and h2 still hold
    h2.OnlyEnforceIf(b)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 3  # the direct one still holds
    assert solver.numConstraints() == 4


def test_global_constraints_cannot_be_made_conditional(solver):
    b = solver.addVar(vtype=Vtype.BINARY, name="b")
    a, c = (solver.newIntervalVar((0, 9), 2, None, None, n) for n in "ac")
    h = solver.addCpNoOverlap([a, c], "n")
    with pytest.raises(TypeError, match="cannot make this constraint conditional"):
        h.OnlyEnforceIf(b)
    with pytest.raises(TypeError, match="literals"):
        solver.addCpConstr(b <= 1, "c").OnlyEnforceIf(3)
    assert solver.optimize() == S.OPTIMAL


def test_hints(solver):
    x, y, unused = (solver.addVar(0, 9, name=n) for n in ("x", "y", "unused"))
    solver.addConstr(x + y >= 4, "c")
    solver.setHint([(x, 30), (y, -5), (unused, 2.6), (x, 7.4)])  # clamped, rounded, the last value kept
    start = solver._CplexCpSolver__model.get_starting_point()
    assert (start[x], start[y], start[unused]) == (7, 0, 3)
    assert solver.optimize() == S.OPTIMAL  # a variable that no constraint uses gets no start
    for bad in (float("nan"), float("inf")):
        with pytest.raises(ValueError, match="hint value of"):
            solver.setHint([(x, bad)])
    with pytest.raises(TypeError, match="setHint takes"):
        solver.setHint([(x + y, 1)])
    assert solver._CplexCpSolver__model.get_starting_point()[x] == 7


def test_wide_domains_reach_the_engine_as_intervals(solver):
    x = solver.addVar(-10**12, 10**12, name="x")
    solver.addCpExprInDomain(x, CpDomain.fromInterval([(0, 10**12)]), "wide")
    h = solver.addCpExprInDomain(x, CpDomain([3, (10, 10**11), 5 * 10**11], False), "mixed")
    solver.setObjective(x)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 5 * 10**11
    assert solver.optimize(ObjType.MINIMIZE) == S.OPTIMAL and x.X == 3
    b = solver.addVar(vtype=Vtype.BINARY, name="b")
    h.OnlyEnforceIf(b)
    solver.addConstr(b == 0, "off")
    assert solver.optimize(ObjType.MINIMIZE) == S.OPTIMAL and x.X == 0


PRIVATE = [
    ("s", "_CplexCpSolver__model", "s.addConstr(x >= 1, 'c')"),
    ("s", "_CplexCpSolver__lazy_constraints", "s.addCpConstr(x >= 1, 'c')"),
    ("s", "_CplexCpSolver__lazy_constraints", "s.optimize()"),
    ("s", "_CplexCpSolver__installed", "s.optimize()"),
    ("s", "_CplexCpSolver__installed_objective", "s.optimize()"),
    ("s", "_CplexCpSolver__hints", "s.optimize()"),
    ("s", "_solver", "s.valueExpression(x)"),
    ("s", "_solver", "s.ObjVal"),
    ("s", "_CplexCpSolver__last_result", "s.wall_time()"),
    ("h", "_CplexCpConstraint__lazy_constraints", "h.OnlyEnforceIf(b)"),
    ("h", "_CplexCpConstraint__entry", "h.OnlyEnforceIf(b)"),
    ("h", "_CplexCpConstraint__idx", "h.OnlyEnforceIf(b)"),
    ("x", "_solver", "x.X"),
    ("x", "_zarn_model_token", "s.addConstr(x >= 1, 'c')"),
]


def test_private_fields_of_the_wrong_type_are_refused_without_a_crash():
    require_executable()
    lines = []
    for i, (obj, field, use) in enumerate(PRIVATE):
        for j, value in enumerate(["(1,)", "[None, (1,)]", "5", "None", "[[1, 2, (3,)]]"]):
            lines.append(f"""
s = CplexCpSolver('t'); s.Params.CpoptimizerPath = {EXECUTABLE!r}
x = s.addVar(0, 5, name='x'); b = s.addVar(0, 1, name='b'); s.setHint([(x, 1)])
h = s.addCpConstr(x <= 4, 'h'); s.setObjective(x); s.optimize()
setattr({obj}, {field!r}, {value})
attempt('{i}.{j}', lambda: {use})""")
    out = run_child("from zarn.cplexcpsolver import CplexCpSolver\n" + "".join(lines), prelude=ATTEMPT)
    results = dict(line.split() for line in out.splitlines() if line[:1].isdigit())
    assert len(results) == len(PRIVATE) * 5
    # each wrong type is an exception of the interpreter's, never a crash; typed fields say TypeError
    assert set(results.values()) <= {"ok", "TypeError", "ValueError", "AttributeError", "RuntimeError",
                                      "AssertionError", "IndexError", "KeyError"}
    for i, (obj, field, use) in enumerate(PRIVATE):
        if field in ("_CplexCpSolver__model", "_CplexCpSolver__installed", "_CplexCpSolver__installed_objective",
                     "_CplexCpSolver__hints"):
            assert results[f"{i}.0"] == "TypeError", (field, use)
