"""General constraints of the SCIP backend, solved end to end on pyscipopt against optima worked out
by hand; big-M constants come from the bounds of the variables involved."""
import pytest

pyscipopt = pytest.importorskip("pyscipopt")

from zarn import INFINITY, CmpType, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.scipsolver import ScipSolver  # noqa: E402

OPT = OptimizationStatus.OPTIMAL
MAX, MIN = ObjType.MAXIMIZE, ObjType.MINIMIZE


@pytest.fixture
def m():
    return ScipSolver()


def fixed(m, value, lb=0, ub=1, vtype=Vtype.BINARY):
    v = m.addVar(lb, ub, vtype, "")
    m.addConstr(v == value, "fix")
    return v


def both_ways(m, expr):
    """The optimum of `expr` maximised, then minimised."""
    out = []
    for sense in (MAX, MIN):
        m._objective_n_list.clear()
        m.setObjective(expr)
        assert m.optimize(sense) is OPT
        out.append(round(m.ObjVal, 6))
    return tuple(out)


def coefficients(m, name):
    """The coefficients of the engine rows called `name`."""
    eng = m._ScipSolver__model
    return [c for row in eng.getConss(False) if row.name == name for c in eng.getValsLinear(row).values()]


def counts(m):
    return m.numVars(), m.numConstraints()


# ------------------------------------------------------------------------------------------------
# Logic, maximum and minimum, piecewise steps


