"""General and logical constraints of the Gurobi backend, solved end to end against optima worked
out by hand, and the arguments they refuse before the engine sees them."""
import math
import warnings

import pytest

gp = pytest.importorskip("gurobipy")

from zarn import CmpType, Model, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.gurobisolver import GurobiSolver  # noqa: E402

INF = 10**12
OPT = OptimizationStatus.OPTIMAL
B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS


@pytest.fixture(params=["backend", "facade"])
def m(request):
    """The backend itself, and the facade that forwards to it (omitted big-M as None)."""
    return GurobiSolver("g") if request.param == "backend" else Model("GUROBI", "g")


def engine(m):
    return getattr(m, "_Model__model", m)._GurobiSolver__model


def fixed(m, value, lb=0, ub=1, vtype=B, name=""):
    v = m.addVar(lb=lb, ub=ub, vtype=vtype, name=name)
    m.addConstr(v == value, name="fix")
    return v


def solve(m, objective, sense):
    engine(m).setObjective(objective)  # replaced on every solve, as a single objective
    status = m.optimize(sense)
    assert status is OPT
    return round(m.ObjVal, 6)


def both_ways(m, expr):
    return solve(m, expr, ObjType.MAXIMIZE), solve(m, expr, ObjType.MINIMIZE)


def counts(m):
    e = engine(m)
    e.update()
    return e.NumVars, e.NumConstrs, e.NumGenConstrs, e.NumSOS


# ------------------------------------------------------------------------------------------------
# Logic of 0-1 variables (AND and OR native, XOR through the shared rows)

LOGIC = {
    "addGenConstrAnd": lambda bits: int(all(bits)),
    "addGenConstrOr": lambda bits: int(any(bits)),
    "addGenConstrXOr": lambda bits: bits[0] ^ bits[1],
}


@pytest.mark.parametrize("op", sorted(LOGIC))
@pytest.mark.parametrize("bits", [(0, 0), (0, 1), (1, 0), (1, 1)])
def test_logic_result_is_forced(m, op, bits):
    r = m.addVar(lb=0, ub=1, vtype=B, name="r")
    getattr(m, op)(r, [fixed(m, b) for b in bits], "g")
    assert both_ways(m, r) == (LOGIC[op](bits),) * 2


@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr"])
def test_logic_is_native(op):
    m = GurobiSolver()
    r, a, b = (m.addVar(lb=0, ub=1, vtype=B, name=n) for n in "rab")
    assert getattr(m, op)(r, (a, b), "g") is None
    e = engine(m)
    e.update()
    (g,) = e.getGenConstrs()
    assert g.GenConstrName == "g" and e.NumConstrs == 0


@pytest.mark.parametrize("op", sorted(LOGIC))
def test_logic_refuses_operands_that_are_not_binary(op):
    # gurobipy would take an integer operand as binary and solve a different model
    m = GurobiSolver()
    r = m.addVar(lb=0, ub=1, vtype=B, name="r")
    y = m.addVar(lb=0, ub=5, vtype=I, name="y")
    a = m.addVar(lb=0, ub=1, vtype=B, name="a")
    before = counts(m)
    with pytest.raises(RuntimeError, match="y is not a binary variable."):
        getattr(m, op)(r, [a, y], "g")
    assert counts(m) == before


def test_xor_needs_two_operands():
    m = GurobiSolver()
    r, a, b, c = (m.addVar(lb=0, ub=1, vtype=B) for _ in range(4))
    with pytest.raises(ValueError, match="length of vars must be 2"):
        m.addGenConstrXOr(r, [a, b, c], "x")
    assert counts(m) == (4, 0, 0, 0)


# ------------------------------------------------------------------------------------------------
# Indicators (native: no big-M)

INDICATORS = [
    # sense, binval, rhs, objective (of x and b), sense of the solve, optimum
    (CmpType.LESS_EQUAL, True, 2, lambda x, b: x + 9 * b, ObjType.MAXIMIZE, 11),
    (CmpType.GREATER_EQUAL, True, 8, lambda x, b: x - 9 * b, ObjType.MINIMIZE, -1),
    (CmpType.EQUAL, True, 4, lambda x, b: x + 9 * b, ObjType.MAXIMIZE, 13),
    (CmpType.LESS_EQUAL, False, 2, lambda x, b: x - 9 * b, ObjType.MAXIMIZE, 2),
]


@pytest.mark.parametrize("sense, binval, rhs, objective, obj_sense, optimum", INDICATORS)
def test_indicator(m, sense, binval, rhs, objective, obj_sense, optimum):
    x = m.addVar(lb=0, ub=10, name="x")
    b = m.addVar(lb=0, ub=1, vtype=B, name="b")
    m.addGenConstrIndicator(b, binval, x, sense, rhs, name="ind")
    assert solve(m, objective(x, b), obj_sense) == optimum
    assert counts(m)[2] == 1


