"""CP-SAT backend: native constraints, intervals, domains, general constraints and scale rules."""
import itertools

from fractions import Fraction

import pytest

pytest.importorskip("ortools")

from ortools.sat.python import cp_model  # noqa: E402

from zarn import INFINITY, CmpType, CpDomain, CpModel, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.cpsolver import CpModelSolver  # noqa: E402

OPT = OptimizationStatus.OPTIMAL


@pytest.fixture
def m():
    return CpModelSolver()


@pytest.fixture
def sm():
    return CpModelSolver(enable_scale=True)


def iv(m, lb=0, ub=10, name="", factor=None):
    return m.addVar(lb, ub, Vtype.INTEGER, name, factor)


def bv(m, name=""):
    return m.addVar(0, 1, Vtype.BINARY, name)


def solutions(m, variables):
    """Every solution of the model, as tuples of values."""
    found = set()

    class Collect(cp_model.CpSolverSolutionCallback):
        def on_solution_callback(self):
            found.add(tuple(self.value(v) for v in variables))

    solver = cp_model.CpSolver()
    solver.parameters.enumerate_all_solutions = True
    solver.parameters.num_workers = 1  # complete whatever the engine's default of workers
    solver.solve(m._CpModelSolver__model, Collect())
    return found


# ---------------------------------------------------------------------------------------------
# Boolean constraints.


@pytest.mark.parametrize(
    "method, holds",
    [
        ("addCpBoolTrueOr", lambda v: any(v)),
        ("addCpAtLeastOneIsTrue", lambda v: any(v)),
        ("addCpAtMostOneIsTrue", lambda v: sum(v) <= 1),
        ("addCpBoolTrueAnd", lambda v: all(v)),
        ("addCpBoolTrueXor", lambda v: sum(v) % 2 == 1),
    ],
)
def test_literal_constraints(m, method, holds):
    xs = [bv(m, f"b{i}") for i in range(3)]
    c = getattr(m, method)(xs, "c")
    assert isinstance(c, cp_model.Constraint) and c.name == "c"
    assert m.numConstraints() == 1
    expected = {v for v in itertools.product((0, 1), repeat=3) if holds(v)}
    assert solutions(m, xs) == expected


@pytest.mark.parametrize("num, count", [(1, 1), (1.0, 1), (True, 1), (2, 2), (0, 0)])
def test_exactly_num(m, num, count):
    xs = [bv(m) for _ in range(3)]
    assert m.addCpExactlyNumIsTrue(xs, num, "e") is None
    assert m.numConstraints() == 1
    assert solutions(m, xs) == {v for v in itertools.product((0, 1), repeat=3) if sum(v) == count}


def test_exactly_one_and_implication_with_negation(m):
    a, b = bv(m), bv(m)
    assert m.addCpExactlyOneIsTrue([a, b], "x") is None
    m.addCpImplication(a, ~b, "imp")
    assert m.numConstraints() == 2
    assert solutions(m, [a, b]) == {(0, 1), (1, 0)}
    lits = (v for v in [a, b])  # any iterable of literals
    m.addCpAtLeastOneIsTrue(lits, "g")
    with pytest.raises(TypeError):
        m.addCpBoolTrueOr([iv(m, 0, 5)], "c")  # not a literal: the engine refuses, counted


# ---------------------------------------------------------------------------------------------
# Arithmetic constraints.


def test_arithmetic_constraints(m):
    x, y, t = iv(m, 2, 7), iv(m, -3, 5), iv(m, -20, 20)
    lst = [x, y, 3]
    m.addCpGenConstrMin(t, lst, "mn")
    assert lst == [x, y, 3] or lst[2] == 3
    found = solutions(m, [x, y, t])
    assert all(c == min(a, b, 3) for a, b, c in found) and len(found) == 6 * 9

    m2 = CpModelSolver()
    n, d, q, r, p = iv(m2, -7, 7), iv(m2, 1, 3), iv(m2, -10, 10), iv(m2, -10, 10), iv(m2, -50, 50)
    assert m2.addCpGenConstrDivision(q, n, d, "div").name == "div"
    m2.addCpGenConstrModulo(r, n, d, "mod")
    m2.addCpGenConstrMultiplication(p, [n, d], "mul")
    mx = iv(m2, -10, 10)
    m2.addCpGenConstrMax(mx, [n, d], "max")
    assert m2.numConstraints() == 4
    for a, b, qq, rr, pp, mm in solutions(m2, [n, d, q, r, p, mx]):
        assert qq == int(a / b) and rr == a - b * int(a / b) and pp == a * b and mm == max(a, b)


# ---------------------------------------------------------------------------------------------
# Tables, element, graphs, automaton, reservoir.


def test_tables_element_inverse(m):
    x, y = iv(m, 0, 3), iv(m, 0, 3)
    m.addCpAllowedAssignments([x, y], [(1, 2), [2, 3], (3, 3)], "ok")
    m.addCpForbiddenAssignments([x, y], [(3, 3)], "no")
    assert solutions(m, [x, y]) == {(1, 2), (2, 3)}

    m2 = CpModelSolver()
    i, t = iv(m2, 0, 5), iv(m2, 0, 50)
    m2.addCpElement(i, [10, 20, 30], t, "el")
    assert {v for v in solutions(m2, [i, t])} == {(0, 10), (1, 20), (2, 30)}

    m3 = CpModelSolver()
    a = [iv(m3, 0, 2) for _ in range(3)]
    b = [iv(m3, 0, 2) for _ in range(3)]
    m3.addCpInverse(a, b, "inv")
    for sol in solutions(m3, a + b):
        assert all(sol[3 + sol[k]] == k for k in range(3))



