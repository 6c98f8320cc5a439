"""The SCIP backend against wrong input: variables of other models, calls that fail half-way,
overwritten private fields, model files SCIP's reader cannot take, hints out of bounds; and the
signatures its operations show."""
import gc
import inspect

import pytest

pytest.importorskip("pyscipopt")

import zarn  # noqa: E402
from zarn import INFINITY, CmpType, Model, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.scipsolver import ScipSolver, _Constr  # noqa: E402
from zarn.variable import IntervalVar  # noqa: E402
from zarn.variable_scip import SCIPVar  # noqa: E402

from child import ATTEMPT, run_child  # noqa: E402

OPT = OptimizationStatus.OPTIMAL
LE, EQ, GE = CmpType.LESS_EQUAL, CmpType.EQUAL, CmpType.GREATER_EQUAL


def engine(b):
    return b._ScipSolver__model


def counts(b):
    return b.numVars(), engine(b).getNVars(), engine(b).getNConss(transformed=False)


# ------------------------------------------------------------------------------------------------
# Ownership: every route refuses a variable of another model before the engine sees it


def another_model(tmp_path):
    return ScipSolver().addVar(name="o")


def before_clear(tmp_path):
    b = ScipSolver()
    old = b.addVar(name="old")
    b.clear()
    return old


def before_read(tmp_path):
    b = ScipSolver()
    old = b.addVar(name="old")
    b.write(str(tmp_path / "m.lp"))
    b.read(str(tmp_path / "m.lp"))
    return old


def engine_var_of_another_model(tmp_path):
    return +ScipSolver().addVar(name="e")  # the engine's own Variable, not a wrapper


def of_a_freed_model(tmp_path):
    other = ScipSolver()
    v = +other.addVar(name="gone")
    del other
    gc.collect()
    return v  # its model is gone, and with it its SCIP variable


FOREIGN = [another_model, before_clear, before_read, engine_var_of_another_model, of_a_freed_model]

OPERATIONS = {
    "row, left": lambda b, x, u, f: b.addConstr(x + f <= 3, "r"),
    "row, right": lambda b, x, u, f: b.addConstr(x + 1 <= 2 * f - x, "r"),
    "rows": lambda b, x, u, f: b.addConstrs([x <= 1, f <= 1], "r"),
    "range": lambda b, x, u, f: b.addRange(x + f, 0, 1, "r"),
    "objective": lambda b, x, u, f: b.setObjective(x + 2 * f),
    "objective n": lambda b, x, u, f: b.setObjectiveN(f, 0),
    "indicator lhs": lambda b, x, u, f: b.addGenConstrIndicator(u, True, f, LE, 1, None, "i"),
    "indicator rhs": lambda b, x, u, f: b.addGenConstrIndicator(u, True, x, LE, f, None, "i"),
    "indicator switch": lambda b, x, u, f: b.addGenConstrIndicator(f, True, x, LE, 1, None, "i"),
    "indicator row": lambda b, x, u, f: b.addIndicator(u, True, x + f <= 1, "i"),
    "abs": lambda b, x, u, f: b.addGenConstrAbs(x, f, None, "a"),
    "product": lambda b, x, u, f: b.addGenConstrMultiply(x, (f, u), "p"),
    "and": lambda b, x, u, f: b.addGenConstrAnd(u, [u, f], "g"),
    "or": lambda b, x, u, f: b.addGenConstrOr(f, [u], "g"),
    "max": lambda b, x, u, f: b.addGenConstrMax(x, EQ, [x, f]),
    "min": lambda b, x, u, f: b.addGenConstrMin(f, EQ, [x, 3]),
    "piecewise": lambda b, x, u, f: b.addGenConstrPWL(f, x, [1], [0, 1], EQ, None, "p"),
    "sos": lambda b, x, u, f: b.addSOS(SOSType.SOS1, [x, f]),
    "k of n": lambda b, x, u, f: b.addConstrOr([x <= 1, f >= 2], 1, GE),
    "interval": lambda b, x, u, f: b.newIntervalVar(x, 2, f, "iv"),
    "no overlap": lambda b, x, u, f: b.addNoOverlap([IntervalVar(f, 1, x)], 5, "n"),
    "hint": lambda b, x, u, f: b.setHint([(f, 1)]),
    "value": lambda b, x, u, f: b.valueExpression(f),
    "value of an expression": lambda b, x, u, f: b.valueExpression(x + f),
    "type": lambda b, x, u, f: b.getVarType(f),
}