def test_indicator_takes_an_expression_and_ignores_m():
    m = GurobiSolver()
    x, y = m.addVar(ub=10, name="x"), m.addVar(ub=10, name="y")
    b = m.addVar(lb=0, ub=1, vtype=B, name="b")
    for M in (5, None, INF):
        m.addGenConstrIndicator(b, True, x + y + 1, CmpType.LESS_EQUAL, 4, M=M, name="i")
    assert solve(m, x + y + 20 * b, ObjType.MAXIMIZE) == 23
    e = engine(m)
    (_, binval, lhs, sense, rhs) = e.getGenConstrIndicator(e.getGenConstrs()[0])
    assert (binval, sense, rhs) == (1, gp.GRB.LESS_EQUAL, 3.0) and lhs.size() == 2


@pytest.mark.parametrize("sense", [2, "EQUAL", None, ObjType.MINIMIZE])
def test_indicator_refuses_a_sense_that_is_not_a_comparison(sense):
    m = GurobiSolver()
    x, b = m.addVar(ub=10), m.addVar(lb=0, ub=1, vtype=B)
    with pytest.raises(ValueError, match="sense"):
        m.addGenConstrIndicator(b, True, x, sense, 2)
    assert counts(m) == (2, 0, 0, 0)


@pytest.mark.parametrize("op", ["addGenConstrIndicator", "addIndicator"])
def test_indicator_refuses_a_switch_that_is_not_binary(op):
    m = GurobiSolver()
    x, b = m.addVar(ub=10, name="x"), m.addVar(ub=3, name="b")
    args = (b, True, x, CmpType.LESS_EQUAL, 2) if op == "addGenConstrIndicator" else (b, True, x <= 2, "i")
    with pytest.raises(RuntimeError, match="b is not a binary variable."):
        getattr(m, op)(*args)
    assert counts(m)[2] == 0


@pytest.mark.parametrize("op", ["addGenConstrIndicator", "addIndicator"])
@pytest.mark.parametrize("binval", [2, "yes", None, 0.5])
def test_indicator_switch_value_is_true_or_false(op, binval):
    m = GurobiSolver()
    x, b = m.addVar(ub=10, name="x"), m.addVar(vtype=B, name="b")
    args = (b, binval, x, CmpType.LESS_EQUAL, 2) if op == "addGenConstrIndicator" else (b, binval, x <= 2, "i")
    with pytest.raises(ValueError, match="binval must be True or False"):
        getattr(m, op)(*args)
    assert counts(m)[2] == 0


@pytest.mark.parametrize("binval, optimum", [(True, 23), (False, 3), (1, 23), (0, 3)])
def test_add_indicator_enforces_the_row(m, binval, optimum):
    x, y = m.addVar(ub=10, name="x"), m.addVar(ub=10, name="y")
    b = m.addVar(lb=0, ub=1, vtype=B, name="b")
    assert m.addIndicator(b, binval, x + y <= 3, "i") is None
    # binval True: b = 1 caps x + y at 3; binval False: b = 0 does
    assert solve(m, x + y + 20 * b if binval else x + y - 20 * b, ObjType.MAXIMIZE) == optimum
    e = engine(m)
    e.update()
    assert [g.GenConstrName for g in e.getGenConstrs()] == ["i"]


# ------------------------------------------------------------------------------------------------
# Absolute value, product, maximum and minimum, step functions


def test_abs_of_a_variable_is_native(m):
    v = fixed(m, -5, lb=-INF, ub=INF, vtype=C, name="v")
    r = m.addVar(lb=0, ub=INF, name="r")
    m.addGenConstrAbs(r, v, None, name="a")
    assert both_ways(m, r) == (5, 5)
    e = engine(m)
    e.update()
    assert [g.GenConstrName for g in e.getGenConstrs()] == ["a"] and e.NumVars == 2


@pytest.mark.parametrize("operand, value", [(lambda x, y: x - y, -4), (lambda x, y: 4, 4), (lambda x, y: 2 * x - 7, -1)])
def test_abs_of_an_expression_goes_through_a_free_variable(m, operand, value):
    x = fixed(m, 3, lb=0, ub=10, vtype=C, name="x")
    y = fixed(m, 7, lb=0, ub=10, vtype=C, name="y")
    r = m.addVar(lb=0, ub=INF, name="r")
    before = counts(m)
    m.addGenConstrAbs(r, operand(x, y), None, name="a")
    assert both_ways(m, r) == (abs(value), abs(value))
    e = engine(m)
    aux = e.getVars()[-1]
    assert (aux.LB, aux.UB) == (-math.inf, math.inf)
    assert counts(m) == (before[0] + 1, before[1] + 1, before[2] + 1, 0)
    assert e.getConstrs()[-1].ConstrName == "a"


def test_abs_refuses_a_nan_operand_before_making_anything():
    m = GurobiSolver()
    x, r = m.addVar(ub=10), m.addVar()
    with pytest.raises(ValueError, match="nan"):
        m.addGenConstrAbs(r, x * float("nan"), None, "a")
    assert counts(m) == (2, 0, 0, 0)