# Table values at the edges of 64-bit integers (and of the interpreter's digits): kept exactly up to
# the limits, refused one past them, before the engine sees the table.
@pytest.mark.parametrize("value, fits", [
    (2**60 - 1, True), (2**60, True), (-(2**60), True), (2**62, True), (2**63 - 1, True), (-(2**63), True),
    (2**63, False), (-(2**63) - 1, False), (2**90, False),
])
@pytest.mark.parametrize("allowed", [True, False])
def test_table_values_at_the_edges_of_64_bits(m, value, fits, allowed):
    x, y = iv(m, 0, 3), iv(m, 0, 3)
    add = m.addCpAllowedAssignments if allowed else m.addCpForbiddenAssignments
    before = m.numConstraints()
    if not fits:
        with pytest.raises(OverflowError, match="beyond 64-bit integers"):
            add([x, y], [(1, 2), (value, 3)], "t")
        assert m.numConstraints() == before
        return
    add([x, y], [(1, 2), (value, 3)], "t")
    table = m._CpModelSolver__model_proto.constraints[-1].table
    assert list(table.values) == [1, 2, value, 3]

def test_map_domain_returns_none_and_counts(m):
    x = iv(m, 0, 5)
    bs = [bv(m) for _ in range(3)]
    assert m.addCpMapDomain(x, bs, 2, "ignored") is None
    assert m.numConstraints() == 1
    for sol in solutions(m, [x] + bs):
        assert all(sol[1 + k] == (sol[0] == k + 2) for k in range(3))


def test_circuit(m):
    arcs = [(i, j, bv(m)) for i in range(3) for j in range(3) if i != j]
    m.addCpCircuit(arcs, "tour")
    found = solutions(m, [a[2] for a in arcs])
    assert len(found) == 2  # the two directions of the one tour of three nodes
    m2 = CpModelSolver()
    arcs2 = [(i, j, bv(m2)) for i in range(3) for j in range(3) if i != j]
    m2.addCpMultiCircuit(arcs2, "routes")
    assert m2.optimize() == OPT


def test_automaton_and_reservoir(m):
    xs = [iv(m, 0, 1) for _ in range(3)]
    # accepts sequences with no two consecutive ones
    m.addCpGenConstrAutomaton(xs, 0, [0, 1], [(0, 0, 0), (0, 1, 1), (1, 0, 0)], "auto")
    found = solutions(m, xs)
    assert found == {s for s in itertools.product((0, 1), repeat=3) if "11" not in "".join(map(str, s))}

    m2 = CpModelSolver()
    t1, t2 = iv(m2, 0, 5), iv(m2, 0, 5)
    before = m2.numConstraints()
    m2.addCpGenConstrFlowBalance([t1, t2], [2, -2], 0, 2, None, "unnamed")
    assert m2.numConstraints() == before
    act = [bv(m2), bv(m2)]
    c = m2.addCpGenConstrFlowBalance([t1, t2], [2, -2], 0, 2, act, "r")
    assert c.name == "r" and m2.numConstraints() == before + 1
    for a, b in solutions(m2, [t1, t2]):
        assert a <= b  # filling comes before draining


# ---------------------------------------------------------------------------------------------
# Intervals and scheduling.


def test_interval_kinds(m):
    s, e, p = iv(m, 0, 10), iv(m, 0, 20), bv(m)
    fixed = m.newIntervalVar(2.0, 3, name="fixed")
    assert isinstance(fixed, cp_model.IntervalVar)
    opt_fixed = m.newIntervalVar(s, 3, is_present=p, name="of")
    plain = m.newIntervalVar(s, 4, e, name="plain")
    optional = m.newIntervalVar(s, 4, e, p, "opt")
    always = m.newIntervalVar(s, 4, e, False, "always")
    protos = [iv_.proto for iv_ in (fixed, opt_fixed, plain, optional, always)]
    assert [len(pr.enforcement_literal) for pr in protos] == [0, 1, 0, 1, 0]
    assert (m.numVars(), m.numConstraints()) == (3, 0)


@pytest.mark.parametrize("start, size", [(2.7, 3), (0, 3.5), (float("nan"), 2)])
def test_interval_reals_never_truncated(m, start, size):
    with pytest.raises(ValueError):
        m.newIntervalVar(start, size, name="i")


def test_interval_without_end_needs_integer_size(m):
    s = iv(m)
    with pytest.raises(AssertionError, match="size必须为整数"):
        m.newIntervalVar(0, s, name="i")
    m.newIntervalVar(0, s, s, name="ok")


def test_scheduling_constraints(m):
    a = m.newIntervalVar(0, 5, name="a")
    b = m.newIntervalVar(2, 5, name="b")
    c = m.addCpGenConstrCumulative([a, b], [2, 3], 4, "cum")
    assert c.name == "cum" and m.numConstraints() == 1
    assert m.optimize() == OptimizationStatus.INFEASIBLE
    m2 = CpModelSolver()
    a2, b2 = m2.newIntervalVar(0, 5, name="a"), m2.newIntervalVar(2, 5, name="b")
    m2.addCpGenConstrCumulative([a2, b2], [2, 3], 5, "cum")
    assert m2.optimize() == OPT

    m3 = CpModelSolver()
    s1, s2 = iv(m3, 0, 10), iv(m3, 0, 10)
    i1, i2 = m3.newIntervalVar(s1, 4, name="i1"), m3.newIntervalVar(s2, 4, name="i2")
    assert m3.addNoOverlap([i1, i2], None, "n") is None
    assert m3.addCpNoOverlap([i1, i2], "n2").name == "n2"
    y1, y2 = m3.newIntervalVar(0, 1, name="y1"), m3.newIntervalVar(0, 1, name="y2")
    m3.addCpNoOverlap2D([i1, i2], [y1, y2], "2d")
    assert m3.numConstraints() == 3
    for a_, b_ in solutions(m3, [s1, s2]):
        assert abs(a_ - b_) >= 4


