"""Shared reformulations of IModel run on a recording model: rows, names, order and refusals."""
import pytest

from zarn.constants import CmpType, SOSType, Vtype
from zarn.interface_ import IModel, INFINITY
from test_interface_support import Expr, RecordingModel

B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS


@pytest.fixture
def m():
    return RecordingModel()


def canon(*rows):
    return [r.canon() for r in rows]


def new_vars(m, before):
    return m.vars[before:]


# ------------------------------------------------------------------------------------------------
# Logical constraints


def test_and_or_rows(m):
    y, a, b, c = (m.addVar(0, 1, B, n) for n in "yabc")
    m.addGenConstrAnd(y, [a, b, c], "and")
    m.addGenConstrOr(y, (a, b, c), "or")
    assert m.canon_rows() == canon(y <= a, y <= b, y <= c, y >= a + b + c - 3 + 1,
                                   y >= a, y >= b, y >= c, y <= a + b + c)
    assert m.row_names() == ["and"] * 4 + ["or"] * 4
    sums = [c for c in m.calls if c[0] == "Sum"]
    assert [type(s[1]) for s in sums] == [list, tuple]


@pytest.mark.parametrize("op, row", [("addGenConstrAnd", lambda y: y >= 1), ("addGenConstrOr", lambda y: y <= 0)])
def test_and_or_of_nothing_fix_the_result(m, op, row):
    y = m.addVar(0, 1, B, "y")
    getattr(m, op)(y, [], "n")
    assert m.canon_rows() == canon(row(y))


def test_xor_rows_and_truth_table(m):
    y, a, b = (m.addVar(0, 1, B, n) for n in "yab")
    m.addGenConstrXOr(y, [a, b], "x")
    assert m.canon_rows() == canon(y >= a - b, y >= b - a, y <= a + b, y <= 2 - a - b)
    for va in (0, 1):
        for vb in (0, 1):
            for vy in (0, 1):
                ok = all(r.holds({y: vy, a: va, b: vb}) for r, _ in m.rows)
                assert ok == (vy == va ^ vb)


@pytest.mark.parametrize("ops", [[], ["a"], ["a", "b", "c"]])
def test_xor_needs_two_operands_first(m, ops):
    y = m.addVar(0, 9, I, "y")  # not 0-1: the length is checked first
    with pytest.raises(ValueError, match="length of vars must be 2"):
        m.addGenConstrXOr(y, [m.addVar(0, 1, B, n) for n in ops], "x")
    assert m.rows == []


@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"])
def test_logic_refuses_non_binary_before_any_row(m, op):
    y, a = m.addVar(0, 1, B, "y"), m.addVar(0, 1, B, "a")
    wide = m.addVar(0, 5, I, "wide")
    with pytest.raises(RuntimeError, match="wide"):
        getattr(m, op)(y, [a, wide], "n")
    with pytest.raises(RuntimeError, match="wide"):
        getattr(m, op)(wide, [a, y], "n")
    assert m.rows == []


def test_and_reads_a_generator_once(m):
    y, a, b = (m.addVar(0, 1, B, n) for n in "yab")
    m.addGenConstrAnd(y, (v for v in [a, b]), "g")
    assert m.canon_rows() == canon(y <= a, y <= b, y >= a + b - 1)


def test_and_without_length_adds_nothing(m):
    y = m.addVar(0, 1, B, "y")
    with pytest.raises(TypeError):
        m.addGenConstrAnd(y, 5, "n")
    assert m.rows == []


# ------------------------------------------------------------------------------------------------
# Maximum and minimum


def test_max_greater_equal_plain_rows(m):
    t, x, z = (m.addVar(0, 9, C, n) for n in "txz")
    m.addGenConstrMax(t, CmpType.GREATER_EQUAL, [1, x, z], "mx")
    assert m.canon_rows() == canon(t >= 1, t >= x, t >= z)
    assert m.row_names() == ["mx_1", "mx_2", "mx_3"] and len(m.vars) == 3