@pytest.mark.parametrize("make_foreign", FOREIGN)
def test_variables_of_other_models_are_refused_everywhere(make_foreign, tmp_path):
    f = make_foreign(tmp_path)
    b = ScipSolver()
    x, u = b.addVar(0, 10, Vtype.INTEGER, "x"), b.addVar(0, 1, Vtype.BINARY, "u")
    before = counts(b)
    for name, call in OPERATIONS.items():
        with pytest.raises(ValueError, match="not a variable of this model") as err:
            call(b, x, u, f)
        if make_foreign is of_a_freed_model:
            assert "freed" in str(err.value), name
    assert counts(b) == before
    b.setObjective(x)
    assert b.optimize(ObjType.MAXIMIZE) is OPT and b.ObjVal == 10


def test_variables_the_engine_made_are_the_models_own(tmp_path):
    b = ScipSolver()
    x = b.addVar(0, 4, Vtype.INTEGER, "x")
    b.setObjective(x)
    b.write(str(tmp_path / "m.lp"))
    b.read(str(tmp_path / "m.lp"))
    y = b.getVars()[0]  # made by the file
    direct = +y  # the engine's own Variable
    raw = engine(b).addVar("raw", ub=3)  # made through the engine model itself
    b.addConstr(direct + raw <= 5, "r")
    b.addGenConstrMax(raw, EQ, [direct, 1], "m")
    b.setObjective(y + raw)
    assert b.optimize(ObjType.MAXIMIZE) is OPT and b.ObjVal == pytest.approx(4)  # y = raw = 2


# ------------------------------------------------------------------------------------------------
# A call that fails leaves the model as it was


def small(b):
    x, y = b.addVar(-5, 5, Vtype.INTEGER, "x"), b.addVar(-INFINITY, INFINITY, Vtype.INTEGER, "y")
    u, t = b.addVar(0, 1, Vtype.BINARY, "u"), b.addVar(-10, 10, Vtype.CONTINUOUS, "t")
    b.addConstr(y <= 4, "cap")
    b.addConstr(y >= -4, "floor")
    return x, y, u, t


BAD_LAST = {
    "max": lambda b, x, y, u, t: b.addGenConstrMax(t, EQ, [x, y, "abc"]),
    "min": lambda b, x, y, u, t: b.addGenConstrMin(t, LE, [x, "abc"], "m"),
    "and": lambda b, x, y, u, t: b.addGenConstrAnd(u, [u, "abc"], "g"),
    "xor": lambda b, x, y, u, t: b.addGenConstrXOr(u, [u, u], 5),
    "abs": lambda b, x, y, u, t: b.addGenConstrAbs(t, x, "M", "a"),
    "abs name": lambda b, x, y, u, t: b.addGenConstrAbs(t, y, None, 5),
    "piecewise": lambda b, x, y, u, t: b.addGenConstrPWL(x, t, [1, 2], [0, 1, "q"], EQ, None, "p"),
    "indicator": lambda b, x, y, u, t: b.addGenConstrIndicator(u, True, y, LE, 3, None, 5),
    "indicator row": lambda b, x, y, u, t: b.addIndicator(u, True, y <= 3, 5),
    "product": lambda b, x, y, u, t: b.addGenConstrMultiply(t, (y, u), 5),
    "range": lambda b, x, y, u, t: b.addRange(x + y, 0, "abc", "r"),
    "rows": lambda b, x, y, u, t: b.addConstrs([x <= 1, y <= 2, "abc"], "c"),
    "sos": lambda b, x, y, u, t: b.addSOS(SOSType.SOS2, [x, y, "abc"]),
    "k of n": lambda b, x, y, u, t: b.addConstrOr([x <= 1, y >= 2, "abc"], 1, GE),
    "no overlap": lambda b, x, y, u, t: b.addNoOverlap([IntervalVar(x, 1, y), 5], None, "n"),
    "family": lambda b, x, y, u, t: b.addVars(["a", "b\0"], name="v"),
}