# ---------------------------------------------------------------------------------------------
# Domains.


def test_domain_variables_and_constraints(m):
    v = m.addVarFromDomain(CpDomain.fromValue([1, 3, 5]), name="v")
    w = m.addVarFromDomain(CpDomain.fromInterval([(0, 2), (5, 9)]))
    b = m.addVarFromDomain(CpDomain.fromValue([0, 1]))
    assert (m.numVars(Vtype.INTEGER), m.numVars(Vtype.BINARY), b._is_bool) == (3, 0, False)
    c = m.addCpExprInDomain(v + w, CpDomain.fromInterval([(0, 3), (7, 9)]), "in")
    assert c.name == "in" and m.numConstraints() == 1
    for a, bb in solutions(m, [v, w]):
        assert a in (1, 3, 5) and (0 <= bb <= 2 or 5 <= bb <= 9) and (a + bb <= 3 or 7 <= a + bb <= 9)


class EmptyName(str):
    pass


# Operations that make one engine constraint, called with a name or without one.
NAMING_OPERATIONS = [
    ("addConstr", lambda m, x, b, n: m.addConstr(x <= 3, *n)),
    ("addCpBoolTrueOr", lambda m, x, b, n: m.addCpBoolTrueOr([b, ~b], *n)),
    ("addCpExactlyOneIsTrue", lambda m, x, b, n: m.addCpExactlyOneIsTrue([b], *n)),
    ("addIndicator", lambda m, x, b, n: m.addIndicator(b, 1, x >= 2, *n)),
    ("addRange", lambda m, x, b, n: m.addRange(x, 1, 4, *n)),
    ("addCpGenConstrAllDifferent", lambda m, x, b, n: m.addCpGenConstrAllDifferent([x, b], *n)),
]


@pytest.mark.parametrize("op", [o for _, o in NAMING_OPERATIONS], ids=[n for n, _ in NAMING_OPERATIONS])
def test_constraints_carry_the_name_given_and_none_without_one(op):
    m = CpModel("CP")  # the facade's name defaults to ""
    x, b = m.addVar(0, 5, Vtype.INTEGER, "x"), m.addVar(0, 1, Vtype.BINARY, "b")
    proto = m._model._CpModelSolver__model_proto
    for given, stored in [((), ""), (("",), ""), ((EmptyName(""),), ""), (("c1",), "c1"), (("名 2",), "名 2")]:
        op(m, x, b, given)
        # (the engine's lists take no index from the end)
        assert proto.constraints[len(proto.constraints) - 1].name == stored, given
    assert m.numConstraints() == 5


def _interval_end_by_addition(m):
    s = m.addVar(0, 5, Vtype.INTEGER, "s")
    return m.newIntervalVar(s, 2, None, None, "iv")


# Functions of the engine's classes that the solver keeps between calls: (class, its attribute, a
# call of the solver that goes through it). A model with scaling forms an interval's end with the
# engine's own addition.
KEPT_ENGINE_FUNCTIONS = [
    ("Domain", "from_values", lambda m: m.addVarFromDomain(CpDomain.fromValue([3, 5]))),
    ("Domain", "from_intervals", lambda m: m.addVarFromDomain(CpDomain.fromInterval([(4, 6)]))),
    ("LinearExpr", "sum", lambda m: m.Sum([m.addVar(0, 3, Vtype.INTEGER, "a"), 2])),
    ("IntVar", "__add__", _interval_end_by_addition),
]


@pytest.mark.parametrize("cls, name, use", KEPT_ENGINE_FUNCTIONS, ids=[f"{c}.{n}" for c, n, _ in KEPT_ENGINE_FUNCTIONS])
def test_engine_class_functions_are_looked_up_on_the_class_as_it_is_now(cls, name, use, monkeypatch):
    # A function replaced on the engine's class (or restored) takes effect at the next call, as an
    # attribute lookup would find it.
    m = CpModelSolver(enable_scale=True)
    engine_cls = getattr(cp_model, cls)
    use(m)  # in use before the change
    seen = []
    original = getattr(engine_cls, name)
    spy = lambda *a: seen.append(name) or original(*a)  # noqa: E731
    monkeypatch.setattr(engine_cls, name, spy if name == "__add__" else staticmethod(spy))
    made = use(m)
    assert seen == [name]
    monkeypatch.undo()
    again = use(m)
    assert seen == [name] and type(again) is type(made)


# Operations whose bodies reach other operations of the model, and what they reach: (a call on a
# model with 0-1 variables b0..b2, the operations it must go through).
SELF_CALLS = [
    (lambda m, b: m.addGenConstrAnd(b[0], [b[1], b[2]], "a"), ["addConstr", "addConstr", "Sum", "addConstr"]),
    (lambda m, b: m.addGenConstrOr(b[0], [b[1], b[2]], "o"), ["addConstr", "addConstr", "Sum", "addConstr"]),
    (lambda m, b: m.addCpExactlyOneIsTrue(b, "e"), ["addCpExactlyNumIsTrue"]),
    (lambda m, b: m.addCpExactlyNumIsTrue(b, 2, "n"), ["addCpExactlyNumIsTrue", "Sum", "addConstr"]),
]