def test_max_equal_with_given_m(m):
    t, x, z = (m.addVar(0, 9, C, n) for n in "txz")
    m.addGenConstrMax(t, CmpType.EQUAL, [1, x, z], "mx", 50)
    u = new_vars(m, 3)
    assert len(u) == 3 and all(v.v_type is B and v.VarName == "" for v in u)
    assert m.canon_rows() == canon(t >= 1, t <= 1 + (1 - u[0]) * 50, t >= x, t <= x + (1 - u[1]) * 50,
                                   t >= z, t <= z + (1 - u[2]) * 50, u[0] + u[1] + u[2] >= 1)
    assert m.row_names() == [f"mx_{i}" for i in range(1, 8)]
    assert [c for c in m.calls if c[0] == "addVar"][-1] == ("addVar", 0, 1, B, "")


def test_min_cases(m):
    t, x, z = (m.addVar(0, 9, C, n) for n in "txz")
    m.addGenConstrMin(t, CmpType.LESS_EQUAL, [x, z], None)
    assert m.canon_rows() == canon(t <= x, t <= z) and m.row_names() == ["", ""]
    m.rows.clear()
    m.addGenConstrMin(t, CmpType.GREATER_EQUAL, [x, z], "mn", 7)
    u = new_vars(m, 3)
    assert m.canon_rows() == canon(t >= x - (1 - u[0]) * 7, t >= z - (1 - u[1]) * 7, u[0] + u[1] >= 1)
    assert m.row_names() == ["mn_1", "mn_2", "mn_3"]


def test_max_reads_generator_once(m):
    t, x, z = (m.addVar(0, 9, C, n) for n in "txz")
    m.addGenConstrMax(t, CmpType.GREATER_EQUAL, (v for v in [x, z]), "g")
    assert m.canon_rows() == canon(t >= x, t >= z)


@pytest.mark.parametrize("op", ["addGenConstrMax", "addGenConstrMin"])
@pytest.mark.parametrize("cmp", [None, 2, "EQUAL", 1.0])
def test_extreme_refuses_raw_cmp_type(m, op, cmp):
    t, x = m.addVar(0, 9, C, "t"), m.addVar(0, 9, C, "x")
    with pytest.raises(ValueError, match="cmp_type"):
        getattr(m, op)(t, cmp, [x])
    assert m.rows == [] and len(m.vars) == 2


@pytest.mark.parametrize("op", ["addGenConstrMax", "addGenConstrMin"])
@pytest.mark.parametrize("cmp", list(CmpType))
def test_extreme_refuses_empty_array(m, op, cmp):
    t = m.addVar(0, 9, C, "t")
    with pytest.raises(ValueError, match="empty"):
        getattr(m, op)(t, cmp, iter([]))
    assert m.rows == [] and len(m.vars) == 1


def test_max_derives_m_from_bounds(m):
    t = m.addVar(-5, 100, C, "t")
    x, z = m.addVar(2, 7, I, "x"), m.addVar(-3, 4, C, "z")
    m.addGenConstrMax(t, CmpType.EQUAL, [x, z, 1])
    u = new_vars(m, 3)
    # A feasible target is at most max(UB) = 7: M_k = 7 - LB(v_k).
    assert m.canon_rows() == canon(t >= x, t <= x + (1 - u[0]) * 5, t >= z, t <= z + (1 - u[1]) * 10,
                                   t >= 1, t <= 1 + (1 - u[2]) * 6, u[0] + u[1] + u[2] >= 1)


def test_min_derives_m_from_bounds_of_expressions(m):
    t = m.addVar(0, 100, C, "t")
    x, z = m.addVar(2, 7, I, "x"), m.addVar(1, 4, C, "z")
    m.addGenConstrMin(t, CmpType.GREATER_EQUAL, [x + z, 2 * z - 1])
    u = new_vars(m, 3)
    # target >= min(LB) = 1 (from 2z - 1) and LB(t) = 0: M_k = UB(v_k) - 1.
    assert m.canon_rows() == canon(t >= x + z - (1 - u[0]) * 10, t >= 2 * z - 1 - (1 - u[1]) * 6,
                                   u[0] + u[1] >= 1)


