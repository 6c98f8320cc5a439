"""General constraints of the CPLEX linear backend on random small models, against brute-force
enumeration. The variables keep the package's default bounds (no finite bound in the engine: a
big-M derived from them would be 10**12); rows keep them in a small box that enumeration walks."""
import itertools
import math
import random

import pytest

pytest.importorskip("docplex.mp.model")
pytest.importorskip("cplex")

import zarn  # noqa: E402
from zarn import INFINITY  # noqa: E402
from zarn.constants import CmpType, ObjType, OptimizationStatus as S, Vtype  # noqa: E402

LE, EQ, GE = CmpType.LESS_EQUAL, CmpType.EQUAL, CmpType.GREATER_EQUAL
CMP = {LE: lambda a, b: a <= b, EQ: lambda a, b: a == b, GE: lambda a, b: a >= b}


def engine(m):
    return m._Model__model._CplexMpSolver__model


class Case:
    """Integer variables boxed by rows (not by their bounds) and 0-1 variables; the constraint under
    test is added by `build`, `holds` says which points satisfy it."""

    def __init__(self, rng, ints, bins=0, box=(-3, 3)):
        self.rng = rng
        self.m = zarn.Model("CPLEX", name="t")
        self.m.setNumThreads(1)
        self.box = box
        self.ints = [self.m.addVar(lb=-INFINITY, ub=INFINITY, vtype=Vtype.INTEGER, name=f"x{i}") for i in range(ints)]
        for v in self.ints:
            self.m.addConstr(v >= box[0])
            self.m.addConstr(v <= box[1])
        self.bins = [self.m.addVar(vtype=Vtype.BINARY, name=f"b{i}") for i in range(bins)]

    def points(self):
        lo, hi = self.box
        ranges = [range(lo, hi + 1)] * len(self.ints) + [range(2)] * len(self.bins)
        return itertools.product(*ranges)

    def check(self, holds):
        """Maximises a random objective over the variables and compares with enumeration."""
        coefs = [self.rng.randint(-5, 5) for _ in self.ints + self.bins]
        best = None
        for p in self.points():
            if holds(p[: len(self.ints)], p[len(self.ints):]):
                value = sum(c * v for c, v in zip(coefs, p))
                best = value if best is None else max(best, value)
        self.m.setObjective(self.m.Sum(c * v for c, v in zip(coefs, self.ints + self.bins)))
        status = self.m.optimize(ObjType.MAXIMIZE)
        if best is None:
            assert status == S.INFEASIBLE
        else:
            assert status == S.OPTIMAL
            assert self.m.ObjVal == pytest.approx(best, abs=1e-6)


SEEDS = range(8)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("is_max", [True, False])
@pytest.mark.parametrize("cmp", [LE, EQ, GE])
def test_max_and_min(seed, is_max, cmp):
    rng = random.Random(seed)
    c = Case(rng, ints=3)
    t, x, y = c.ints
    const = rng.randint(-4, 4)
    f = max if is_max else min
    (c.m.addGenConstrMax if is_max else c.m.addGenConstrMin)(t, cmp, [x, y + 1, const], name="e")
    c.check(lambda v, b: CMP[cmp](v[0], f(v[1], v[2] + 1, const)))


def test_the_max_model_with_default_bounds():
    m = zarn.Model("CPLEX")
    x, y, t = (m.addVar(vtype=Vtype.INTEGER, name=n) for n in "xyt")
    m.addConstr(x <= 4)
    m.addConstr(y <= 9)
    m.addGenConstrMax(t, CmpType.EQUAL, [x, y])
    m.setObjective(3 * t - 2 * x - y)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(18)
    assert "1000000000000" not in engine(m).export_as_lp_string()


@pytest.mark.parametrize("seed", SEEDS)
def test_abs(seed):
    rng = random.Random(seed)
    c = Case(rng, ints=3)
    t, x, y = c.ints
    a, k = rng.choice([1, -1, 2]), rng.randint(-2, 2)
    c.m.addGenConstrAbs(t, a * x - y + k, name="abs")
    c.check(lambda v, b: v[0] == abs(a * v[1] - v[2] + k))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("cmp", [LE, EQ, GE])
@pytest.mark.parametrize("binval", [True, False])
def test_indicator(seed, cmp, binval):
    rng = random.Random(seed)
    c = Case(rng, ints=2, bins=1)
    x, y = c.ints
    (b,) = c.bins
    a, k = rng.randint(-2, 2), rng.randint(-3, 3)
    c.m.addGenConstrIndicator(b, binval, x + a * y, cmp, k, name="ind")
    c.check(lambda v, bb: bb[0] != int(binval) or CMP[cmp](v[0] + a * v[1], k))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("binval", [True, False])
def test_indicator_on_a_row_and_an_integer_switch(seed, binval):
    rng = random.Random(seed)
    c = Case(rng, ints=3)
    x, y, s = c.ints
    c.m.addConstr(s <= 1)
    c.m.addConstr(s >= 0)
    # An integer variable with bounds 0 and 1 switches as a binary one.
    sw = c.m.addVar(lb=0, ub=1, vtype=Vtype.INTEGER, name="sw")
    c.m.addConstr(sw == s)
    k = rng.randint(-3, 3)
    c.m.addIndicator(sw, binval, x - y >= k, name="ind")
    c.check(lambda v, b: v[2] in (0, 1) and (v[2] != int(binval) or v[0] - v[1] >= k))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("order", ["bx", "xb"])
def test_multiply(seed, order):
    rng = random.Random(seed)
    c = Case(rng, ints=2, bins=1)
    z, x = c.ints
    (b,) = c.bins
    c.m.addGenConstrMultiply(z, (b, x) if order == "bx" else (x, b), name="mul")
    c.check(lambda v, bb: v[0] == bb[0] * v[1])