@pytest.mark.parametrize("call", BAD_LAST.values(), ids=BAD_LAST.keys())
def test_a_refused_call_adds_nothing(call):
    b = ScipSolver()
    x, y, u, t = small(b)
    before = counts(b), b._num_binary_vars, b._num_coutinuous_vars
    with pytest.raises((TypeError, ValueError)):
        call(b, x, y, u, t)
    assert (counts(b), b._num_binary_vars, b._num_coutinuous_vars) == before
    b.setObjective(x + y)
    assert b.optimize(ObjType.MAXIMIZE) is OPT and b.ObjVal == 9


class FailsAtRow(ScipSolver):
    """A model whose addConstr fails at its `fail_at`-th call: a failure in the middle of an operation."""

    def __init__(self):
        super().__init__()
        self.fail_at = 0
        self.calls = 0

    def addConstr(self, lin_expr, name):
        self.calls += 1
        if self.calls == self.fail_at:
            raise RuntimeError("row refused")
        return super().addConstr(lin_expr, name)


# y has no declared bounds: operations over it take SCIP's own constraints.
HALF_WAY = {
    "max, native": (lambda b, x, y, u, t: b.addGenConstrMax(t, EQ, [x, y]), 2),
    "max, big-M": (lambda b, x, y, u, t: b.addGenConstrMax(t, EQ, [x, 3]), 3),
    "abs, big-M": (lambda b, x, y, u, t: b.addGenConstrAbs(t, x, None, "a"), 2),
    "abs, SOS": (lambda b, x, y, u, t: b.addGenConstrAbs(t, y, None, "a"), 2),
    "piecewise, big-M": (lambda b, x, y, u, t: b.addGenConstrPWL(x, t, [1, 2], [0, 1, 2], EQ, None, "p"), 2),
    "piecewise, native": (lambda b, x, y, u, t: b.addGenConstrPWL(y, t, [1, 2], [0, 1, 2], EQ, INFINITY, "p"), 1),
    "product": (lambda b, x, y, u, t: b.addGenConstrMultiply(t, (x, u), "p"), 2),
    "sos": (lambda b, x, y, u, t: b.addSOS(SOSType.SOS2, [x, t, u]), 2),
    "and": (lambda b, x, y, u, t: b.addGenConstrAnd(u, [u, u], "g"), 2),
    "indicator, big-M": (lambda b, x, y, u, t: b.addGenConstrIndicator(u, True, x, EQ, 3, None, "i"), 2),
    "k of n": (lambda b, x, y, u, t: b.addConstrOr([x <= 1, y >= 2, x + y == 0], 2, EQ), 2),
    "no overlap": (lambda b, x, y, u, t: b.addNoOverlap([IntervalVar(x, 1, t), IntervalVar(t, 1, x)], None, "n"), 2),
    "range": (lambda b, x, y, u, t: b.addRange(x + y, 0, 3, "r"), 2),
}


@pytest.mark.parametrize("call, fail_at", HALF_WAY.values(), ids=HALF_WAY.keys())
def test_a_call_failing_half_way_is_taken_back(call, fail_at):
    b = FailsAtRow()
    x, y, u, t = small(b)
    before = counts(b), b._num_binary_vars, b._num_coutinuous_vars
    b.calls, b.fail_at = 0, fail_at
    with pytest.raises(RuntimeError, match="row refused"):
        call(b, x, y, u, t)
    b.fail_at = 0
    assert (counts(b), b._num_binary_vars, b._num_coutinuous_vars) == before
    b.setObjective(x + y)
    assert b.optimize(ObjType.MAXIMIZE) is OPT and b.ObjVal == 9


# ------------------------------------------------------------------------------------------------
# Overwritten private fields: TypeError, never a crash