@pytest.mark.parametrize("order", ["by", "yb"])
@pytest.mark.parametrize("y_value, b_value", [(-2, 1), (-2, 0), (6, 1), (6, 0)])
def test_product_of_a_binary_and_a_bounded_factor(m, order, y_value, b_value):
    b = fixed(m, b_value, name="b")
    y = fixed(m, y_value, lb=-3, ub=8, vtype=C, name="y")
    z = m.addVar(lb=-INF, ub=INF, name="z")
    with pytest.warns(UserWarning, match="addConstrMultiply"):
        m.addGenConstrMultiply(z, [b, y] if order == "by" else [y, b], "p")
    assert both_ways(m, z) == (y_value * b_value,) * 2


def test_product_ranges_over_the_factor(m):
    b = m.addVar(lb=0, ub=1, vtype=B, name="b")
    y = m.addVar(lb=-3, ub=8, name="y")
    z = m.addVar(lb=-INF, ub=INF, name="z")
    with pytest.warns(UserWarning):
        m.addGenConstrMultiply(z, (b, y), "p")
    assert both_ways(m, z) == (8, -3)


@pytest.mark.parametrize("factors, error, text", [
    ("xy", RuntimeError, "At least one binary variable is required."),
    ("bxy", RuntimeError, "Only need two variables"),
    ("b", RuntimeError, "Only need two variables"),
])
def test_product_errors_warn_first_and_add_nothing(factors, error, text):
    m = GurobiSolver()
    vs = {"b": m.addVar(lb=0, ub=1, vtype=B), "x": m.addVar(ub=4), "y": m.addVar(ub=5)}
    z = m.addVar()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(error, match=text):
            m.addGenConstrMultiply(z, [vs[f] for f in factors], "p")
    assert [str(w.message) for w in seen] == ["gurobi使用下该方法<addConstrMultiply>可能会影响性能"]
    assert counts(m) == (4, 0, 0, 0)


@pytest.mark.parametrize("op, cmp, optimum", [
    ("addGenConstrMax", CmpType.EQUAL, (4, 4)),
    ("addGenConstrMin", CmpType.EQUAL, (2, 2)),
    ("addGenConstrMax", CmpType.GREATER_EQUAL, (10, 4)),
    ("addGenConstrMin", CmpType.LESS_EQUAL, (2, -10)),
])
@pytest.mark.parametrize("M", [None, INF, 50])
def test_max_and_min(m, op, cmp, optimum, M):
    x1 = fixed(m, 2, lb=-10, ub=10, vtype=C)
    x2 = fixed(m, 3, lb=-10, ub=10, vtype=C)
    t = m.addVar(lb=-10, ub=10, name="t")
    getattr(m, op)(t, cmp, [x1, x2, 4] if op == "addGenConstrMax" else [x1, x2], "mx", M)
    assert both_ways(m, t) == optimum


@pytest.mark.parametrize("op, cmp, kinds", [
    ("addGenConstrMax", CmpType.EQUAL, [gp.GRB.GENCONSTR_MAX]),
    ("addGenConstrMin", CmpType.EQUAL, [gp.GRB.GENCONSTR_MIN]),
    ("addGenConstrMax", CmpType.LESS_EQUAL, [gp.GRB.GENCONSTR_MAX]),
    ("addGenConstrMax", CmpType.GREATER_EQUAL, []),  # plain rows: the target above every element
])
@pytest.mark.parametrize("M", [None, INF, 50])
def test_max_and_min_are_the_engines_own_with_any_bounds(op, cmp, kinds, M):
    m = GurobiSolver()
    x1, x2 = m.addVar(name="x1"), m.addVar(lb=-INF, name="x2")  # no finite upper bound at all
    t = m.addVar(lb=-INF, name="t")
    getattr(m, op)(t, cmp, [x1, x2 + 1, 7], "e", M)
    e = engine(m)
    e.update()
    assert [g.GenConstrType for g in e.getGenConstrs()] == kinds
    coefficients = {abs(e.getCoeff(c, v)) for c in e.getConstrs() for v in e.getVars()}
    assert max(coefficients) <= 1  # no big-M anywhere


@pytest.mark.parametrize("x_value, y_value", [(1, 1), (4.5, 5), (6.5, 9)])
@pytest.mark.parametrize("M", [None, INF, 100])
def test_step_function(m, x_value, y_value, M):
    x = fixed(m, x_value, lb=0, ub=10, vtype=C, name="x")
    y = m.addVar(lb=0, ub=20, name="y")
    m.addGenConstrPWL(x, y, [3, 6], [1, 5, 9], CmpType.EQUAL, M, "pwl")
    assert both_ways(m, y) == (y_value, y_value)