def _spying(record):
    """Replacements of the three operations that note their call and run the backend's own."""
    def wrap(name):
        own = getattr(CpModelSolver, name)

        def spy(self, *args, **kwargs):
            record.append(name)
            return own(self, *args, **kwargs)

        return spy

    return {n: wrap(n) for n in ("addConstr", "Sum", "addCpExactlyNumIsTrue")}


@pytest.mark.parametrize("how", ["subclass", "instance", "class after use"])
@pytest.mark.parametrize("call, expected", SELF_CALLS, ids=["and", "or", "exactly one", "exactly num"])
def test_bodies_reach_the_models_operations_however_replaced(how, call, expected, monkeypatch):
    record = []
    spies = _spying(record)
    if how == "subclass":
        m = type("Sub", (CpModelSolver,), spies)()
    else:
        m = CpModelSolver()
    b = [bv(m, f"b{i}") for i in range(3)]
    if how == "instance":
        for n, f in spies.items():
            setattr(m, n, f.__get__(m))
    elif how == "class after use":
        call(m, b)  # the backend's own operations in use first
        for n, f in spies.items():
            monkeypatch.setattr(CpModelSolver, n, f)
    call(m, b)
    assert record == expected
    monkeypatch.undo()
    if how == "instance":
        for n in spies:
            delattr(m, n)
    record.clear()
    plain = CpModelSolver()
    pb = [bv(plain, f"b{i}") for i in range(3)]
    call(plain, pb)  # and the backend's own again, with the same result
    if how != "subclass":
        call(m, b)
        assert record == []
    assert solutions(m, b) == solutions(plain, pb)


AND_OPERANDS = {
    "one": lambda b: [b[1]],
    "two": lambda b: [b[1], b[2]],
    "three": lambda b: [b[1], b[2], b[3]],
    "an int": lambda b: [b[1], 1],
    "a negation": lambda b: [~b[1], b[2]],
}


@pytest.mark.parametrize("operands", AND_OPERANDS.values(), ids=AND_OPERANDS.keys())
def test_and_writes_the_same_rows_through_its_own_and_a_replaced_addConstr(operands):
    # The backend's own addConstr takes the last row's two constants as one; a replaced one is
    # handed the row as built step by step. The engine writes the same model either way.
    spies = _spying([])
    protos = []
    for m in (CpModelSolver(), type("Sub", (CpModelSolver,), spies)()):
        b = [bv(m, f"b{i}") for i in range(4)]
        m.addGenConstrAnd(b[0], operands(b), "a")
        protos.append(str(m._CpModelSolver__model.proto))
    assert protos[0] == protos[1]


def _failing_third_row(monkeypatch, write_first):
    """The engine model refuses the third row it is given, before or after writing it."""
    original = cp_model.CpModel._add_bounded_linear_expression
    seen = []

    def refuse(self, *args):
        seen.append(1)
        if len(seen) == 3:
            if write_first:
                original(self, *args)
            raise RuntimeError("refused by the engine")
        return original(self, *args)

    monkeypatch.setattr(cp_model.CpModel, "_add_bounded_linear_expression", refuse)


class RowsAddVariables(CpModelSolver):
    """A model whose addConstr makes a variable before each row."""

    def addConstr(self, lin_expr, name=""):
        self.addVar(0, 3, Vtype.INTEGER, "")
        return super().addConstr(lin_expr, name)


@pytest.mark.parametrize("make", [CpModelSolver, RowsAddVariables], ids=["own rows", "rows that add variables"])
@pytest.mark.parametrize("write_first", [False, True], ids=["refused before writing", "refused after writing"])
@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"])
def test_logic_constraint_refused_part_way_leaves_the_model_as_it_was(make, write_first, op, monkeypatch):
    m = make()
    b = [bv(m, f"b{i}") for i in range(3)]
    m.addConstr(b[1] + b[2] >= 1, "")
    proto = m._CpModelSolver__model.proto
    before = (str(proto), m.numConstraints(), m.numVars())
    _failing_third_row(monkeypatch, write_first)
    with pytest.raises(RuntimeError, match="refused by the engine"):
        getattr(m, op)(b[0], [b[1], b[2]], "g")
    monkeypatch.undo()
    assert (str(proto), m.numConstraints(), m.numVars()) == before
    getattr(m, op)(b[0], [b[1], b[2]], "g")  # and whole afterwards
    m.setObjective(b[0])
    assert m.optimize() == OPT


def test_vars_from_domain_keys_and_names(m):
    d = CpDomain.fromValue([1, 2])
    t = m.addVarsFromDomain(2, ["a", "b"], domain=d, name="y")
    assert list(t.keys()) == [(0, "a"), (0, "b"), (1, "a"), (1, "b")]
    assert t[0, "a"].VarName == "y_(0, 'a')"
    assert list(m.addVarsFromDomain((5, 6), 2, domain=d).keys()) == [(5, 6, 0), (5, 6, 1)]
    assert len(m.addVarsFromDomain(0, domain=d)) == 0
    with pytest.raises(ValueError, match="error input"):
        m.addVarsFromDomain(2, 2.0, domain=d)
    assert m.numVars() == 6


# ---------------------------------------------------------------------------------------------
# General constraints of the linear contract.