def test_overwritten_private_fields_raise_type_error():
    out = run_child(
        """
        import zarn
        from zarn import CmpType
        from zarn.scipsolver import ScipSolver, _Constr

        def fresh():
            b = ScipSolver()
            x = b.addVar(0, 5, name="x")
            c = b.addConstr(x <= 3, "c")
            return b, x, c

        cases = {
            "model": (lambda b, x, c: setattr(b, "_ScipSolver__model", 5), lambda b, x, c: b.addVar()),
            "model rows": (lambda b, x, c: setattr(b, "_ScipSolver__model", "m"), lambda b, x, c: b.numConstraints()),
            "model solve": (lambda b, x, c: setattr(b, "_ScipSolver__model", None), lambda b, x, c: b.optimize()),
            "state": (lambda b, x, c: setattr(b, "_scip_state", 5), lambda b, x, c: b.addConstr(x <= 1, "r")),
            "objective list": (lambda b, x, c: setattr(b, "_objective_n_list", 5), lambda b, x, c: b.setObjective(x)),
            "objective solve": (lambda b, x, c: setattr(b, "_objective_n_list", {}), lambda b, x, c: b.optimize()),
            "params": (lambda b, x, c: setattr(b, "_params", 5), lambda b, x, c: b.optimize()),
            "name": (lambda b, x, c: setattr(b, "_name", 5), lambda b, x, c: b.clear()),
            "counter": (lambda b, x, c: setattr(b, "_num_coutinuous_vars", "n"),
                        lambda b, x, c: (b.addVar(), print("added", b._ScipSolver__model.getNVars()))),
            "var": (lambda b, x, c: setattr(x, "var", 5), lambda b, x, c: x + 1),
            "var row": (lambda b, x, c: setattr(x, "var", "v"), lambda b, x, c: b.addConstr(x <= 1, "r")),
            "var wrapper": (lambda b, x, c: setattr(x, "var", x), lambda b, x, c: b.setHint([(x, 1)])),
            "var model": (lambda b, x, c: setattr(x, "model", 5), lambda b, x, c: x.X),
            "var bounds": (lambda b, x, c: setattr(x, "model", []), lambda b, x, c: x.UB),
            "row model": (lambda b, x, c: setattr(c, "_Constr__model", 5), lambda b, x, c: c.Pi),
            "row": (lambda b, x, c: setattr(c, "_Constr__ct", 5), lambda b, x, c: c.Pi),
        }
        for name, (spoil, use) in cases.items():
            b, x, c = fresh()
            spoil(b, x, c)
            attempt(name, lambda: use(b, x, c))
        attempt("made row", lambda: _Constr(5, None))
        """,
        prelude=ATTEMPT,
    )
    lines = dict(line.rsplit(" ", 1) for line in out.splitlines())
    assert set(lines.values()) == {"TypeError"}, out  # nothing added on the way ("added" never printed)


def test_a_row_handle_made_by_hand_must_be_of_its_model():
    b, other = ScipSolver(), ScipSolver()
    x = b.addVar(0, 5, name="x")
    b.setObjective(x)
    c = b.addConstr(x <= 3, "c")
    stranger = other.addConstr(other.addVar(name="y") <= 1, "s")
    assert b.optimize(ObjType.MAXIMIZE) is OPT
    assert c.Pi == pytest.approx(1)
    assert _Constr(engine(b), engine(b).getConss(False)[0]).Pi == pytest.approx(1)
    with pytest.raises(ValueError, match="not a row of its model"):
        _Constr(engine(b), stranger._Constr__ct).Pi


# ------------------------------------------------------------------------------------------------
# Model files


def test_a_file_written_before_the_first_solve_has_the_objective(tmp_path):
    m = Model("SCIP_ORI")
    x, y = m.addVar(0, 4, Vtype.INTEGER, "x"), m.addVar(0, 3, Vtype.INTEGER, "y")
    m.addConstr(x + y <= 5, "r")
    m.setObjective(2 * x + y)
    m.write(str(tmp_path / "a.lp"))
    back = Model("SCIP_ORI")
    back.read(str(tmp_path / "a.lp"))
    assert back.optimize(ObjType.MAXIMIZE) is OPT and back.ObjVal == pytest.approx(9)
    # after a solve, writing leaves its results readable
    assert m.optimize(ObjType.MAXIMIZE) is OPT
    m.write(str(tmp_path / "b.mps"))
    assert m.ObjVal == pytest.approx(9) and m.X(x) == pytest.approx(4)


def test_read_starts_from_the_files_objective(tmp_path):
    source = ScipSolver()
    x = source.addVar(0, 4, Vtype.INTEGER, "x")
    source.setObjective(3 * x)
    source.write(str(tmp_path / "a.lp"))
    b = ScipSolver()
    old = b.addVar(0, 1, Vtype.BINARY, "old")
    b.setObjective(old)
    b.read(str(tmp_path / "a.lp"))
    assert b._objective_n_list == [] and b.numVars() == 0
    assert b.optimize(ObjType.MAXIMIZE) is OPT and b.ObjVal == pytest.approx(12)


MPS = """NAME          t
ROWS
 N  obj
 L  {row}
COLUMNS
    {col}         obj       1.0          {row}        1.0
RHS
    RHS       {row}        4.0
BOUNDS
 UP BND       {col}         10.0
ENDATA
"""