@pytest.mark.parametrize(
    "op, truth",
    [("addGenConstrAnd", lambda a, b: a & b), ("addGenConstrOr", lambda a, b: a | b), ("addGenConstrXOr", lambda a, b: a ^ b)],
)
@pytest.mark.parametrize("bits", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_logic_forces_its_result(m, op, truth, bits):
    r = m.addVar(0, 1, Vtype.BINARY, "r")
    getattr(m, op)(r, (v for v in [fixed(m, b) for b in bits]), "g")  # any iterable of operands
    assert both_ways(m, r) == (truth(*bits),) * 2


@pytest.mark.parametrize("op, cmp, expected", [
    ("addGenConstrMax", CmpType.EQUAL, (7, 7)),
    ("addGenConstrMin", CmpType.EQUAL, (3, 3)),
    ("addGenConstrMax", CmpType.GREATER_EQUAL, (20, 7)),
    ("addGenConstrMin", CmpType.LESS_EQUAL, (3, -20)),
])
def test_max_and_min(m, op, cmp, expected):
    t = m.addVar(-20, 20, Vtype.CONTINUOUS, "t")
    getattr(m, op)(t, cmp, [fixed(m, 3, -10, 10, Vtype.INTEGER), fixed(m, 7, -10, 10, Vtype.INTEGER)], "mm")
    assert both_ways(m, t) == expected


@pytest.mark.parametrize("op, expected", [("addGenConstrMax", (99, 99)), ("addGenConstrMin", (-50, -50))])
def test_max_and_min_over_many_elements(m, op, expected):
    # The selectors' sum of a long list goes through the engine's one-step sum: the same row.
    values = [(37 * i) % 150 - 50 for i in range(150)]
    t = m.addVar(-100, 200, Vtype.INTEGER, "t")
    getattr(m, op)(t, CmpType.EQUAL, [fixed(m, v, -60, 110, Vtype.INTEGER) for v in values], "mm")
    assert both_ways(m, t) == expected
    eng = m._ScipSolver__model
    rows = [eng.getValsLinear(c) for c in eng.getConss(False) if c.name.startswith("mm")]
    assert [list(r.values()) for r in rows if len(r) == 150] == [[1.0] * 150]  # one selector each


@pytest.mark.parametrize("x_value, y_value", [(1, 1), (4, 5), (8, 2)])
def test_piecewise_steps(m, x_value, y_value):
    x = fixed(m, x_value, 0, 10, Vtype.CONTINUOUS)
    y = m.addVar(-50, 50, Vtype.CONTINUOUS, "y")
    m.addGenConstrPWL(x, y, [3, 6], [1, 5, 2], CmpType.EQUAL, INFINITY, "pwl")  # INFINITY: from the bounds
    assert both_ways(m, y) == (y_value, y_value)
    assert max(abs(c) for c in coefficients(m, "pwl")) < INFINITY


# ------------------------------------------------------------------------------------------------
# Absolute value, product, indicators


def test_abs_with_big_m_from_bounds(m):
    x = m.addVar(-5, 4, Vtype.CONTINUOUS, "x")
    r = m.addVar(0, 100, Vtype.CONTINUOUS, "r")
    m.addGenConstrAbs(r, x, INFINITY, "abs")
    assert counts(m) == (5, 4)  # the split x0, x1 and one binary; four rows
    assert both_ways(m, r) == (5, 0)
    assert max(abs(c) for c in coefficients(m, "abs")) == 5  # never a fixed 10**12
    m.addConstr(x >= 2, "low")
    assert both_ways(m, r)[1] == 2


@pytest.mark.parametrize("b_value, y_value, expected", [(0, -3, 0), (1, -3, -3), (1, 4, 4), (0, 4, 0)])
def test_product_with_a_binary_is_exact_for_any_sign(m, b_value, y_value, expected):
    b = fixed(m, b_value)
    y = fixed(m, y_value, -3, 4, Vtype.INTEGER)
    z = m.addVar(-10, 10, Vtype.CONTINUOUS, "z")
    m.addGenConstrMultiply(z, [y, b], "mul")  # the 0-1 factor may come second
    assert both_ways(m, z) == (expected, expected)


def test_product_refusals_add_nothing(m):
    y, w, z = (m.addVar(0, 5, Vtype.INTEGER, n) for n in "ywz")
    with pytest.raises(RuntimeError, match="Only need two variables"):
        m.addGenConstrMultiply(z, [y, w, z], "mul")
    with pytest.raises(RuntimeError, match="At least one binary"):
        m.addGenConstrMultiply(z, [y, w], "mul")
    assert counts(m) == (3, 0)


@pytest.mark.parametrize("binval, b_value, expected", [(True, 1, 3), (True, 0, 10), (False, 0, 3), (False, 1, 10)])
def test_indicator(m, binval, b_value, expected):
    b = fixed(m, b_value)
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    m.addGenConstrIndicator(b, binval, x, CmpType.LESS_EQUAL, 3, None, "ind")
    assert both_ways(m, x)[0] == expected
    assert max(abs(c) for c in coefficients(m, "ind")) == 7  # x - 3 over x in [0, 10]


@pytest.mark.parametrize("b_value, expected", [(1, 3), (0, 20)])
def test_indicator_of_a_row(m, b_value, expected):
    b = fixed(m, b_value)
    x, y = m.addVar(0, 10, Vtype.CONTINUOUS, "x"), m.addVar(0, 10, Vtype.CONTINUOUS, "y")
    assert m.addIndicator(b, True, x + y <= 3, "ind") is None
    assert both_ways(m, x + y)[0] == expected
    with pytest.raises(TypeError):
        m.addIndicator(b, True, x, "not a row")


# ------------------------------------------------------------------------------------------------
# SOS, intervals, disjunctions


def test_sos1_holds_negative_members_at_zero(m):
    x, y = m.addVar(-4, 4, Vtype.CONTINUOUS, "x"), m.addVar(-4, 4, Vtype.CONTINUOUS, "y")
    assert m.addSOS(SOSType.SOS1, [x, y]) is None
    assert both_ways(m, x + y) == (4, -4)  # one of them only: not -8


def test_sos2_allows_two_neighbours(m):
    xs = [m.addVar(-1, 1, Vtype.CONTINUOUS, f"x{i}") for i in range(3)]
    m.addSOS(SOSType.SOS2, xs, name="s")
    assert both_ways(m, xs[0] + xs[1] + xs[2]) == (2, -2)
    m.addConstr(xs[1] == 0, "mid")  # the neighbours of each end are gone
    assert both_ways(m, xs[0] + xs[2]) == (1, -1)


def test_intervals_do_not_overlap(m):
    starts = [m.addVar(0, 10, Vtype.CONTINUOUS, f"s{i}") for i in range(2)]
    ends = [m.addVar(0, 20, Vtype.CONTINUOUS, f"e{i}") for i in range(2)]
    ivs = [m.newIntervalVar(s, size, e, "iv") for s, size, e in zip(starts, (3, 2), ends)]
    assert ivs[0].start is starts[0] and ivs[0].size == 3 and counts(m) == (4, 2)
    m.addNoOverlap(iter(ivs), None, "no")  # M from the bounds of starts and ends
    assert counts(m) == (6, 6)
    assert both_ways(m, ends[0] + ends[1])[1] == 7  # the short one first: 2 + (2 + 3)


def test_disjunction_of_rows_and_its_refusals(m):
    x = m.addVar(0, 5, Vtype.CONTINUOUS, "x")
    with pytest.raises(ValueError, match="integer variables"):  # an exact count of continuous rows
        m.addConstrOr([x <= 1, x >= 4])
    with pytest.raises(Exception, match="error value of cmpType"):
        m.addConstrOr([], cmp_type=2)
    with pytest.raises(NotImplementedError):
        m.calc_lbub_and_expr(x <= 1)
    assert counts(m) == (1, 0)
    m.addConstrOr([x <= 1, x >= 4], 1, CmpType.GREATER_EQUAL)
    m.addConstr(x >= 2, "mid")
    assert both_ways(m, x) == (5, 4)


@pytest.mark.parametrize("expr, expected", [
    (lambda x, y: x, 5),
    (lambda x, y: x - 2 * y, 13),
    (lambda x, y: y + 100, 104),
    (lambda x, y: "not an expression", INFINITY),
])
def test_calc_ava_m_from_bounds(m, expr, expected):
    x, y = m.addVar(-5, 3, Vtype.CONTINUOUS, "x"), m.addVar(-1, 4, Vtype.INTEGER, "y")
    assert m.calc_ava_m(expr(x, y)) == expected
    assert m.calc_ava_m(m.addVar(0, INFINITY, Vtype.CONTINUOUS, "free")) == INFINITY