def test_step_function_refuses_a_bad_shape_before_making_anything():
    m = GurobiSolver()
    x, y = m.addVar(ub=10), m.addVar(ub=10)
    with pytest.raises(AssertionError, match="分段函数设置异常"):
        m.addGenConstrPWL(x, y, [3, 6, 7], [1, 5, 9], CmpType.EQUAL, None, "pwl")
    assert counts(m) == (2, 0, 0, 0)


# ------------------------------------------------------------------------------------------------
# SOS and the k-of-n constraint


@pytest.mark.parametrize("kind, wts, optimum", [
    (SOSType.SOS1, None, 15),
    (SOSType.SOS1, [3, 2, 1], 15),
    (SOSType.SOS2, None, 25),
    (SOSType.SOS2, [2, 1, 3], 20),  # the order by weight makes x1 and x3 neighbours
])
def test_sos(m, kind, wts, optimum):
    xs = [m.addVar(ub=5, name=f"x{i}") for i in (1, 2, 3)]
    assert m.addSOS(kind, xs, wts) is None
    assert solve(m, xs[0] + 2 * xs[1] + 3 * xs[2], ObjType.MAXIMIZE) == optimum
    assert counts(m)[3] == 1


@pytest.mark.parametrize("kind, vars_, wts, error", [
    (1, 2, None, ValueError),                     # the plain number is no SOSType
    ("SOS1", 2, None, ValueError),
    (SOSType.SOS1, 2, [1, float("nan")], ValueError),
    (SOSType.SOS1, 2, [1, float("inf")], ValueError),
    (SOSType.SOS1, 3, [1, 2], ValueError),
    (SOSType.SOS2, -1, None, ValueError),  # a variable twice: the engine's model would be broken after it
])
def test_sos_refusals(kind, vars_, wts, error):
    m = GurobiSolver()
    xs = [m.addVar(ub=5) for _ in range(abs(vars_))]
    if vars_ < 0:
        xs = [xs[0], xs[0]]
    with pytest.raises(error):
        m.addSOS(kind, xs, wts)
    assert counts(m)[3] == 0
    m.setObjective(xs[0])
    assert m.optimize(ObjType.MAXIMIZE) is OPT and m.ObjVal == 5


@pytest.mark.parametrize("M", [None, INF, 100])
@pytest.mark.parametrize("rows, ok_num, cmp, sense, optimum", [
    (lambda x: [x >= 8, x <= 2], 1, CmpType.EQUAL, ObjType.MAXIMIZE, 10),
    (lambda x: [x >= 8, x <= 2], 1, CmpType.EQUAL, ObjType.MINIMIZE, 0),
    (lambda x: [x >= 8, x <= 2], 2, CmpType.GREATER_EQUAL, None, None),  # both at once: infeasible
    (lambda x: [x >= 3, x <= 5], 2, CmpType.EQUAL, ObjType.MAXIMIZE, 5),
    (lambda x: [x >= 3, x <= 5], 2, CmpType.EQUAL, ObjType.MINIMIZE, 3),
    (lambda x: [x >= 3, x <= 5], 1, CmpType.EQUAL, ObjType.MAXIMIZE, 10),  # exactly one: not both
    (lambda x: [x >= 3, x <= 5], 1, CmpType.EQUAL, ObjType.MINIMIZE, 0),
    (lambda x: [x >= 3, x <= 5], 1, CmpType.LESS_EQUAL, ObjType.MAXIMIZE, 10),
    (lambda x: [x >= 3, x <= 5, x == 4], 0, CmpType.LESS_EQUAL, ObjType.MAXIMIZE, None),  # one always holds
    (lambda x: [x >= 3, x + 1 <= 6], 1, CmpType.GREATER_EQUAL, ObjType.MINIMIZE, 0),
    (lambda x: [x == 7], 1, CmpType.EQUAL, ObjType.MAXIMIZE, 7),
    (lambda x: [x == 7], 0, CmpType.EQUAL, ObjType.MAXIMIZE, 10),
    (lambda x: [x == [4, 6]], 0, CmpType.EQUAL, ObjType.MINIMIZE, 0),
    (lambda x: [x == [0, 6], 2 * x >= 13], 0, CmpType.EQUAL, ObjType.MAXIMIZE, None),  # one always holds
])
def test_constr_or(m, M, rows, ok_num, cmp, sense, optimum):
    x = m.addVar(lb=0, ub=10, vtype=I, name="x")
    m.addConstrOr(rows(x), ok_num, cmp, M)
    engine(m).setObjective(x)
    if optimum is None:
        assert m.optimize() is OptimizationStatus.INFEASIBLE
        return
    assert m.optimize(sense) is OPT and round(m.ObjVal, 6) == optimum