@pytest.mark.parametrize("row, col, bad", [("$x", "y", "$x"), ("r", "$y", "$y"), ("r", "y", None)])
def test_mps_names_scip_cannot_read_are_refused_first(tmp_path, row, col, bad):
    path = tmp_path / "t.mps"
    path.write_text(MPS.format(row=row, col=col))
    out = run_child(
        f"""
        from zarn import Model, ObjType
        m = Model("SCIP_ORI")
        try:
            m.read({str(path)!r})
            print("read", m.optimize(ObjType.MAXIMIZE).name, m.ObjVal)
        except ValueError as e:
            print("refused", e)
        """
    )
    if bad:
        assert out.startswith("refused") and f"'{bad}'" in out and "$" in out
    else:
        assert out.split() == ["read", "OPTIMAL", "4.0"]


# ------------------------------------------------------------------------------------------------
# Hints


def test_hints_are_moved_into_the_bounds_and_the_last_value_counts(capsys):
    b = ScipSolver()
    x, y = b.addVar(0, 5, Vtype.INTEGER, "x"), b.addVar(-2, 2, Vtype.INTEGER, "y")
    b.addConstr(x + y <= 6, "r")
    b.setHint([(x, 9), (y, 1), (y, -7.0)])  # x to 5, y to -2
    assert capsys.readouterr().out.strip() == "✅ 初始解可行！"
    sol = engine(b).getSols()[0]
    assert (sol[x.var], sol[y.var]) == (5, -2)
    b.setHint([(x, 1), (y, 2), (x, 3)])
    sol = engine(b).getSols()[0]
    assert {(s[x.var], s[y.var]) for s in engine(b).getSols()} >= {(3, 2)}
    for bad in (float("inf"), float("-inf"), float("nan")):
        with pytest.raises(ValueError, match="hint value"):
            b.setHint([(x, bad)])


# ------------------------------------------------------------------------------------------------
# Signatures


def callables(cls):
    """The public operations of the class, inherited ones included, and everything it defines itself."""
    names = {n for n in dir(cls) if not n.startswith("_")} | set(vars(cls))
    for name in sorted(names):
        if name in ("__doc__", "__module__", "__slots__", "__dict__", "__weakref__", "__qualname__"):
            continue
        member = inspect.getattr_static(cls, name)
        fn = member.fget if isinstance(member, property) else member
        if isinstance(fn, staticmethod):
            fn = fn.__func__
        if callable(fn):
            yield name, fn


@pytest.mark.parametrize("cls", [ScipSolver, _Constr, SCIPVar])
def test_every_operation_shows_its_signature(cls):
    names = []
    for name, fn in callables(cls):
        inspect.signature(fn)
        names.append(name)
    assert names


def test_signatures_carry_their_annotations():
    from typing import Any, List, Optional, Tuple, Union

    from pyscipopt import Model as EngineModel, Variable

    real = Union[float, int]
    init = inspect.signature(ScipSolver.__init__).parameters
    assert [(p.name, p.default) for p in init.values()] == [("self", inspect.Parameter.empty),
                                                             ("solver_id", "SCIP_ORI"), ("name", "")]
    add_var = inspect.signature(ScipSolver.addVar)
    assert [p.annotation for p in list(add_var.parameters.values())[1:]] == [real, real, Vtype, str]
    assert add_var.return_annotation is zarn.interface_.IVar
    add_vars = list(inspect.signature(ScipSolver.addVars).parameters.values())
    assert add_vars[1].kind is inspect.Parameter.VAR_POSITIONAL
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in add_vars[2:])
    assert [p.default for p in add_vars[2:]] == [0.0, INFINITY, Vtype.CONTINUOUS, ""]
    assert inspect.signature(ScipSolver.setHint).parameters["start"].annotation == List[Tuple[Any, real]]
    assert inspect.signature(ScipSolver.numVars).parameters["vtype"].annotation == Optional[Vtype]
    assert inspect.signature(ScipSolver.optimize).return_annotation is OptimizationStatus
    assert inspect.signature(_Constr.__init__).parameters["m"].annotation is EngineModel
    var_init = inspect.signature(SCIPVar.__init__).parameters
    assert (var_init["var"].annotation, var_init["model"].annotation) == (Variable, EngineModel)
    assert inspect.signature(SCIPVar.VarName.fget).return_annotation is str
    eq = inspect.signature(SCIPVar.__eq__)
    assert eq.parameters["value"].annotation is object and eq.return_annotation is bool