def test_logic_constraints_count_and_solve(m):
    r, a, b = bv(m), bv(m), bv(m)
    m.addGenConstrAnd(r, [a, b], "and")
    assert m.numConstraints() == 1 + 3
    assert solutions(m, [r, a, b]) == {(x & y, x, y) for x in (0, 1) for y in (0, 1)}
    m2 = CpModelSolver()
    r, a, b = bv(m2), bv(m2), bv(m2)
    m2.addGenConstrXOr(r, [a, b], "x")
    assert m2.numConstraints() == 5
    assert solutions(m2, [r, a, b]) == {(x ^ y, x, y) for x in (0, 1) for y in (0, 1)}
    with pytest.raises(ValueError, match="length of vars must be 2"):
        m2.addGenConstrXOr(r, [a, b, r], "x")


@pytest.mark.parametrize("M", [INFINITY, None, 1000])
@pytest.mark.parametrize("binval", [True, False])
def test_indicator(m, M, binval):
    z, x = bv(m), iv(m, -3, 8)
    m.addGenConstrIndicator(z, binval, x, CmpType.GREATER_EQUAL, 5, M, "ind")
    for zz, xx in solutions(m, [z, x]):
        if zz == binval:
            assert xx >= 5
    assert len(solutions(m, [z, x])) == 12 + 4  # the switched-off side leaves x free


def test_calc_ava_m(m):
    x, y = iv(m, 0, 10), iv(m, -5, 4)
    assert m.calc_ava_m(2 * x - 3 * y - 7) == 43
    big = iv(m, 0, INFINITY)
    assert m.calc_ava_m(big + 0) == INFINITY


@pytest.mark.parametrize("binval, on", [(True, 1), (1, 1), (False, 0), (0, 0)])
def test_add_indicator_enforces_the_constraint(m, binval, on):
    z, x = bv(m), iv(m, 0, 9)
    assert m.addIndicator(z, binval, x >= 7, "i") is None
    assert m.numConstraints() == 1
    found = solutions(m, [z, x])
    assert found == {(a, b) for a in (0, 1) for b in range(10) if a != on or b >= 7}
    with pytest.raises(ValueError):
        m.addIndicator(z, 2, x >= 7, "i")


def test_pwl_step_function(m):
    x, y = iv(m, 0, 10), iv(m, 0, 100)
    m.addGenConstrPWL(x, y, [3, 6], [10, 20, 30], CmpType.EQUAL, None, "pwl")
    for a, b in solutions(m, [x, y]):
        assert b in ((10, 20) if a == 3 else (20, 30) if a == 6 else ((10,) if a < 3 else (20,) if a < 6 else (30,)))


def test_sos_and_abs(m):
    xs = [iv(m, 0, 5) for _ in range(3)]
    assert m.addSOS(SOSType.SOS1, xs) is None
    for sol in solutions(m, xs):
        assert sum(1 for v in sol if v) <= 1
    m2 = CpModelSolver()
    r, v = iv(m2, 0, 10), iv(m2, -4, 4)
    m2.addGenConstrAbs(r, v, name="abs")
    assert m2.numConstraints() == 1
    assert solutions(m2, [r, v]) == {(abs(k), k) for k in range(-4, 5)}


@pytest.mark.parametrize("lo, hi", [(-5, -2), (-3, 4), (0, 0), (2, 6)])
def test_multiply_binary_by_bounded_variable(m, lo, hi):
    z, b, y = iv(m, -10, 10), bv(m), iv(m, lo, hi)
    m.addGenConstrMultiply(z, (y, b), "mul")
    assert solutions(m, [z, b, y]) == {(bb * yy, bb, yy) for bb in (0, 1) for yy in range(lo, hi + 1)}
    with pytest.raises(RuntimeError, match="Only need two variables"):
        m.addGenConstrMultiply(z, (y, b, b), "mul")
    with pytest.raises(RuntimeError, match="At least one binary"):
        m.addGenConstrMultiply(z, (y, y), "mul")


def test_constr_or_holds_over_wide_bounds(m):
    # each constraint and its negation enforced by its switch, the count row last
    x, y = iv(m, 0, 10**12 - 1), iv(m, 0, 10**12 - 1)
    m.addConstrOr([x + y <= 3, x - y >= 10**11], name="or")
    assert (m.numVars(Vtype.BINARY), m.numConstraints()) == (2, 5)
    m.setObjective(x + y)
    assert m.optimize() == OPT
    assert m.ObjVal == 0  # the first row switched on
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == OPT
    assert x.X == 10**12 - 1 and (x.X + y.X <= 3 or x.X - y.X >= 10**11)


def test_constr_or_checks_arguments_first(m):
    x = iv(m)
    with pytest.raises(Exception, match="error value of cmpType"):
        m.addConstrOr([x <= 3, x >= 5], 1, 1)
    with pytest.raises(RuntimeError, match="zarn异常"):
        m.addConstrOr([x <= 3, 7])
    assert (m.numVars(), m.numConstraints()) == (1, 0)
    m.addConstrOr([x <= 3, x >= 5, x == 4], 2, CmpType.LESS_EQUAL, 50, "c")
    assert m.numConstraints() == 3 * 2 + 1


def test_calc_lbub_and_expr(m):
    p, q = iv(m), iv(m)
    lo, hi, e = m.calc_lbub_and_expr(2 * p + 2 * q + 1 <= 10)
    assert hi == 10 and lo < -INFINITY  # the expression keeps its constant term
    m.addConstr(e == 9, "")
    assert m.optimize() == OPT and 2 * p.X + 2 * q.X == 8
    with pytest.raises(RuntimeError, match="zarn异常"):
        m.calc_lbub_and_expr(5)