def test_max_target_without_upper_bound_is_held_by_the_elements(m):
    # A feasible target is at most the largest element: its own missing upper bound is no obstacle.
    t = m.addVar(0, INFINITY, C, "t")
    x = m.addVar(-4, 3, C, "x")
    m.addGenConstrMax(t, CmpType.LESS_EQUAL, [x])
    u = new_vars(m, 2)[0]
    assert m.canon_rows()[0] == (t <= x + (1 - u) * 7).canon()


# ------------------------------------------------------------------------------------------------
# Piecewise-linear


@pytest.fixture
def xy(m):
    return m.addVar(0, 30, C, "x"), m.addVar(0, 5, C, "y")


def test_pwl_equal_rows(m, xy):
    x, y = xy
    m.addGenConstrPWL(x, y, [10, 20], [1, 2, 3], CmpType.EQUAL, 1000, "f")
    z = new_vars(m, 2)
    assert m.added_vars()[2] == ("addVars", (3,), 0, 1, B, "")
    assert m.canon_rows() == canon(
        z[0] + z[1] + z[2] == 1, x <= 10 * z[0] + 20 * z[1] + 1000 * z[2], x >= -1000 * z[0] + 10 * z[1] + 20 * z[2],
        y <= 1 + (1 - z[0]) * 1000, y >= 1 - (1 - z[0]) * 1000, y <= 2 + (1 - z[1]) * 1000,
        y >= 2 - (1 - z[1]) * 1000, y <= 3 + (1 - z[2]) * 1000, y >= 3 - (1 - z[2]) * 1000)
    assert m.row_names() == ["f"] * 9


def test_pwl_per_interval_senses(m, xy):
    x, y = xy
    m.addGenConstrPWL(x, y, [10, 20], [1, 2, 3], [CmpType.LESS_EQUAL, CmpType.EQUAL, CmpType.GREATER_EQUAL], 1000, "f")
    z = new_vars(m, 2)
    assert m.canon_rows()[3:] == canon(y <= 1 + (1 - z[0]) * 1000, y <= 2 + (1 - z[1]) * 1000,
                                       y >= 2 - (1 - z[1]) * 1000, y >= 3 - (1 - z[2]) * 1000)


def test_pwl_single_interval(m, xy):
    x, y = xy
    m.addGenConstrPWL(x, y, [], [4], CmpType.LESS_EQUAL, 9, "f")
    z = new_vars(m, 2)
    assert m.canon_rows() == canon(z[0] == 1, x <= 9 * z[0], x >= -9 * z[0], y <= 4 + (1 - z[0]) * 9)


def test_pwl_derives_ends_and_m_from_bounds(m, xy):
    x, y = xy  # x in [0, 30], y in [0, 5]
    m.addGenConstrPWL(x, y, [10, 20], [1, 2, 3], CmpType.EQUAL, None, "f")
    z = new_vars(m, 2)
    assert m.canon_rows() == canon(
        z[0] + z[1] + z[2] == 1, x <= 10 * z[0] + 20 * z[1] + 30 * z[2], x >= 0 * z[0] + 10 * z[1] + 20 * z[2],
        y <= 1 + (1 - z[0]) * 2, y >= 1 - (1 - z[0]) * 0, y <= 2 + (1 - z[1]) * 1,
        y >= 2 - (1 - z[1]) * 1, y <= 3 + (1 - z[2]) * 0, y >= 3 - (1 - z[2]) * 2)


def test_pwl_levels_bound_y_where_its_own_bounds_do_not(m):
    # y equals 1 on the first interval and is at most 2 on the second: it never exceeds 2.
    x, y = m.addVar(0, 30, C, "x"), m.addVar(0, INFINITY, C, "y")
    m.addGenConstrPWL(x, y, [10], [1, 2], [CmpType.EQUAL, CmpType.LESS_EQUAL], None, "f")
    z = new_vars(m, 2)
    assert m.canon_rows()[3:] == canon(y <= 1 + (1 - z[0]) * 1, y >= 1 - (1 - z[0]) * 1, y <= 2 + (1 - z[1]) * 0)
    m.rows.clear()
    # An at-least interval leaves y free above: the at-most rows of the others have no finite M.
    with pytest.raises(ValueError, match="finite upper bound on variable y"):
        m.addGenConstrPWL(x, y, [10], [1, 2], [CmpType.EQUAL, CmpType.GREATER_EQUAL], None, "f")
    assert m.rows == []
    # With at-least rows only, no upper bound is needed.
    m.addGenConstrPWL(x, y, [10], [1, 2], CmpType.GREATER_EQUAL, None, "f")
    z = m.vars[-2:]
    assert m.canon_rows()[3:] == canon(y >= 1 - (1 - z[0]) * 0, y >= 2 - (1 - z[1]) * 1)