@pytest.mark.parametrize("order", ["bc", "cb"])
@pytest.mark.parametrize("b_fixed, expected", [(None, 0.5), (0, 0.0)])
def test_multiply_by_a_continuous_factor_within_0_and_1(order, b_fixed, expected):
    # A continuous factor in [0, 1] counts as 0-1 by its bounds but cannot switch: the binary one
    # does, in either order.
    m = zarn.Model("CPLEX")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    c = m.addVar(0, 1, Vtype.CONTINUOUS, "c")
    z = m.addVar(0, 1, Vtype.CONTINUOUS, "z")
    m.addGenConstrMultiply(z, [b, c] if order == "bc" else [c, b])
    m.addConstr(c == 0.5)
    if b_fixed is not None:
        m.addConstr(b == b_fixed)
    m.setObjective(z)
    assert m.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and m.ObjVal == pytest.approx(expected)


@pytest.mark.parametrize("seed", SEEDS)
def test_step_function(seed):
    rng = random.Random(seed)
    c = Case(rng, ints=2)
    x, y = c.ints
    n = rng.randint(1, 4)
    xs = sorted(rng.randint(-3, 3) for _ in range(n - 1))
    levels = [rng.randint(-3, 3) for _ in range(n)]
    cmps = [rng.choice([LE, EQ, GE]) for _ in range(n)]
    one = rng.random() < 0.3
    c.m.addGenConstrPWL(x, y, xs, levels, cmps[0] if one else cmps, name="pwl")
    if one:
        cmps = [cmps[0]] * n

    def holds(v, b):
        for i in range(n):
            lower = xs[i - 1] if i > 0 else -math.inf
            upper = xs[i] if i < n - 1 else math.inf
            if lower <= v[0] <= upper and CMP[cmps[i]](v[1], levels[i]):
                return True
        return False

    c.check(holds)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("cmp", [LE, EQ, GE])
def test_k_of_n_rows(seed, cmp):
    rng = random.Random(seed)
    c = Case(rng, ints=3, box=(-2, 2))
    rows, tests = [], []
    for _ in range(rng.randint(1, 3)):
        coefs = [rng.randint(-2, 2) for _ in c.ints]
        k = rng.choice([rng.randint(-3, 3), rng.randint(-6, 6) / 2])
        sense = rng.choice(["<=", ">=", "=="])
        lhs = c.m.Sum(a * v for a, v in zip(coefs, c.ints))
        rows.append({"<=": lhs <= k, ">=": lhs >= k, "==": lhs == k}[sense])
        tests.append((coefs, k, sense))
    ok_num = rng.randint(0, len(rows))
    c.m.addConstrOr(rows, ok_num=ok_num, cmp_type=cmp, name="or")

    def count(v):
        n = 0
        for coefs, k, sense in tests:
            s = sum(a * x for a, x in zip(coefs, v))
            n += {"<=": s <= k, ">=": s >= k, "==": s == k}[sense]
        return n

    c.check(lambda v, b: CMP[cmp](count(v), ok_num))


@pytest.mark.parametrize("cmp", [LE, EQ])
def test_k_of_n_rows_refuses_what_it_cannot_enforce(cmp):
    m = zarn.Model("CPLEX")
    x = m.addVar(ub=10, name="x")  # continuous: "x >= 8 fails" is x < 8, which no row states
    n = m.addVar(ub=10, vtype=Vtype.INTEGER, name="n")
    for rows in ([x >= 8, n >= 2], [n + 0.5 * n >= 2]):
        with pytest.raises(ValueError, match="integer variables with integer coefficients"):
            m.addConstrOr(rows, ok_num=1, cmp_type=cmp)
    assert (m.numVars(), m.numConstraints()) == (2, 0)
    # "At least" needs only the rows that count: any row goes.
    m.addConstrOr([x >= 8, n >= 2], ok_num=2, cmp_type=GE)
    m.setObjective(x + n)
    assert m.optimize(ObjType.MINIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(10)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("op", ["addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"])
def test_logic(seed, op):
    rng = random.Random(seed)
    c = Case(rng, ints=0, bins=3 if op == "addGenConstrXOr" else rng.randint(2, 4))
    r, *ops = c.bins
    getattr(c.m, op)(r, ops, name="l")
    f = {"addGenConstrAnd": all, "addGenConstrOr": any, "addGenConstrXOr": lambda bs: bs[0] ^ bs[1]}[op]
    c.check(lambda v, b: b[0] == int(f(b[1:])))


@pytest.mark.parametrize(
    "op",
    [
        lambda m, x, y, b: m.addGenConstrMax(x, EQ, [y, 3]),
        lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, LE, 2),
        lambda m, x, y, b: m.addGenConstrMultiply(x, (b, y)),
        lambda m, x, y, b: m.addGenConstrPWL(y, x, [1, 2], [0, 5, 9], EQ),
        lambda m, x, y, b: m.addConstrOr([x <= 2, y >= 3], ok_num=1, cmp_type=GE),
        lambda m, x, y, b: m.addGenConstrAbs(x, y - 5),
    ],
)
def test_no_row_carries_the_package_infinity(op):
    m = zarn.Model("CPLEX")
    x, y = (m.addVar(lb=-INFINITY, vtype=Vtype.INTEGER, name=n) for n in "xy")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    op(m, x, y, b)
    text = engine(m).export_as_lp_string()
    assert "1000000000000" not in text and "e+12" not in text and "1e+20" not in text.split("Bounds")[0]
