"""General constraints of the OR-Tools linear backend, solved end to end on CBC and SCIP against
optima worked out by hand."""
import pytest

pytest.importorskip("ortools.linear_solver.pywraplp")

from zarn import CmpType, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402

INF = 10**12
OPT = OptimizationStatus.OPTIMAL


@pytest.fixture(params=["CBC", "SCIP"])
def m(request):
    return CommonModelSolver(request.param)


def fixed_bin(m, value):
    b = m.addVar(0, 1, Vtype.BINARY, "")
    m.addConstr(b == value, "fix")
    return b


def solve(m, objective, sense):
    m._objective_n_list.clear()
    m.setObjective(objective)
    status = m.optimize(sense)
    return status, (m.ObjVal if status is OPT else None)


def both_ways(m, expr):
    """The value of `expr` when it is maximised and when it is minimised."""
    hi = solve(m, expr, ObjType.MAXIMIZE)
    lo = solve(m, expr, ObjType.MINIMIZE)
    assert hi[0] is OPT and lo[0] is OPT
    return round(hi[1], 6), round(lo[1], 6)


def counts(m):
    return m.numVars(), m.numConstraints()


# ------------------------------------------------------------------------------------------------
# Logic of 0-1 variables


LOGIC = {
    "addGenConstrAnd": lambda bits: int(all(bits)),
    "addGenConstrOr": lambda bits: int(any(bits)),
    "addGenConstrXOr": lambda bits: bits[0] ^ bits[1],
}