@pytest.mark.parametrize("x_range, y_range, cmp, error", [
    ([10, 20], [1, 2], CmpType.EQUAL, AssertionError),
    ([10], [1, 2], [CmpType.EQUAL], AssertionError),
    ([], [], CmpType.EQUAL, AssertionError),
    ([20, 10], [1, 2, 3], CmpType.EQUAL, ValueError),
    ([10, 20], [1, 2, 3], 2, ValueError),
    ([10, 20], [1, 2, 3], None, ValueError),
    ([10, 20], [1, 2, 3], (CmpType.EQUAL,) * 3, ValueError),
    ([10, 20], [1, 2, 3], [CmpType.EQUAL, 0, CmpType.EQUAL], ValueError),
    # The shape is checked before the senses.
    ([10], [1, 2, 3], None, AssertionError),
    ([10, 20], [1, 2, 3], [None], AssertionError),
    # A NaN breakpoint cannot be ordered.
    ([float("nan")], [1, 2], CmpType.EQUAL, ValueError),
    ([10, float("nan")], [1, 2, 3], CmpType.EQUAL, ValueError),
    ([float("nan"), 20], [1, 2, 3], CmpType.EQUAL, ValueError),
])
def test_pwl_refusals_add_nothing(m, xy, x_range, y_range, cmp, error):
    x, y = xy
    with pytest.raises(error):
        m.addGenConstrPWL(x, y, x_range, y_range, cmp, 100, "f")
    assert m.rows == [] and m.added_vars() == [("addVar", 0, 30, C, "x"), ("addVar", 0, 5, C, "y")]


class Misreported(list):
    """A list whose len() disagrees with what iterating it gives."""

    def __len__(self):
        return 3

    def __iter__(self):
        return iter([])


@pytest.mark.parametrize("x_range, y_range, cmp", [
    (Misreported(), [1, 2, 3, 4], CmpType.EQUAL),
    ([10, 20], Misreported(), CmpType.EQUAL),
    ([10, 20], [1, 2, 3], Misreported()),
])
def test_pwl_shape_is_what_iteration_gives(m, xy, x_range, y_range, cmp):
    with pytest.raises(AssertionError, match="分段函数设置异常"):
        m.addGenConstrPWL(*xy, x_range, y_range, cmp, None, "f")
    assert m.rows == []


def test_pwl_tolerates_a_larger_family(m, xy):
    class Model(RecordingModel):
        def addVars(self, *indices, lb=0, ub=1, vtype=C, name=""):
            return super().addVars(indices[0] + 1, lb=lb, ub=ub, vtype=vtype, name=name)

    mm = Model(family=False)
    x, y = mm.addVar(0, 30, C, "x"), mm.addVar(0, 5, C, "y")
    mm.addGenConstrPWL(x, y, [10], [1, 2], CmpType.LESS_EQUAL, 100, "f")
    z = new_vars(mm, 2)
    assert mm.canon_rows()[1] == (x <= 10 * z[0] + 100 * z[1]).canon()


def test_pwl_shape_message(m, xy):
    with pytest.raises(AssertionError, match="分段函数设置异常"):
        m.addGenConstrPWL(*xy, [1, 2], [1, 2], CmpType.EQUAL, 100, "f")


def test_pwl_accepts_equal_breakpoints(m, xy):
    m.addGenConstrPWL(*xy, [10, 10], [1, 2, 3], CmpType.EQUAL, 100, "f")
    assert len(m.rows) == 9


# ------------------------------------------------------------------------------------------------
# SOS