# ---------------------------------------------------------------------------------------------
# Scaled models.


def test_same_scale_check(sm):
    x, y = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "y", 10.0)
    u, one = iv(sm, 0, 10, "u"), iv(sm, 0, 10, "one", 1)
    assert sm._check_is_same_scale_fator([x, y], "m") == 10
    assert sm._check_is_same_scale_fator([u, one], "m") == 1
    assert sm._check_is_same_scale_fator([], "m") == 1
    assert sm._check_is_same_scale_fator([3, 4.5], "m") == 1
    with pytest.raises(AssertionError, match="^m缩放比例不一致$"):
        sm._check_is_same_scale_fator([x, u], "m")


def test_scaled_min_max_keeps_the_targets_factor(sm):
    # the constraint is stated in the target's units (100 * t == max(10 * x, 10 * y, 250))
    x, y = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "y", 10)
    t = iv(sm, 0, 1000, "t", 100)
    items = [x, y, 2.5]
    sm.addCpGenConstrMax(t, items, "mx")
    assert t._scale_factor == 100 and items[2] == 2.5  # the caller's list is left as it was
    sm.addConstr(x <= 1.5, "")
    sm.addConstr(y <= 0.5, "")
    assert sm.optimize() == OPT
    assert t.X == 2.5
    with pytest.raises(AssertionError):
        sm.addCpGenConstrMin(3, [x, y], "mn")


def test_scaled_modulo_and_automaton_refuse_factors(sm):
    x, t = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "t")
    before = sm.numConstraints()
    with pytest.raises(AssertionError, match="addCpGenConstrModulo中的参数不允许缩放"):
        sm.addCpGenConstrModulo(t, x, 3, "m")
    with pytest.raises(ValueError, match="Automaton cannot be scaled"):
        sm.addCpGenConstrAutomaton([x], 0, [0], [(0, 0, 0)], "a")
    assert sm.numConstraints() == before
    u = iv(sm, 0, 100, "u", 1)
    sm.addCpGenConstrModulo(t, u, 3, "m")


def test_scaled_range_of_a_variable_counts_its_factor(sm):
    # 0.5 <= x <= 1 with x' = 10 * x, as the same row through addConstr states it
    x, y = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "y", 10)
    sm.addRange(x, 0.5, 1.0, "r")
    sm.addConstr(y >= 0.5, "")
    sm.addConstr(y <= 1.0, "")
    assert {a for a, _ in solutions(sm, [x, y])} == {b for _, b in solutions(sm, [x, y])} == set(range(5, 11))


def test_scaled_multiplication_keeps_every_factor(sm):
    # the product is stated in the target's units: a bounded target and a scaled one are taken as made
    x, y = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "y", 100)
    targets = iv(sm, 0, INFINITY, "t"), iv(sm, 0, 50, "s"), iv(sm, 0, INFINITY, "sc", 10)
    for t in targets:
        before = t._scale_factor
        sm.addCpGenConstrMultiplication(t, [x, y], "p")
        assert t._scale_factor == before
    assert (x._scale_factor, y._scale_factor) == (10, 100)
    sm.addConstr(x >= 2, "")
    sm.addConstr(y >= 0.5, "")
    assert sm.optimize() == OPT
    assert [t.X for t in targets] == [x.X * y.X] * 3


# The general constraints of a scaled model against brute-force enumeration of small domains: they
# hold in the model's own units and change no variable's factor.
# name: (variables as (name, engine lower bound, engine upper bound, factor), build, holds). The
# engine holds factor * value; `holds` receives the values in the model's units (Fractions).
CASES = {
    "product into an unscaled target": (
        [("x", 0, 6, 2), ("y", 0, 4, None), ("t", 0, 12, None)],
        lambda m, x, y, t: m.addCpGenConstrMultiplication(t, [x, y], "p"),
        lambda x, y, t: t == x * y,
    ),
    "product into a target of its own factor": (
        [("x", 0, 6, 2), ("y", 0, 6, 5), ("t", 0, 40, 10)],
        lambda m, x, y, t: m.addCpGenConstrMultiplication(t, [x, y], "p"),
        lambda x, y, t: t == x * y,
    ),
    "product whose target has a bound and a row added before": (
        [("x", -4, 6, 2), ("y", -3, 4, None), ("t", -5, 12, None)],
        lambda m, x, y, t: (m.addConstr(t <= 3, "r"), m.addCpGenConstrMultiplication(t, [x, y], "p")),
        lambda x, y, t: t <= 3 and t == x * y,
    ),
    "product with a real number": (
        [("x", 0, 6, 2), ("t", 0, 20, None)],
        lambda m, x, t: m.addCpGenConstrMultiplication(t, [x, 2.5], "p"),
        lambda x, t: t == Fraction(5, 2) * x,
    ),
    "product with an expression": (
        [("x", 0, 6, 2), ("y", 0, 4, None), ("t", 0, 40, 4)],
        lambda m, x, y, t: m.addCpGenConstrMultiplication(t, [x + 0.5, y], "p"),
        lambda x, y, t: t == (x + Fraction(1, 2)) * y,
    ),
    "product of one operand": (
        [("x", 0, 9, 3), ("t", 0, 9, 2)],
        lambda m, x, t: m.addCpGenConstrMultiplication(t, [x], "p"),
        lambda x, t: t == x,
    ),
    "absolute value equal to a number": (
        [("x", -6, 6, 2)],
        lambda m, x: m.addGenConstrAbs(1.5, x, name="a"),
        lambda x: abs(x) == Fraction(3, 2),
    ),
    "absolute value of a variable of the same factor": (
        [("r", 0, 8, 2), ("x", -6, 6, 2)],
        lambda m, r, x: m.addGenConstrAbs(r, x, name="a"),
        lambda r, x: r == abs(x),
    ),
    "element into a target of its own factor": (
        [("i", 0, 2, None), ("x", 0, 6, 2), ("y", 0, 6, 5), ("t", 0, 40, 10)],
        lambda m, i, x, y, t: m.addCpElement(i, [x, y, 1.5], t, "e"),
        lambda i, x, y, t: t == [x, y, Fraction(3, 2)][int(i)],
    ),
    "element into an unscaled target": (
        [("i", 0, 1, None), ("x", 0, 6, 2), ("t", -1, 4, None)],
        lambda m, i, x, t: m.addCpElement(i, [x, 3], t, "e"),
        lambda i, x, t: t == [x, 3][int(i)],
    ),
    "maximum into a target of its own factor": (
        [("x", 0, 6, 2), ("y", 0, 6, 2), ("t", 0, 40, 10)],
        lambda m, x, y, t: m.addCpGenConstrMax(t, [x, y, 0.5], "mx"),
        lambda x, y, t: t == max(x, y, Fraction(1, 2)),
    ),
    "division by a real number": (
        [("x", 0, 8, 2), ("t", 0, 10, None)],
        lambda m, x, t: m.addCpGenConstrDivision(t, x, 1.5, "d"),
        lambda x, t: t == trunc_div(x, Fraction(3, 2)),
    ),
    "remainder of an expression with integer coefficients": (
        [("x", 0, 9, None), ("t", 0, 3, None)],
        lambda m, x, t: m.addCpGenConstrModulo(t, x * 2 + 1, 3, "md"),
        lambda x, t: t == (2 * x + 1) % 3,
    ),
}