@pytest.mark.parametrize("op", sorted(LOGIC))
@pytest.mark.parametrize("bits", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_logic_result_is_forced(m, op, bits):
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    getattr(m, op)(r, [fixed_bin(m, b) for b in bits], "g")
    assert both_ways(m, r) == (LOGIC[op](bits),) * 2


@pytest.mark.parametrize("bits", [(1, 1, 1), (1, 0, 1)])
def test_and_or_over_three(m, bits):
    r_and = m.addVar(0, 1, Vtype.BINARY, "a")
    r_or = m.addVar(0, 1, Vtype.BINARY, "o")
    xs = [fixed_bin(m, b) for b in bits]
    m.addGenConstrAnd(r_and, xs, "and")
    m.addGenConstrOr(r_or, xs, "or")
    assert both_ways(m, r_and) == (int(all(bits)),) * 2
    assert both_ways(m, r_or) == (1, 1)


def test_logic_refuses_non_binary(m):
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    y = m.addVar(0, 5, Vtype.INTEGER, "y")
    with pytest.raises(RuntimeError, match="y is not a binary variable."):
        m.addGenConstrAnd(r, [y], "g")
    with pytest.raises(ValueError, match="length of vars must be 2"):
        m.addGenConstrXOr(r, [r, r, r], "g")


# ------------------------------------------------------------------------------------------------
# Step function, indicator, absolute value, product


@pytest.mark.parametrize(
    "x_value, cmp_type, expected",
    [
        (1, CmpType.EQUAL, (1, 1)),
        (4, CmpType.EQUAL, (5, 5)),
        (8, CmpType.EQUAL, (2, 2)),
        (4, CmpType.LESS_EQUAL, (5, -20)),
        (4, CmpType.GREATER_EQUAL, (20, 5)),
    ],
)
def test_piecewise_step(m, x_value, cmp_type, expected):
    # y is 1 on x <= 3, 5 on 3..6, 2 beyond 6
    x = m.addVar(x_value, x_value, Vtype.CONTINUOUS, "x")
    y = m.addVar(-20, 20, Vtype.CONTINUOUS, "y")
    m.addGenConstrPWL(x, y, [3, 6], [1, 5, 2], cmp_type, 100, "pwl")
    assert both_ways(m, y) == expected


def test_piecewise_step_shape_is_checked(m):
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    with pytest.raises(AssertionError, match="分段函数设置异常"):
        m.addGenConstrPWL(x, x, [3, 6], [1, 5], CmpType.EQUAL, 100, "pwl")


@pytest.mark.parametrize(
    "sense, b, expected",
    [
        (CmpType.LESS_EQUAL, 1, (4, 0)),
        (CmpType.LESS_EQUAL, 0, (10, 0)),
        (CmpType.GREATER_EQUAL, 1, (10, 4)),
        (CmpType.GREATER_EQUAL, 0, (10, 0)),
        (CmpType.EQUAL, 1, (4, 4)),
    ],
)
def test_gen_indicator_with_automatic_big_m(m, sense, b, expected):
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    z = fixed_bin(m, b)
    m.addGenConstrIndicator(z, True, x, sense, 4, INF, "ind")
    assert both_ways(m, x) == expected


def test_gen_indicator_hands_on_the_automatic_m():
    m = CommonModelSolver("CBC")
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    z = m.addVar(0, 1, Vtype.BINARY, "z")
    m.addGenConstrIndicator(z, True, x, CmpType.LESS_EQUAL, 4, INF, "ind")
    (row,) = m.getConstrs()
    assert row.GetCoefficient(z) == pytest.approx(6)  # x - 6 (1 - z) <= 4: x reaches 10
    m.addGenConstrIndicator(z, True, x, CmpType.LESS_EQUAL, 4, 20, "ind")
    assert m.getConstrs()[1].GetCoefficient(z) == pytest.approx(20)


@pytest.mark.parametrize(
    "binval, b, expected",
    [(True, 1, (3, 0)), (True, 0, (8, 0)), (False, 0, (3, 0)), (False, 1, (8, 0)), (1, 1, (3, 0))],
)
def test_add_indicator_enforces_the_row(m, binval, b, expected):
    x = m.addVar(0, 6, Vtype.CONTINUOUS, "x")
    y = m.addVar(0, 2, Vtype.CONTINUOUS, "y")
    z = fixed_bin(m, b)
    before = counts(m)
    assert m.addIndicator(z, binval, x + y <= 3, "ind") is None
    assert counts(m) == (before[0], before[1] + 1)
    assert both_ways(m, x + y) == expected


def test_add_indicator_on_equality_and_range(m):
    x = m.addVar(-5, 5, Vtype.CONTINUOUS, "x")
    z = fixed_bin(m, 1)
    m.addIndicator(z, True, x == 2, "eq")
    assert both_ways(m, x) == (2, 2)
    w = m.addVar(-5, 5, Vtype.CONTINUOUS, "w")
    m.addIndicator(z, True, pytest.importorskip("ortools.linear_solver.pywraplp").LinearConstraint(w, -1, 3), "r")
    assert both_ways(m, w) == (3, -1)


def test_add_indicator_checks_its_switch(m):
    x = m.addVar(0, 6, Vtype.CONTINUOUS, "x")
    with pytest.raises(RuntimeError, match="x is not a binary variable."):
        m.addIndicator(x, True, x <= 3, "ind")


@pytest.mark.parametrize("v, expected", [(-4, 4), (3, 3), (0, 0)])
def test_abs_of_a_fixed_value(m, v, expected):
    var = m.addVar(v, v, Vtype.CONTINUOUS, "v")
    r = m.addVar(0, 100, Vtype.CONTINUOUS, "r")
    m.addGenConstrAbs(r, var, INF, "abs")
    assert both_ways(m, r) == (expected, expected)


def test_abs_structure_and_range(m):
    var = m.addVar(-5, 3, Vtype.CONTINUOUS, "v")
    r = m.addVar(0, 100, Vtype.CONTINUOUS, "r")
    m.addGenConstrAbs(r, var, INF, "abs")
    assert counts(m) == (5, 4)
    assert m.numVars(Vtype.BINARY) == 1 and m.numVars(Vtype.CONTINUOUS) == 4
    assert both_ways(m, r) == (5, 0)
    y_row = m.getConstrs()[2]  # x0 <= 5 y: |v| reaches 5 over [-5, 3]
    assert sorted(abs(y_row.GetCoefficient(v)) for v in m.getVars()) == [0, 0, 0, 1, 5]


@pytest.mark.parametrize(
    "b, y, expected",
    [(1, -2, -2), (1, 7, 7), (0, -2, 0), (0, 7, 0), (1, 0, 0)],
)
def test_product_with_a_binary_factor(m, b, y, expected):
    bv = fixed_bin(m, b)
    yv = m.addVar(-3, 8, Vtype.CONTINUOUS, "y")
    m.addConstr(yv == y, "fix")
    z = m.addVar(-100, 100, Vtype.CONTINUOUS, "z")
    m.addGenConstrMultiply(z, [yv, bv], "mul")  # the 0-1 factor may come second
    assert both_ways(m, z) == (expected, expected)


def test_product_range_and_errors(m):
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    y = m.addVar(-3, 8, Vtype.CONTINUOUS, "y")
    z = m.addVar(-100, 100, Vtype.CONTINUOUS, "z")
    m.addGenConstrMultiply(z, (b, y), "mul")
    assert both_ways(m, z) == (8, -3)
    c = m.addVar(0, 1, Vtype.BINARY, "c")
    w = m.addVar(-100, 100, Vtype.CONTINUOUS, "w")
    m.addGenConstrMultiply(w, [b, c], "and")
    m.addConstr(b + c == 1, "")
    assert both_ways(m, w) == (0, 0)
    n = m.numConstraints()
    with pytest.raises(RuntimeError, match="At least one binary variable is required."):
        m.addGenConstrMultiply(z, [y, y], "mul")
    with pytest.raises(RuntimeError, match="Only need two variables"):
        m.addGenConstrMultiply(z, [b, y, y], "mul")
    assert m.numConstraints() == n


# ------------------------------------------------------------------------------------------------
# Range, k-of-n, SOS, max and min


def test_range(m):
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    y = m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m.addRange(x + y, 2, 5, "r")
    assert both_ways(m, x + y) == (5, 2)
    with pytest.raises(ValueError, match="min_value is bigger than max_value"):
        m.addRange(x, 5, 2, "r")


@pytest.mark.parametrize(
    "rows, ok_num, cmp_type, expected",
    [
        (lambda x: [x >= 8, x <= 2, x == 5], 1, CmpType.EQUAL, (10, 0)),
        (lambda x: [x >= 4, x <= 6, x == 5], 3, CmpType.EQUAL, (5, 5)),
        (lambda x: [x >= 4, x <= 6], 2, CmpType.GREATER_EQUAL, (6, 4)),
        (lambda x: [x >= 8, x <= 2, x == 5], 2, CmpType.GREATER_EQUAL, None),
        (lambda x: [x <= 7, x >= 3], 0, CmpType.LESS_EQUAL, None),
        (lambda x: [x <= 7, x >= 3], 1, CmpType.LESS_EQUAL, (10, 0)),
        (lambda x: [x <= 7, x >= 3, x == 5], 1, CmpType.LESS_EQUAL, (10, 0)),
        (lambda x: [x <= 7, 2 * x >= 7, x == 5], 2, CmpType.EQUAL, (7, 4)),
        (lambda x: [x <= 2.5, x >= 7.5], 0, CmpType.EQUAL, (7, 3)),
    ],
)
def test_k_of_n(m, rows, ok_num, cmp_type, expected):
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    m.addConstrOr(rows(x), ok_num, cmp_type, None, "or")
    if expected is None:
        assert solve(m, x, ObjType.MAXIMIZE)[0] is OptimizationStatus.INFEASIBLE
    else:
        assert both_ways(m, x) == expected


def test_k_of_n_big_m_per_side():
    m = CommonModelSolver("CBC")
    x = m.addVar(0, 1, Vtype.CONTINUOUS, "x")
    m.addConstrOr([x <= 5, x == 0.5], 1, CmpType.GREATER_EQUAL, INF, "or")
    rows = m.getConstrs()
    switches = [v for v in m.getVars() if v.integer()]
    # x <= 5 holds over x's bounds: M = 0; x == 0.5: x reaches 0.5 past either side; never about 10**12
    assert [abs(r.GetCoefficient(s)) for r, s in zip(rows, [switches[0]] + [switches[1]] * 2)] == pytest.approx([0, 0.5, 0.5])
    assert len(rows) == 4


def test_k_of_n_structure_and_errors():
    m = CommonModelSolver("CBC")
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    m.addConstrOr([], 0, CmpType.EQUAL, None, "e")
    assert counts(m) == (1, 1)
    with pytest.raises(Exception, match="error value of cmpType"):
        m.addConstrOr([x <= 3, x == 2], 1, 1, None, "bad")
    assert counts(m) == (1, 1)  # the comparison is read before anything is added


def test_sos(m):
    xs = [m.addVar(0, 5, Vtype.CONTINUOUS, f"x{i}") for i in range(3)]
    assert m.addSOS(SOSType.SOS1, xs) is None
    assert both_ways(m, m.Sum(xs)) == (5, 0)


def test_sos2_keeps_neighbours(m):
    xs = [m.addVar(0, 5, Vtype.CONTINUOUS, f"x{i}") for i in range(4)]
    m.addSOS(SOSType.SOS2, xs, name="s")
    assert both_ways(m, xs[0] + xs[2] + 0.5 * xs[1]) == (7.5, 0)
    assert both_ways(m, xs[0] + xs[3]) == (5, 0)


@pytest.mark.parametrize(
    "op, cmp_type, expected",
    [
        ("addGenConstrMax", CmpType.EQUAL, (7, 7)),
        ("addGenConstrMin", CmpType.EQUAL, (-2, -2)),
        ("addGenConstrMax", CmpType.GREATER_EQUAL, (50, 7)),
        ("addGenConstrMin", CmpType.LESS_EQUAL, (-2, -50)),
    ],
)
def test_max_min(m, op, cmp_type, expected):
    a = m.addVar(-2, -2, Vtype.CONTINUOUS, "a")
    b = m.addVar(7, 7, Vtype.CONTINUOUS, "b")
    t = m.addVar(-50, 50, Vtype.CONTINUOUS, "t")
    getattr(m, op)(t, cmp_type, [a, b, 3], "g", 100)
    assert both_ways(m, t) == expected


@pytest.mark.parametrize(
    "op, cmp_type, expected",
    [
        # t <= max(b, x) with t >= 5: x must reach 5, whatever b does
        ("addGenConstrMax", CmpType.LESS_EQUAL, 5),
        # t == min(x, x) with t <= 3: x at most 3
        ("addGenConstrMin", CmpType.EQUAL, 3),
    ],
)
@pytest.mark.parametrize("M", [None, INF, float(INF)])
def test_max_min_infinity_m_comes_from_the_bounds(m, op, cmp_type, expected, M):
    # INFINITY as M asks for the big-M from the bounds, as an omitted M does: 10^12 beside a 0-1
    # switch would let the engine's tolerance break the rows.
    x = m.addVar(2, 7, Vtype.INTEGER, "x")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    if op == "addGenConstrMax":
        t = m.addVar(5, 6, Vtype.INTEGER, "t")
        m.addGenConstrMax(t, cmp_type, [b, x], "g", M)
        assert solve(m, x, ObjType.MINIMIZE) == (OPT, pytest.approx(expected))
    else:
        t = m.addVar(-2, 3, Vtype.INTEGER, "t")
        m.addGenConstrMin(t, cmp_type, [x, x], "g", M)
        assert solve(m, x, ObjType.MAXIMIZE) == (OPT, pytest.approx(expected))
    solver = m._CommonModelSolver__solver
    coefficients = [abs(row.GetCoefficient(v)) for row in solver.constraints() for v in solver.variables()]
    assert max(coefficients) < 100


@pytest.mark.parametrize(
    "op, cmp_type, expected",
    [
        ("addGenConstrMax", CmpType.EQUAL, (3, 3)),
        ("addGenConstrMax", CmpType.GREATER_EQUAL, (50, 3)),
        ("addGenConstrMin", CmpType.LESS_EQUAL, (-3, -50)),
        ("addGenConstrMin", CmpType.EQUAL, (-3, -3)),
    ],
)
def test_max_min_elements_of_every_kind(m, op, cmp_type, expected, monkeypatch):
    # Variables, ints, floats, an expression and a bool as elements; an element that cannot be taken
    # from the target raises before anything is added, also once the engine's variables have
    # another negation than their own.
    from ortools.linear_solver import pywraplp

    a = m.addVar(-2, -2, Vtype.CONTINUOUS, "a")
    t = m.addVar(-50, 50, Vtype.CONTINUOUS, "t")
    getattr(m, op)(t, cmp_type, [a, 3, 2.5, 2 * a + 1, True], "g", 100)
    before = counts(m)
    with pytest.raises(TypeError):
        getattr(m, op)(t, cmp_type, [a, 1, "a"], "h", 100)
    assert counts(m) == before

    def refused(self):
        raise TypeError("no negation here")

    monkeypatch.setattr(pywraplp.Variable, "__neg__", refused)
    with pytest.raises(TypeError, match="no negation here"):
        getattr(m, op)(t, cmp_type, [1, a], "h", 100)
    assert counts(m) == before
    monkeypatch.undo()
    assert both_ways(m, t) == expected


# ------------------------------------------------------------------------------------------------
# Intervals and no-overlap


def test_interval_var_adds_its_row(m):
    s = m.addVar(0, 10, Vtype.CONTINUOUS, "s")
    e = m.addVar(0, 20, Vtype.CONTINUOUS, "e")
    iv = m.newIntervalVar(s, 3, e, "iv")
    assert (iv.start, iv.size, iv.end) == (s, 3, e)
    assert counts(m) == (2, 1)
    assert both_ways(m, e) == (13, 3)


@pytest.mark.parametrize("M", [None, 100, INF, float(INF)])
def test_no_overlap_schedules_one_machine(m, M):
    # INFINITY, like None, asks for the big-M from the bounds: 10^12 beside the order variables
    # lets the engine's integrality tolerance break the rows.
    sizes = [2, 3, 4]
    ivs = []
    for i, size in enumerate(sizes):
        s = m.addVar(0, 20, Vtype.CONTINUOUS, f"s{i}")
        e = m.addVar(0, 30, Vtype.CONTINUOUS, f"e{i}")
        ivs.append(m.newIntervalVar(s, size, e, f"iv{i}"))
    makespan = m.addVar(0, 100, Vtype.CONTINUOUS, "cmax")
    for iv in ivs:
        m.addConstr(makespan >= iv.end, "")
    before = counts(m)
    m.addNoOverlap((iv for iv in ivs), M, "no")  # any iterable, read once
    assert counts(m) == (before[0] + 6, before[1] + 12)
    assert solve(m, makespan, ObjType.MINIMIZE) == (OPT, pytest.approx(9))
    spans = sorted((m.valueExpression(iv.start), m.valueExpression(iv.end)) for iv in ivs)
    assert all(a[1] <= b[0] + 1e-6 for a, b in zip(spans, spans[1:]))
    solver = m._CommonModelSolver__solver
    coefficients = [abs(row.GetCoefficient(v)) for row in solver.constraints() for v in solver.variables()]
    assert max(coefficients) <= 100


def test_no_overlap_trivial_lists(m):
    s = m.addVar(0, 10, Vtype.CONTINUOUS, "s")
    iv = m.newIntervalVar(s, 1, s + 1, "iv")
    before = counts(m)
    m.addNoOverlap([], None, "no")
    m.addNoOverlap([iv], None, "no")
    assert counts(m) == before