def test_sos1_rows_and_names(m):
    a, b, c = m.addVar(0, 4, C, "a"), m.addVar(0, 1, B, "b"), m.addVar(0, 6, I, "c")
    m.addSOS(SOSType.SOS1, [a, b, c], name="s")
    s1, s4 = new_vars(m, 3)
    assert [s1.VarName, s4.VarName] == ["s_1", "s_4"] and s1.v_type is B
    assert m.canon_rows() == canon(a <= s1 * 4, c <= s4 * 6, s1 + b + s4 <= 1)
    assert m.row_names() == ["s_2", "s_5", "s_6"]


def test_sos1_all_binary_only_sum_row(m):
    vs = [m.addVar(0, 1, B, n) for n in "abc"]
    m.addSOS(SOSType.SOS1, vs, None, "s")
    assert m.canon_rows() == canon(vs[0] + vs[1] + vs[2] <= 1) and m.row_names() == ["s_4"]


def test_sos2_rows_and_names(m):
    a, b, c = (m.addVar(0, ub, C, n) for n, ub in zip("abc", (3, 4, 5)))
    m.addSOS(SOSType.SOS2, [a, b, c], name="s")
    y = new_vars(m, 3)
    assert m.added_vars()[-3] == ("addVars", (2,), 0, 1, B, "s_1")
    assert m.canon_rows() == canon(y[0] + y[1] == 1, a <= y[0] * 3, b <= (y[0] + y[1]) * 4, c <= y[1] * 5)
    assert m.row_names() == ["s_2", "s_3", "s_4", "s_5"]


def test_sos2_two_members(m):
    a, b = m.addVar(0, 3, C, "a"), m.addVar(0, 4, C, "b")
    m.addSOS(SOSType.SOS2, [a, b])
    y = new_vars(m, 2)
    assert m.canon_rows() == canon(y[0] == 1, a <= y[0] * 3, b <= y[0] * 4) and set(m.row_names()) == {""}


def test_sos_orders_members_by_weights(m):
    a, b, c = (m.addVar(0, ub, C, n) for n, ub in zip("abc", (3, 4, 5)))
    m.addSOS(SOSType.SOS2, [a, b, c], [3, 1, 2], "s")
    y = new_vars(m, 3)
    assert m.canon_rows() == canon(y[0] + y[1] == 1, b <= y[0] * 4, c <= (y[0] + y[1]) * 5, a <= y[1] * 3)


def test_sos_members_below_zero_are_held_from_both_sides(m):
    a, b = m.addVar(-4, 3, C, "a"), m.addVar(0, 2, C, "b")
    m.addSOS(SOSType.SOS1, [a, b], name="s")
    t = [v for v in m.vars[2:]]
    assert m.canon_rows() == canon(a <= t[0] * 3, a >= t[0] * -4, b <= t[1] * 2, t[0] + t[1] <= 1)


@pytest.mark.parametrize("type_, members, wts, error", [
    (1, 2, None, ValueError),
    (2, 2, None, ValueError),
    (None, 2, None, ValueError),
    (SOSType.SOS2, 1, None, ValueError),
    (SOSType.SOS2, 0, None, ValueError),
    (SOSType.SOS1, 0, None, ValueError),
    (SOSType.SOS2, 3, [1, 2], ValueError),
    (SOSType.SOS2, 3, [1, float("nan"), 2], ValueError),
])
def test_sos_refusals_add_nothing(m, type_, members, wts, error):
    vs = [m.addVar(0, 3, C, f"v{i}") for i in range(members)]
    with pytest.raises(error):
        m.addSOS(type_, vs, wts, "s")
    assert m.rows == [] and len(m.vars) == members


# ------------------------------------------------------------------------------------------------
# Indicator, product and range


@pytest.fixture
def ind(m):
    return m.addVar(0, 1, B, "b"), m.addVar(0, 10, C, "x")


@pytest.mark.parametrize("binval, switch", [
    (True, lambda b: 1 - b), (1, lambda b: 1 - b), (False, lambda b: b), (0, lambda b: b),
    (pytest.importorskip("numpy").bool_(True), lambda b: 1 - b),
])
def test_indicator_switch_follows_truth_of_binval(m, ind, binval, switch):
    b, x = ind
    m.addGenConstrIndicator(b, binval, x, CmpType.GREATER_EQUAL, 3, 100, "i")
    assert m.canon_rows() == canon(x + 100 * switch(b) >= 3) and m.row_names() == ["i"]