@pytest.mark.parametrize("declared, build, holds", CASES.values(), ids=CASES.keys())
def test_scaled_rule_matches_enumeration(declared, build, holds):
    m = CpModelSolver(enable_scale=True)
    variables = [m.addVar(lo, hi, Vtype.INTEGER, name, factor) for name, lo, hi, factor in declared]
    build(m, *variables)
    assert [v._scale_factor for v in variables] == [factor for *_, factor in declared]
    expected = set()
    for values in itertools.product(*(range(lo, hi + 1) for _, lo, hi, _ in declared)):
        real = [Fraction(v) / Fraction(f or 1) for v, (*_, f) in zip(values, declared)]
        if holds(*real):
            expected.add(values)
    assert expected, "the case has no solution to compare"
    assert solutions(m, variables) == expected


REFUSED = {
    "a scaled index of an element": (
        lambda m, x, u: m.addCpElement(x, [u, 1], u, "e"), AssertionError, "index不允许缩放"),
    "a remainder of an expression with real coefficients": (
        lambda m, x, u: m.addCpGenConstrModulo(u, u * 0.5, 2, "md"), AssertionError, "不允许缩放"),
    "absolute value across two factors": (
        lambda m, x, u: m.addGenConstrAbs(u, x, name="a"), AssertionError, "缩放比例不一致"),
    "absolute value equal to a number finer than the factor": (
        lambda m, x, u: m.addGenConstrAbs(0.25, x, name="a"), ValueError, "absolute value"),
    "a product beyond 64-bit coefficients": (
        lambda m, x, u: m.addCpGenConstrMultiplication(u, [x, 1e300], "p"), OverflowError, "beyond"),
}


@pytest.mark.parametrize("build, error, text", REFUSED.values(), ids=REFUSED.keys())
def test_scaled_rule_refusals_leave_the_model(build, error, text):
    m = CpModelSolver(enable_scale=True)
    x, u = m.addVar(0, 10, Vtype.INTEGER, "x", 2), m.addVar(0, 10, Vtype.INTEGER, "u")
    with pytest.raises(error, match=text):
        build(m, x, u)
    assert m.numConstraints() == 0 and len(m._CpModelSolver__model.proto.constraints) == 0
    assert (x._scale_factor, u._scale_factor) == (2, None)


def test_scaled_table_is_exact_and_leaves_caller_table(sm):
    x, y = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "y")
    table = [[2.3, 3], [0.5, 4.0]]
    sm.addCpAllowedAssignments([x, y], table, "t")
    assert table == [[2.3, 3], [0.5, 4.0]]
    assert solutions(sm, [x, y]) == {(23, 3), (5, 4)}
    with pytest.raises(ValueError):
        sm.addCpAllowedAssignments([x, y], [(0.25, 3)], "t")  # 2.5 in the engine's units


# All-different and division in a scaled model against the same model in integers: every solution
# of the scaled model (in the engine's units) is one of the integer model and the other way round.
ALL_DIFFERENT = {
    # x stands for x' / 10
    "a real number beside a variable": (lambda x, y: [x, 0.3], lambda a, b: a != 3),
    "an integer beside a variable": (lambda x, y: [x, 1], lambda a, b: a != 10),
    "a sum beside a variable": (lambda x, y: [x + 0.5, y], lambda a, b: a + 5 != b),
    "two sums and a number": (lambda x, y: [x - 0.2, y + 0.1, 0.5], lambda a, b: len({a - 2, b + 1, 5}) == 3),
}