def test_add_vars_still_takes_indices_by_position_and_options_by_keyword():
    b = ScipSolver()
    family = b.addVars(2, 3, lb=1, ub=4, vtype=Vtype.INTEGER, name="v")
    assert len(family) == 6 and b.numVars(Vtype.INTEGER) == 6
    with pytest.raises(TypeError, match="unexpected keyword"):
        b.addVars(2, indices=3)
    assert ScipSolver(name="n")._name == "n" and ScipSolver("CBC", "m").solver_id == "CBC"


# ------------------------------------------------------------------------------------------------
# Clear errors for wrong arguments, before the engine sees them


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda b, x, tmp: b.addVar(name=None), TypeError, "variable name must be a str"),
        (lambda b, x, tmp: b.addConstr(x <= 1, 5), TypeError, "row name must be a str"),
        (lambda b, x, tmp: b.addConstr(0 <= 1, "r"), TypeError, "comparison without variables"),
        (lambda b, x, tmp: b.addVar(lb=float("inf")), ValueError, "lower bound"),
        (lambda b, x, tmp: b.addVar(ub=-float("inf")), ValueError, "upper bound"),
        (lambda b, x, tmp: b.addConstr(1e300 * x <= 1, "r"), ValueError, "beyond what SCIP takes"),
        (lambda b, x, tmp: b.setObjective("abc"), TypeError, "objective must be"),
        (lambda b, x, tmp: b.setObjectiveN([x], 0), TypeError, "objective must be"),
        (lambda b, x, tmp: b.valueExpression("abc"), TypeError, "valueExpression takes"),
        (lambda b, x, tmp: b.valueExpression(x), RuntimeError, "has no solution"),
        (lambda b, x, tmp: b.ObjVal, RuntimeError, "has no solution"),
        (lambda b, x, tmp: b.setNumThreads(10**30), ValueError, "parallel/maxnthreads"),
        (lambda b, x, tmp: b.write(str(tmp / "m.unknown")), ValueError, "cannot write a file of the kind"),
        (lambda b, x, tmp: b.addGenConstrIndicator(x, True, x, LE, 1, None, "i"), ValueError, "must be a binary"),
        (lambda b, x, tmp: b.addIndicator(b.addVar(vtype=Vtype.BINARY), True, x * x <= 1, "i"), ValueError, "linear"),
        (lambda b, x, tmp: b.addConstrOr([x <= 1], "1", GE), TypeError, "ok_num"),
        (lambda b, x, tmp: b.addGenConstrAbs(x, x, "M", "a"), TypeError, "M must be a number"),
    ],
)
def test_wrong_arguments_get_clear_errors(call, error, match, tmp_path):
    b = ScipSolver()
    x = b.addVar(0, 5, Vtype.INTEGER, "x")
    with pytest.raises(error, match=match):
        call(b, x, tmp_path)
    b.setObjective(x)
    assert b.optimize(ObjType.MAXIMIZE) is OPT and b.ObjVal == 5


def test_the_model_cannot_change_while_it_is_solved():
    """User code that runs inside the solve (here the console SCIP writes to) may read the model but not
    change or solve it."""
    import io
    import sys

    b = ScipSolver()
    x = b.addVar(0, 10, Vtype.INTEGER, "x")
    b.addConstr(x <= 7, "r")
    b.setObjective(x)
    b.Params.EnableOutput = True
    seen = []

    class Console(io.StringIO):
        def write(self, text):
            if not seen:
                seen.append(b.numVars())
                for op in (lambda: b.addVar(), lambda: b.addConstr(x <= 1, "r"), lambda: b.optimize(),
                           lambda: b.clear(), lambda: b.setObjective(x), lambda: b.setHint([(x, 1)]),
                           lambda: b.addGenConstrMax(x, EQ, [x, 1])):
                    try:
                        op()
                        seen.append("changed")
                    except RuntimeError as e:
                        seen.append("being solved" in str(e))
            return super().write(text)

    console, sys.stdout = sys.stdout, Console()
    try:
        status = b.optimize(ObjType.MAXIMIZE)
    finally:
        sys.stdout = console
    assert seen == [1] + [True] * 7
    assert status is OPT and b.ObjVal == 7 and b.numVars() == 1