@pytest.mark.parametrize("cmp, ok_num, refused", [
    (CmpType.EQUAL, 1, True), (CmpType.LESS_EQUAL, 1, True), (CmpType.EQUAL, 0, True),
    (CmpType.GREATER_EQUAL, 1, False), (CmpType.EQUAL, 2, False), (CmpType.LESS_EQUAL, 2, False),
    (CmpType.EQUAL, 3, False),  # more than the rows: infeasible, nothing to rule out
])
def test_constr_or_refuses_what_it_cannot_enforce_on_continuous_rows(cmp, ok_num, refused):
    # "exactly one holds" needs the other row ruled out: x < 3 has no exact form over the reals
    m = GurobiSolver()
    x, n = m.addVar(ub=10, name="x"), m.addVar(ub=10, vtype=I, name="n")
    before = counts(m)
    if refused:
        with pytest.raises(ValueError, match="integer variables with integer coefficients; row 1 "):
            m.addConstrOr([n >= 3, 0.5 * n + x <= 5], ok_num, cmp)
        assert counts(m) == before
    else:
        m.addConstrOr([n >= 3, 0.5 * n + x <= 5], ok_num, cmp)
        assert counts(m)[2] == 2 and counts(m)[0] == 4


def test_constr_or_checks_everything_before_adding_anything():
    m = GurobiSolver()
    x = m.addVar(ub=10)
    other = GurobiSolver().addVar()
    for args in [([x >= 1, x <= 2], 1, "EQUAL"), ([x >= 1, x + other <= 2], 1, CmpType.EQUAL),
                 ([x >= 1, x * float("nan") <= 2], 1, CmpType.EQUAL)]:
        with pytest.raises((Exception)) as info:
            m.addConstrOr(*args)
        assert type(info.value) in (Exception, ValueError)
    assert counts(m) == (1, 0, 0, 0)
    with pytest.raises(Exception, match="error value of cmpType"):
        m.addConstrOr([], 1, "EQUAL")
    with pytest.raises(TypeError):
        m.addConstrOr(x >= 1 for _ in range(2))
    assert counts(m) == (1, 0, 0, 0)


@pytest.mark.parametrize("ok_num, cmp, sense", [(1, CmpType.EQUAL, "="), (0, CmpType.LESS_EQUAL, "<"),
                                                (0, CmpType.GREATER_EQUAL, ">")])
def test_constr_or_of_nothing_adds_the_count_row(ok_num, cmp, sense):
    m = GurobiSolver()
    m.addConstrOr([], ok_num, cmp)
    e = engine(m)
    e.update()
    (row,) = e.getConstrs()
    assert (row.Sense, row.RHS, row.ConstrName, e.getRow(row).size()) == (sense, ok_num, "R0", 0)


def test_row_decomposition():
    m = GurobiSolver()
    x, y = m.addVar(name="x"), m.addVar(name="y")
    for r, lb, ub in [(x + 2 * y + 1 <= 7, -INF, 6), (x + 3 >= y, -3, INF), (2 * x == 4 - y, 4, 4)]:
        lo, hi, expr = m.calc_lbub_and_expr(r)
        assert (lo, hi, expr.getConstant()) == (lb, ub, 0)
    _, _, expr = m.calc_lbub_and_expr(x + 3 >= y)
    engine(m).update()
    assert {(expr.getVar(i).VarName, expr.getCoeff(i)) for i in range(expr.size())} == {("x", 1), ("y", -1)}
    for bad in (x, 3, x + y):
        with pytest.raises(TypeError):
            m.calc_lbub_and_expr(bad)


# ------------------------------------------------------------------------------------------------
# Refused operations


@pytest.mark.parametrize("op, args", [("addNoOverlap", (None, None, "n")), ("newIntervalVar", (1, 2, 3, "i"))])
def test_scheduling_is_not_offered(op, args):
    with pytest.raises(RuntimeError, match="not implemented"):
        getattr(GurobiSolver(), op)(*args)


@pytest.mark.parametrize("op", [
    lambda m, x, b: m.addGenConstrAnd(x + 1, [b], "g"),
    lambda m, x, b: m.addGenConstrOr(b, [b, 2 * x], "g"),
    lambda m, x, b: m.addGenConstrIndicator(3, True, x, CmpType.LESS_EQUAL, 1),
    lambda m, x, b: m.addIndicator(b + 0, True, x <= 1, "i"),
    lambda m, x, b: m.addGenConstrAbs(x - 1, x, None, "a"),
    lambda m, x, b: m.setHint([(x + 1, 2)]),
])
def test_where_a_variable_is_needed_an_expression_is_refused(op):
    m = GurobiSolver()
    x, b = m.addVar(ub=10, name="x"), m.addVar(lb=0, ub=1, vtype=B, name="b")
    with pytest.raises(TypeError, match="gurobipy variable"):
        op(m, x, b)
    assert counts(m) == (2, 0, 0, 0)


# ------------------------------------------------------------------------------------------------
# A general constraint that fails leaves nothing of itself behind


def _foreign():
    return GurobiSolver().addVar(ub=1, vtype=B, name="v")


NAN = float("nan")