def test_indicator_senses(m, ind):
    b, x = ind
    m.addGenConstrIndicator(b, False, x, CmpType.EQUAL, 3, 100, "e")
    m.addGenConstrIndicator(b, False, x, CmpType.LESS_EQUAL, 3, 100, "l")
    assert m.canon_rows() == canon(x + 100 * b >= 3, x - 100 * b <= 3, x - 100 * b <= 3)
    assert m.row_names() == ["e", "e", "l"]


@pytest.mark.parametrize("sense", [None, 2, 0, "<="])
def test_indicator_refuses_raw_sense(m, ind, sense):
    b, x = ind
    with pytest.raises(ValueError, match="sense"):
        m.addGenConstrIndicator(b, True, x, sense, 3, 100, "i")
    assert m.rows == []


def test_indicator_derives_m_from_bounds(m, ind):
    b, x = ind  # x in [0, 10]
    m.addGenConstrIndicator(b, True, x + 2, CmpType.EQUAL, 5, None, "i")
    # x + 2 >= 5 needs M >= 5 - 2; x + 2 <= 5 needs M >= 12 - 5.
    assert m.canon_rows() == canon(x + 2 + 3 * (1 - b) >= 5, x + 2 - 7 * (1 - b) <= 5)


@pytest.mark.parametrize("factors", [(1, 2), [1, 2], (v for v in (1, 2))])
def test_multiply_accepts_two_factors(m, factors):
    assert m.addGenConstrMultiply(None, factors, "p") is None and m.rows == [] and m.vars == []


@pytest.mark.parametrize("factors", [(), (1,), (1, 2, 3)])
def test_multiply_refuses_other_counts(m, factors):
    with pytest.raises(RuntimeError) as err:
        m.addGenConstrMultiply(None, factors, "p")
    assert err.value.args == ("Only need two variables",)


def test_range(m):
    x = m.addVar(0, 10, C, "x")
    m.addRange(x, 3, 3, "r")
    m.addRange(x, x - 1, 2, "e")
    assert m.canon_rows() == canon(x >= 3, x <= 3, x >= x - 1, x <= 2) and m.row_names() == ["r", "r", "e", "e"]
    with pytest.raises(ValueError, match="min_value is bigger than max_value"):
        m.addRange(x, 5, 3.5, "bad")
    assert len(m.rows) == 4


@pytest.mark.parametrize("bounds", [(float("nan"), 3), (1, float("nan")), (pytest.importorskip("numpy").float32("nan"), 3)])
def test_range_refuses_nan_bounds(m, bounds):
    x = m.addVar(0, 10, C, "x")
    with pytest.raises(ValueError, match="must not be NaN"):
        m.addRange(x, *bounds, "r")
    assert m.rows == []


# ------------------------------------------------------------------------------------------------
# A big-M that no engine can use


NON_FINITE = [float("nan"), float("inf"), -float("inf"), pytest.importorskip("numpy").float32("nan")]
BIG_M_CALLS = {
    "max": lambda m, t, x, b, M: m.addGenConstrMax(t, CmpType.EQUAL, [x], "n", M),
    "min": lambda m, t, x, b, M: m.addGenConstrMin(t, CmpType.GREATER_EQUAL, [x], "n", M),
    "pwl": lambda m, t, x, b, M: m.addGenConstrPWL(x, t, [5], [1, 2], CmpType.EQUAL, M, "n"),
    "indicator": lambda m, t, x, b, M: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, 3, M, "n"),
}


@pytest.mark.parametrize("call", BIG_M_CALLS.values(), ids=BIG_M_CALLS.keys())
@pytest.mark.parametrize("M", NON_FINITE, ids=repr)
def test_non_finite_m_refused_before_anything_is_added(m, call, M):
    t, x, b = m.addVar(0, 9, C, "t"), m.addVar(0, 9, C, "x"), m.addVar(0, 1, B, "b")
    with pytest.raises(ValueError, match="M must be a finite number"):
        call(m, t, x, b, M)
    assert m.rows == [] and len(m.calls) == 3