@pytest.mark.parametrize("build, holds", ALL_DIFFERENT.values(), ids=ALL_DIFFERENT.keys())
def test_scaled_all_different_matches_the_integer_model(sm, build, holds):
    x, y = iv(sm, 0, 12, "x", 10), iv(sm, 0, 12, "y", 10)
    items = build(x, y)
    before = list(items)
    sm.addCpGenConstrAllDifferent(items, "d")
    assert len(items) == len(before) and all(a is b for a, b in zip(items, before))  # the caller's list stays
    assert solutions(sm, [x, y]) == {(a, b) for a in range(13) for b in range(13) if holds(a, b)}


def test_scaled_all_different_refuses_what_has_no_integer_form(sm):
    x, u = iv(sm, 0, 12, "x", 10), iv(sm, 0, 12, "u")
    with pytest.raises(ValueError, match="all-different"):
        sm.addCpGenConstrAllDifferent([x, 0.25], "d")  # 2.5 in the engine's units
    with pytest.raises(AssertionError, match="缩放比例不一致"):
        sm.addCpGenConstrAllDifferent([x, u], "d")
    assert sm.numConstraints() == 0


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


DIVISION = {
    # operands in the model's units from their engine values a (factor 10) and b (factor 100)
    "by a number": (lambda x, y: (x, 2), lambda a, b: trunc_div(Fraction(a, 10), 2)),
    "by a real number": (lambda x, y: (x, 0.5), lambda a, b: trunc_div(Fraction(a, 10), Fraction(1, 2))),
    "of two factors": (lambda x, y: (x, y), lambda a, b: trunc_div(Fraction(a, 10), Fraction(b, 100))),
    "of a sum": (lambda x, y: (x + 0.5, y), lambda a, b: trunc_div(Fraction(a, 10) + Fraction(1, 2), Fraction(b, 100))),
    "of a number": (lambda x, y: (7.5, y), lambda a, b: trunc_div(Fraction(15, 2), Fraction(b, 100))),
}


@pytest.mark.parametrize("y_lo, y_hi", [(1, 40), (-40, -1)])  # the engine's divisor must not reach 0
@pytest.mark.parametrize("build, quotient", DIVISION.values(), ids=DIVISION.keys())
def test_scaled_division_matches_the_integer_model(sm, build, quotient, y_lo, y_hi):
    x, y = iv(sm, -25, 25, "x", 10), iv(sm, y_lo, y_hi, "y", 100)
    t = iv(sm, -1000, 1000, "t")
    num, denom = build(x, y)
    sm.addCpGenConstrDivision(t, num, denom, "q")
    expected = {(a, b, quotient(a, b)) for a in range(-25, 26) for b in range(y_lo, y_hi + 1)}
    assert solutions(sm, [x, y, t]) == expected


def test_scaled_division_target_takes_no_factor(sm):
    x, t = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "t", 10)
    with pytest.raises(AssertionError, match="addCpGenConstrDivision中的target不允许缩放"):
        sm.addCpGenConstrDivision(t, x, 2, "q")
    assert sm.numConstraints() == 0
    u = iv(sm, 0, 100, "u", 1)  # a factor of 1 is no scaling
    sm.addCpGenConstrDivision(u, x, 2, "q")


def test_scaled_interval_refuses_factors(sm):
    x, u, p = iv(sm, 0, 100, "x", 10), iv(sm, 0, 100, "u"), bv(sm)
    a = sm.newIntervalVar(u, 5, name="a")
    b = sm.newIntervalVar(u + 2, 3, is_present=p, name="b")
    sm.addCpNoOverlap([a, b], "n")
    sm.addConstr(p == 1, "")
    assert sm.optimize() == OptimizationStatus.INFEASIBLE  # both start near u and must not overlap
    with pytest.raises(AssertionError):
        sm.newIntervalVar(x, 5, name="bad")


def test_scaled_objective_and_abs(sm):
    x = iv(sm, -100, 100, "x", 10)
    r = iv(sm, 0, 100, "r", 10)
    sm.addGenConstrAbs(r, x - 0.5, name="abs")
    sm.setObjective(r)
    assert sm.optimize() == OPT
    assert r.X == 0 and x.X == 0.5


def test_scaled_multiply_uses_model_units(sm):
    z, b, y = iv(sm, -100, 100, "z", 10), bv(sm), iv(sm, -50, -20, "y", 10)
    sm.addGenConstrMultiply(z, (y, b), "mul")
    sm.addConstr(b == 0, "")
    assert sm.optimize() == OPT
    assert z.X == 0


@pytest.mark.parametrize("sense", [ObjType.MINIMIZE, ObjType.MAXIMIZE])
def test_scaled_shared_reformulations_use_model_units(sm, sense):
    # Big-M rows built from the bounds of scaled variables: the bounds count in the model's units.
    x, y = iv(sm, 50, 100, "x", 10), iv(sm, 60, 90, "y", 10)
    t = iv(sm, 0, 200, "t", 10)
    sm.addGenConstrMax(t, CmpType.EQUAL, [x, y], "mx")
    z = bv(sm, "z")
    w = iv(sm, 0, 100, "w", 10)
    sm.addGenConstrPWL(w, t, [7.5], [6, 9], CmpType.EQUAL, None, "pwl")
    sm.addConstr(z == 1, "")
    sm.setObjective(t)
    assert sm.optimize(sense) == OPT
    assert t.X == max(x.X, y.X)
    assert t.X == (6 if w.X < 7.5 else 9 if w.X > 7.5 else t.X)