@pytest.mark.filterwarnings("ignore:gurobi使用下该方法")
@pytest.mark.parametrize("op, error", [
    # a variable of another model met after the first binaries and rows of the shared body
    (lambda m, x, y, b: m.addGenConstrPWL(x, _foreign(), [1], [0, 1], CmpType.EQUAL, 10, "p"), ValueError),
    (lambda m, x, y, b: m.addGenConstrPWL(_foreign(), y, [1], [0, 1], CmpType.EQUAL, 10, "p"), ValueError),
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.EQUAL, [y, _foreign()]), ValueError),
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.LESS_EQUAL, [y, _foreign()]), ValueError),
    (lambda m, x, y, b: m.addGenConstrMin(x, CmpType.GREATER_EQUAL, [y, _foreign()]), ValueError),
    # values the rows cannot take, met part way
    (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, "a"], CmpType.EQUAL, 10, "p"), TypeError),
    (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, NAN], CmpType.EQUAL, 10, "p"), ValueError),
    (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, x * x], CmpType.EQUAL, 10, "p"), TypeError),
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.LESS_EQUAL, [y, NAN]), ValueError),
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.EQUAL, [y, x + y, "a"]), TypeError),
    (lambda m, x, y, b: m.addGenConstrMin(x, CmpType.EQUAL, [y, x + _foreign()]), ValueError),
    (lambda m, x, y, b: m.addGenConstrMin(x, CmpType.EQUAL, [y, y * NAN]), ValueError),
    (lambda m, x, y, b: m.addGenConstrXOr(b, [b, "a"], "x"), TypeError),
    (lambda m, x, y, b: m.addGenConstrAbs(x, "a", None, "a"), TypeError),
    (lambda m, x, y, b: m.addGenConstrMultiply("z", [b, y], "m"), TypeError),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, "a"]), TypeError),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, x * y <= 2], 2), TypeError),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], 1, CmpType.EQUAL), ValueError),
    (lambda m, x, y, b: m.addGenConstrMultiply(x, [b, _foreign()], "m"), ValueError),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], ok_num="a"), TypeError),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], ok_num=NAN, M=50), ValueError),
])
def test_a_failing_general_constraint_adds_nothing(op, error):
    m = GurobiSolver()
    x, y = m.addVar(ub=8, name="x"), m.addVar(ub=5, name="y")
    b = m.addVar(ub=1, vtype=B, name="b")
    m.addConstr(x + y <= 10, "cap")
    before = counts(m)
    with pytest.raises(error):
        op(m, x, y, b)
    assert counts(m) == before
    # what was there before is intact and still solves
    assert [v.VarName for v in m.getVars()] == ["x", "y", "b"] and [c.ConstrName for c in m.getConstrs()] == ["cap"]
    assert solve(m, x + y + b, ObjType.MAXIMIZE) == 11


def _lp(e, path):
    e.update()
    e.write(str(path))
    return [line for line in path.read_text().splitlines() if not line.startswith("\\")]


def _refusing(method, nth):
    """The engine's model, which refuses its nth call of `method` as the engine refuses a bad call:
    with a GurobiError and nothing added."""
    calls = []

    def refused(self, *args, **kwargs):
        calls.append(1)
        if len(calls) == nth:
            raise gp.GurobiError(10003, f"{method} refused")
        return getattr(gp.Model, method)(self, *args, **kwargs)

    model = type("Refusing", (gp.Model,), {method: refused})()
    model.Params.OutputFlag = 0
    return model


# (operation, the engine call refused part way through it and which call of it)
PART_WAY = [
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.EQUAL, [y, x + y], "g"), "addGenConstrMax", 1),
    (lambda m, x, y, b: m.addGenConstrMin(x + y, CmpType.EQUAL, [x, y, 4], "g"), "addGenConstrMin", 1),
    (lambda m, x, y, b: m.addGenConstrMin(x + y, CmpType.EQUAL, [x, y + 1], "g"), "addConstr", 2),
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.LESS_EQUAL, [y, 3, x - y], "g"), "addConstr", 2),
    (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.GREATER_EQUAL, [y, 3, x - y], "g"), "addConstr", 3),
    (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, 3], CmpType.EQUAL, None, "p"),
     "addGenConstrIndicator", 4),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2, x + y == 3], 2, CmpType.EQUAL, None, "o"),
     "addGenConstrIndicator", 6),
    (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], 1, CmpType.GREATER_EQUAL, None, "o"), "addLConstr", 1),
    (lambda m, x, y, b: m.addGenConstrAbs(x, x - y, None, "a"), "addGenConstrAbs", 1),
    (lambda m, x, y, b: m.addGenConstrXOr(b, [b, b], "x"), "addLConstr", 2),
    (lambda m, x, y, b: m.addConstrs([x <= 1, y <= 2, x + y <= 3], "r"), "addLConstr", 3),
    (lambda m, x, y, b: m.addConstrs((x + y <= k for k in range(4)), "r"), "addLConstr", 3),
    (lambda m, x, y, b: m.addConstrs((x <= k for k in range(4)), ""), "addLConstr", 4),
]