# ------------------------------------------------------------------------------------------------
# A big-M derived from bounds that are missing or too wide

UNBOUNDED_CALLS = {
    # (call, the bound the message names)
    "max": (lambda m, t, x, b: m.addGenConstrMax(t, CmpType.EQUAL, [x, 3], "n"), "lower bound on variable x"),
    "min": (lambda m, t, x, b: m.addGenConstrMin(t, CmpType.EQUAL, [x, 3], "n"), "upper bound on variable x"),
    "pwl x": (lambda m, t, x, b: m.addGenConstrPWL(x, t, [5], [1, 2], CmpType.EQUAL, None, "n"),
              "upper bound on variable x"),
    "pwl y": (lambda m, t, x, b: m.addGenConstrPWL(t, x, [5], [1, 2], [CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL],
                                                   None, "n"), "upper bound on variable x"),
    "indicator": (lambda m, t, x, b: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 3, None, "n"),
                  "upper bound on variable x"),
    "indicator ge": (lambda m, t, x, b: m.addGenConstrIndicator(b, True, x, CmpType.GREATER_EQUAL, 3, None, "n"),
                     "lower bound on variable x"),
    "sos1": (lambda m, t, x, b: m.addSOS(SOSType.SOS1, [t, x]), "lower bound on variable x"),
    "sos2": (lambda m, t, x, b: m.addSOS(SOSType.SOS2, [t, x, b]), "lower bound on variable x"),
}


@pytest.mark.parametrize("call, named", UNBOUNDED_CALLS.values(), ids=UNBOUNDED_CALLS.keys())
@pytest.mark.parametrize("lb, ub", [(-INFINITY, INFINITY), (-float("inf"), float("inf")), (-10**7, 10**7)])
def test_big_m_without_usable_bounds_is_refused(m, call, named, lb, ub):
    t, x, b = m.addVar(0, 9, C, "t"), m.addVar(lb, ub, C, "x"), m.addVar(0, 1, B, "b")
    wide = lb == -10**7
    with pytest.raises(ValueError, match="variable x tighter bounds" if wide else named):
        call(m, t, x, b)
    assert m.rows == [] and len(m.calls) == 3


def test_big_m_of_a_term_without_readable_bounds_is_refused(m):
    class Opaque:
        def __add__(self, other): return self
        __radd__ = __sub__ = __rsub__ = __add__
        def __ge__(self, other): return "row"
        __le__ = __ge__

    b = m.addVar(0, 1, B, "b")
    with pytest.raises(ValueError, match="needs finite bounds on .*Opaque"):
        m.addGenConstrIndicator(b, False, Opaque(), CmpType.GREATER_EQUAL, 5, None, "i")
    assert m.rows == []


def test_given_m_needs_no_bounds(m):
    t, x, b = m.addVar(0, 9, C, "t"), m.addVar(-INFINITY, INFINITY, C, "x"), m.addVar(0, 1, B, "b")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 3, 10**8, "n")
    m.addGenConstrMax(t, CmpType.EQUAL, [x], "n", 10**8)
    assert len(m.rows) == 1 + 3


# ------------------------------------------------------------------------------------------------
# The bodies call the model's own operations


def test_bodies_use_overridden_operations(m):
    class Model(RecordingModel):
        def addConstr(self, lin_expr, name=""):
            self.calls.append(("own addConstr", name))
            return super().addConstr(lin_expr, name)

    mm = Model()
    t, x = mm.addVar(0, 9, C, "t"), mm.addVar(0, 9, C, "x")
    mm.addGenConstrMax(t, CmpType.LESS_EQUAL, [x], "n", 10)
    mm.addRange(x, 0, 1, "r")
    assert [c for c in mm.calls if c[0] == "own addConstr"] == [("own addConstr", "n_1"), ("own addConstr", "n_2"),
                                                              ("own addConstr", "r"), ("own addConstr", "r")]


def test_max_and_min_run_on_the_contract_directly(m):
    t, x = m.addVar(0, 9, C, "t"), m.addVar(0, 9, C, "x")
    IModel.addGenConstrMax(m, t, CmpType.GREATER_EQUAL, [x], "n")
    assert m.canon_rows() == canon(t >= x)