@pytest.mark.parametrize("op, method, nth", PART_WAY)
def test_a_refusal_part_way_takes_out_what_the_operation_added(op, method, nth, tmp_path):
    def made():
        m = GurobiSolver()
        engine(m).dispose()
        m._GurobiSolver__model = _refusing(method, nth + 1)  # counting the call made below
        x, y = m.addVar(ub=8, vtype=I, name="x"), m.addVar(ub=5, vtype=I, name="y")
        b = m.addVar(ub=1, vtype=B, name="b")
        {"addGenConstrMax": lambda: m.addGenConstrMax(x, CmpType.EQUAL, [y], "first"),
         "addGenConstrMin": lambda: m.addGenConstrMin(x, CmpType.EQUAL, [y], "first"),
         "addConstr": lambda: m.addGenConstrMax(x, CmpType.GREATER_EQUAL, [y], "first"),
         "addGenConstrIndicator": lambda: m.addIndicator(b, True, x <= 4, "first"),
         "addGenConstrAbs": lambda: m.addGenConstrAbs(x, y, None, "first"),
         "addLConstr": lambda: m.addConstr(x + y <= 10, "first")}[method]()
        z = m.addVar(ub=2, name="z")  # with the rest, not yet in an update of the engine's model
        return m, x, y, b, z

    m, x, y, b, z = made()
    with pytest.raises(gp.GurobiError, match=f"{method} refused"):
        op(m, x, y, b)
    reference, *rvars = made()
    state = lambda g, path: (counts(g), _lp(engine(g), path))  # noqa: E731
    assert state(m, tmp_path / "m.lp") == state(reference, tmp_path / "r.lp")
    assert solve(m, x + y + b + z, ObjType.MAXIMIZE) == solve(reference, sum(rvars), ObjType.MAXIMIZE)
    # the engine takes the same operation once it no longer refuses
    op(m, x, y, b)
    assert counts(m) != counts(reference)


def _made_since_update(m):
    """Variables of every kind: c2b was continuous at the last update and is binary since; the others
    are added after it."""
    e = engine(m)
    c2b = m.addVar(ub=1, name="c2b")
    e.update()
    c2b.VType = gp.GRB.BINARY
    v = {"c2b": c2b, "b": m.addVar(vtype=B, name="b"), "b2": m.addVar(vtype=B, name="b2"),
         "i01": m.addVar(ub=1, vtype=I, name="i01"), "c01": m.addVar(ub=1, name="c01"),
         "i": m.addVar(ub=3, vtype=I, name="i"), "x": m.addVar(ub=8, name="x"), "y": m.addVar(ub=5, name="y")}
    return v


# (operation on the variables, the error it gives or None)
ON_NEW_VARIABLES = [
    (lambda m, v: m.addGenConstrAnd(v["b"], [v["b2"], v["i01"], v["c2b"]], "a"), None),
    (lambda m, v: m.addGenConstrAnd(v["b"], [v["b2"], v["c01"]], "a"), "c01 is not a binary variable."),
    (lambda m, v: m.addGenConstrOr(v["c2b"], [v["b"], v["i"]], "o"), "i is not a binary variable."),
    (lambda m, v: m.addGenConstrXOr(v["b"], [v["b2"], v["c01"]], "x"), None),
    (lambda m, v: m.addGenConstrXOr(v["c2b"], [v["b"], v["i"]], "x"), "i is not a binary variable."),
    (lambda m, v: m.addGenConstrXOr(v["b"], [v["y"], v["b2"]], "x"), "y is not a binary variable."),
    (lambda m, v: m.addGenConstrIndicator(v["b"], True, v["x"], CmpType.LESS_EQUAL, 3.0, None, "g"), None),
    (lambda m, v: m.addGenConstrIndicator(v["c01"], True, v["x"], CmpType.LESS_EQUAL, 3.0, None, "g"),
     "c01 is not a binary variable."),
    (lambda m, v: m.addIndicator(v["c2b"], False, v["x"] + v["y"] <= 3, "n"), None),
    (lambda m, v: m.addIndicator(v["y"], True, v["x"] <= 3, "n"), "y is not a binary variable."),
    (lambda m, v: m.addGenConstrMultiply(v["x"], (v["y"], v["b"]), "p"), None),
    (lambda m, v: m.addGenConstrMultiply(v["x"], (v["i"], v["y"]), "p"), "At least one binary variable is required."),
    (lambda m, v: m.addConstrOr([v["i"] <= 1, v["i01"] + v["c2b"] >= 1], 1, CmpType.EQUAL, None, "o"), None),
    (lambda m, v: m.addConstrOr([v["i"] <= 1, v["x"] >= 1], 1, CmpType.LESS_EQUAL, None, "o"), "row 1 (<gurobi"),
    (lambda m, v: m.addSOS(SOSType.SOS1, [v["x"], v["y"], v["b"]], [1, 2, 3]), None),
    (lambda m, v: m.addSOS(SOSType.SOS2, [v["x"], v["y"], v["x"]], [1, 2, 3]), "<gurobi.Var x> is in it twice"),
]


@pytest.mark.filterwarnings("ignore:gurobi使用下该方法")
@pytest.mark.parametrize("op, error", ON_NEW_VARIABLES)
def test_variables_added_since_the_last_update_are_checked_on_their_values(op, error, tmp_path):
    def outcome(update_first):
        m = GurobiSolver()
        v = _made_since_update(m)
        if update_first:
            engine(m).update()
        try:
            op(m, v)
        except Exception as e:  # noqa: BLE001 - the error itself is compared
            return type(e).__name__, str(e), counts(m)
        return "added", _lp(engine(m), tmp_path / f"{update_first}.lp"), counts(m)

    got = outcome(False)
    assert got == outcome(True)
    assert got[0] == "added" if error is None else error in got[1]


@pytest.mark.filterwarnings("ignore:gurobi使用下该方法")
def test_general_constraints_in_a_loop_give_the_engines_own_model(tmp_path):
    m, raw = Model("GUROBI", "loop"), gp.Model("loop")
    raw.Params.OutputFlag = 0
    G = gp.GRB
    for i in range(40):
        x, y, z = (m.addVar(ub=9, vtype=I, name=f"{n}{i}") for n in "xyz")
        b, c = (m.addVar(vtype=B, name=f"{n}{i}") for n in "bc")
        m.addGenConstrMax(x, CmpType.EQUAL, [y, z], f"max{i}")
        m.addGenConstrMin(y, CmpType.EQUAL, [x, z], f"min{i}")
        m.addGenConstrAnd(b, [c, b], f"and{i}")
        m.addGenConstrOr(c, [b], f"or{i}")
        m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 3.0, None, f"ind{i}")
        m.addIndicator(c, False, x + y >= 2, f"row{i}")
        m.addGenConstrMultiply(z, (b, y), f"mul{i}")
        m.addSOS(SOSType.SOS1, [x, y, z], [1, 2, 3])
        m.addVars(2, ub=4, name=f"v{i}")
        m.addConstrs((x + y <= k for k in range(2)), f"k{i}")

        rx, ry, rz = (raw.addVar(ub=9, vtype=G.INTEGER, name=f"{n}{i}") for n in "xyz")
        rb, rc = (raw.addVar(vtype=G.BINARY, name=f"{n}{i}") for n in "bc")
        raw.addGenConstrMax(rx, [ry, rz], name=f"max{i}")
        raw.addGenConstrMin(ry, [rx, rz], name=f"min{i}")
        raw.addGenConstrAnd(rb, [rc, rb], name=f"and{i}")
        raw.addGenConstrOr(rc, [rb], name=f"or{i}")
        raw.addGenConstrIndicator(rb, True, rx, G.LESS_EQUAL, 3.0, name=f"ind{i}")
        raw.addGenConstrIndicator(rc, False, rx + ry >= 2, name=f"row{i}")
        raw.addConstr(rz == rb * ry, name=f"mul{i}")
        raw.addSOS(G.SOS_TYPE1, [rx, ry, rz], [1, 2, 3])
        raw.addVars(2, ub=4, name=f"v{i}")
        raw.addConstrs((rx + ry <= k for k in range(2)), f"k{i}")
    assert _lp(engine(m), tmp_path / "zarn.lp") == _lp(raw, tmp_path / "raw.lp")
    counts_of = lambda e: (e.NumVars, e.NumConstrs, e.NumQConstrs, e.NumGenConstrs, e.NumSOS)  # noqa: E731
    assert counts_of(engine(m)) == counts_of(raw) == (280, 80, 40, 240, 40)


class _RowsUnreturned(GurobiSolver):
    """A backend whose addConstr adds its row without returning it, and whose absolute value of a
    variable is refused: an absolute value of an expression then fails after its row is in."""

    def addConstr(self, lin_expr, name=""):
        super().addConstr(lin_expr, name)

    def addGenConstrAbs(self, resvar, var_abs, M=None, name=""):
        if isinstance(var_abs, gp.Var):
            raise RuntimeError("refused")
        return super().addGenConstrAbs(resvar, var_abs, M, name)


@pytest.mark.parametrize("cls", [GurobiSolver, _RowsUnreturned])
def test_an_operation_through_replaced_operations_is_still_all_or_nothing(cls):
    s = cls()
    a, b = s.addVar(0, 5, Vtype.INTEGER, "a"), s.addVar(0, 5, Vtype.INTEGER, "b")
    before = (s.numVars(), s.numConstraints())
    if cls is GurobiSolver:
        s.addGenConstrAbs(a, b + 1, None, "")
        assert (s.numVars(), s.numConstraints()) == (3, 1)
        return
    with pytest.raises(RuntimeError, match="refused"):
        s.addGenConstrAbs(a, b + 1, None, "")
    assert (s.numVars(), s.numConstraints()) == before
