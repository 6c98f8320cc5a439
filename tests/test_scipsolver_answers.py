"""Answers of the SCIP backend checked against brute-force enumeration: small random integer models
whose general constraints are solved through Model("SCIP_ORI") and by trying every point.

Each variable has a small true range held by rows; its declared bounds are either that range
("bounded": big-M constants come from the bounds) or absent ("free": no bound gives a big-M, and
the backend must use SCIP's own constraints instead). The answer must be the same either way."""
import itertools
import random

import pytest

pytest.importorskip("pyscipopt")

from zarn import INFINITY, CmpType, Model, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402

OPT, INF = OptimizationStatus.OPTIMAL, OptimizationStatus.INFEASIBLE
SEEDS = range(6)
CMPS = [CmpType.EQUAL, CmpType.LESS_EQUAL, CmpType.GREATER_EQUAL]


def holds(a, cmp, b):
    return {CmpType.EQUAL: a == b, CmpType.LESS_EQUAL: a <= b, CmpType.GREATER_EQUAL: a >= b}[cmp]


class Case:
    """Integer variables over true ranges; `check(point)` is the general constraint's meaning."""

    def __init__(self, declared, seed):
        self.m = Model("SCIP_ORI")
        self.declared = declared
        self.rnd = random.Random(seed)
        self.vars, self.ranges = [], []

    def var(self, lo, hi, binary=False):
        if binary:
            v = self.m.addVar(0, 1, Vtype.BINARY, f"b{len(self.vars)}")
        elif self.declared == "bounded":
            v = self.m.addVar(lo, hi, Vtype.INTEGER, f"v{len(self.vars)}")
        else:
            v = self.m.addVar(-INFINITY, INFINITY, Vtype.INTEGER, f"v{len(self.vars)}")
            self.m.addConstr(v >= lo, "lo")
            self.m.addConstr(v <= hi, "hi")
        self.vars.append(v)
        self.ranges.append(range(0, 2) if binary else range(lo, hi + 1))
        return v

    def solve_and_compare(self, check):
        """A random objective maximised and minimised: the optima are those of the points that
        `check` accepts (or the model is infeasible when there is none)."""
        weights = [self.rnd.randint(-3, 3) for _ in self.vars]
        self.m.setObjective(sum(w * v for w, v in zip(weights, self.vars)))
        values = [sum(w * p for w, p in zip(weights, point)) for point in itertools.product(*self.ranges) if check(point)]
        for sense, best in ((ObjType.MAXIMIZE, max), (ObjType.MINIMIZE, min)):
            status = self.m.optimize(sense)
            if not values:
                assert status is INF
            else:
                assert status is OPT, status
                assert self.m.ObjVal == pytest.approx(best(values), abs=1e-6)


@pytest.fixture(params=["bounded", "free"])
def declared(request):
    return request.param


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("kind", ["max", "min"])
@pytest.mark.parametrize("cmp", CMPS)
def test_max_and_min(declared, seed, kind, cmp):
    c = Case(declared, seed)
    t = c.var(-5, 5)
    xs = [c.var(-4, 4) for _ in range(2)]
    const = c.rnd.randint(-3, 3)
    (c.m.addGenConstrMax if kind == "max" else c.m.addGenConstrMin)(t, cmp, xs + [const], "g")
    f = max if kind == "max" else min
    c.solve_and_compare(lambda p: holds(p[0], cmp, f(p[1], p[2], const)))


def test_max_from_the_report(declared):
    """t = max(x, y) over integer x <= 4, y <= 9: maximising 3t - 2x - y gives 18 (x = 0, y = 9)."""
    c = Case(declared, 0)
    x, y, t = (c.m.addVar(0, INFINITY, Vtype.INTEGER, n) for n in "xyt")
    c.m.addConstr(x <= 4, "a")
    c.m.addConstr(y <= 9, "b")
    c.m.addGenConstrMax(t, CmpType.EQUAL, [x, y])
    c.m.setObjective(3 * t - 2 * x - y)
    assert c.m.optimize(ObjType.MAXIMIZE) is OPT and c.m.ObjVal == pytest.approx(18)


@pytest.mark.parametrize("seed", SEEDS)
def test_abs(declared, seed):
    c = Case(declared, seed)
    r, x = c.var(-6, 6), c.var(-5, 5)
    c.m.addGenConstrAbs(r, x, name="a")
    c.solve_and_compare(lambda p: p[0] == abs(p[1]))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("sense", CMPS)
@pytest.mark.parametrize("binval", [True, False])
def test_indicator(declared, seed, sense, binval):
    c = Case(declared, seed)
    b, x, y = c.var(0, 1, binary=True), c.var(-4, 4), c.var(-4, 4)
    k = c.rnd.randint(-3, 3)
    c.m.addGenConstrIndicator(b, binval, x + y, sense, k, name="i")
    c.solve_and_compare(lambda p: p[0] != binval or holds(p[1] + p[2], sense, k))


def test_indicator_row_from_the_report():
    """b = 1 enforces x <= 2; the row x <= 50 is a row, not a bound: the optimum is 2, not 50."""
    m = Model("SCIP_ORI")
    x, b = m.addVar(name="x"), m.addVar(vtype=Vtype.BINARY, name="b")
    m.addIndicator(b, True, x <= 2, "ind")
    m.addConstr(b >= 1, "on")
    m.addConstr(x <= 50, "r")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OPT and m.ObjVal == pytest.approx(2)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("row", ["le", "ge", "eq"])
def test_indicator_of_a_row_against_brute_force(declared, seed, row):
    c = Case(declared, seed)
    b, x, y = c.var(0, 1, binary=True), c.var(-4, 4), c.var(-4, 4)
    k = c.rnd.randint(-3, 3)
    expr = x - 2 * y
    c.m.addIndicator(b, False, {"le": expr <= k, "ge": expr >= k, "eq": expr == k}[row], "i")
    sense = {"le": CmpType.LESS_EQUAL, "ge": CmpType.GREATER_EQUAL, "eq": CmpType.EQUAL}[row]
    c.solve_and_compare(lambda p: p[0] != 0 or holds(p[1] - 2 * p[2], sense, k))


# Rows of one side go to the engine as written; these forms move constants and sides around.
ROW_FORMS = {
    "constant on the left": (lambda e, k: e + 1 <= k, lambda v, k: v + 1 <= k),
    "constant subtracted": (lambda e, k: e - 2 >= k, lambda v, k: v - 2 >= k),
    "number on the left": (lambda e, k: k >= e, lambda v, k: k >= v),
    "number on the left, reversed": (lambda e, k: k <= e + 3, lambda v, k: k <= v + 3),
    "real side": (lambda e, k: e <= k + 0.5, lambda v, k: v <= k + 0.5),
}


@pytest.mark.parametrize("seed", SEEDS[:3])
@pytest.mark.parametrize("form", ROW_FORMS.values(), ids=ROW_FORMS.keys())
def test_indicator_of_rows_written_in_other_forms(declared, seed, form):
    make, holds_row = form
    c = Case(declared, seed)
    b, x, y = c.var(0, 1, binary=True), c.var(-4, 4), c.var(-4, 4)
    k = c.rnd.randint(-3, 3)
    c.m.addIndicator(b, True, make(x - 2 * y, k), "i")
    c.solve_and_compare(lambda p: p[0] != 1 or holds_row(p[1] - 2 * p[2], k))


@pytest.mark.parametrize("seed", SEEDS)
def test_product_with_a_binary(declared, seed):
    c = Case(declared, seed)
    z, b, y = c.var(-6, 6), c.var(0, 1, binary=True), c.var(-5, 5)
    c.m.addGenConstrMultiply(z, (y, b), "p")
    c.solve_and_compare(lambda p: p[0] == p[1] * p[2])


def test_product_with_an_unbounded_factor_is_exact():
    m = Model("SCIP_ORI")
    y = m.addVar(lb=-INFINITY, ub=5, name="y")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    z = m.addVar(lb=-INFINITY, name="z")
    m.addGenConstrMultiply(z, (y, b), "p")
    m.addConstr(y >= -7, "floor")
    m.setObjective(z - 2 * y)
    assert m.optimize(ObjType.MAXIMIZE) is OPT
    assert m.ObjVal == pytest.approx(14)  # b = 0, y = -7
    assert m.X(z) == pytest.approx(m.X(b) * m.X(y))


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("cmp", CMPS)
def test_piecewise_steps(declared, seed, cmp):
    c = Case(declared, seed)
    x, y = c.var(0, 8), c.var(-6, 6)
    xs = sorted(c.rnd.sample(range(1, 8), 2))
    levels = [c.rnd.randint(-4, 4) for _ in range(3)]
    c.m.addGenConstrPWL(x, y, xs, levels, cmp, name="pwl")
    bounds = [(-INFINITY, xs[0]), (xs[0], xs[1]), (xs[1], INFINITY)]

    def check(p):
        return any(lo <= p[0] <= hi and holds(p[1], cmp, lv) for (lo, hi), lv in zip(bounds, levels))

    c.solve_and_compare(check)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("sos", [SOSType.SOS1, SOSType.SOS2])
def test_sos(declared, seed, sos):
    c = Case(declared, seed)
    xs = [c.var(-2, 3) for _ in range(4)]
    weights = c.rnd.sample(range(10), 4)
    c.m.addSOS(sos, xs, weights)
    order = sorted(range(4), key=lambda i: weights[i])

    def check(p):
        nonzero = [k for k, i in enumerate(order) if p[i] != 0]
        if sos is SOSType.SOS1:
            return len(nonzero) <= 1
        return len(nonzero) <= 1 or (len(nonzero) == 2 and nonzero[1] == nonzero[0] + 1)

    c.solve_and_compare(check)


@pytest.mark.parametrize("seed", SEEDS)
def test_no_overlap(declared, seed):
    c = Case(declared, seed)
    starts = [c.var(0, 6) for _ in range(3)]
    sizes = [c.rnd.randint(1, 3) for _ in range(3)]
    ends = [c.var(0, 9) for _ in range(3)]
    ivs = [c.m.newIntervalVar(s, d, e, "iv") for s, d, e in zip(starts, sizes, ends)]
    c.m._Model__model.addNoOverlap(ivs, None, "no")  # M from the bounds, or none to be had

    def check(p):
        s, e = p[:3], p[3:]
        if any(e[i] != s[i] + sizes[i] for i in range(3)):
            return False
        return all(s[i] >= e[j] or s[j] >= e[i] for i in range(3) for j in range(i + 1, 3))

    c.solve_and_compare(check)


# ------------------------------------------------------------------------------------------------
# k of n rows


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("cmp", CMPS)
def test_constr_or_counts_exactly(declared, seed, cmp):
    c = Case(declared, seed)
    x, y = c.var(-3, 3), c.var(-3, 3)
    rows, meaning = [], []
    for _ in range(3):
        a, b, k = c.rnd.randint(-2, 2), c.rnd.randint(-2, 2), c.rnd.randint(-3, 3)
        kind = c.rnd.choice(["le", "ge", "eq"])
        rows.append({"le": a * x + b * y <= k, "ge": a * x + b * y >= k, "eq": a * x + b * y == k}[kind])
        meaning.append(lambda p, a=a, b=b, k=k, kind=kind: {"le": a * p[0] + b * p[1] <= k,
                                                             "ge": a * p[0] + b * p[1] >= k,
                                                             "eq": a * p[0] + b * p[1] == k}[kind])
    ok = c.rnd.randint(0, 3)
    c.m._Model__model.addConstrOr(rows, ok, cmp)
    c.solve_and_compare(lambda p: holds(sum(f(p) for f in meaning), cmp, ok))


def test_constr_or_of_continuous_rows():
    """At least k rows over continuous variables; an exact count of them is refused with the reason."""
    m = Model("SCIP_ORI")
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    b = m._Model__model
    b.addConstrOr([x <= 1, x >= 4.5, x == 3], 2, CmpType.GREATER_EQUAL)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is INF  # no point meets two of them
    m2 = Model("SCIP_ORI")
    y = m2.addVar(0, 10, Vtype.CONTINUOUS, "y")
    m2._Model__model.addConstrOr([y <= 1, y >= 4.5], 1, CmpType.GREATER_EQUAL)
    m2.setObjective(y)
    assert m2.optimize(ObjType.MINIMIZE) is OPT and m2.ObjVal == pytest.approx(0)
    before = m2.numVars(), m2.numConstraints()
    for cmp in (CmpType.EQUAL, CmpType.LESS_EQUAL):
        with pytest.raises(ValueError, match="integer variables with integer coefficients"):
            m2._Model__model.addConstrOr([y <= 1, y >= 4.5], 1, cmp)
    assert (m2.numVars(), m2.numConstraints()) == before


@pytest.mark.parametrize("ok, status", [(0, OPT), (1, INF)])
def test_constr_or_of_no_rows(ok, status):
    m = Model("SCIP_ORI")
    x = m.addVar(0, 3, Vtype.INTEGER, "x")
    m._Model__model.addConstrOr([], ok, CmpType.GREATER_EQUAL)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is status


# ------------------------------------------------------------------------------------------------
# Presolving's answer is checked against the model as stated


def test_an_infeasible_program_is_not_reported_optimal():
    m = Model("SCIP_ORI")
    xs = [m.addVar(-3, 3, Vtype.INTEGER, f"x{i}") for i in range(3)]
    a = [[0, -3, -1], [-1, -4, -3], [3, 1, 2]]
    rows = [sum(c * v for c, v in zip(r, xs)) for r in a]
    m.addConstr(rows[0] <= 2, "r0")
    m.addConstr(rows[1] >= 4, "r1")
    m.addConstr(rows[2] >= 3, "r2")
    m.setObjective(3 * xs[0] - 2 * xs[1] - 4 * xs[2])
    feasible = [p for p in itertools.product(range(-3, 4), repeat=3)
                if -3 * p[1] - p[2] <= 2 and -p[0] - 4 * p[1] - 3 * p[2] >= 4 and 3 * p[0] + p[1] + 2 * p[2] >= 3]
    assert feasible == []
    assert m.optimize() is INF
    # the next solve of a changed model uses presolving again
    m.addConstr(xs[0] >= 5, "more")
    assert m.optimize() is INF
    assert m._Model__model._ScipSolver__model.getParam("presolving/maxrounds") != 0


@pytest.mark.parametrize("kind", ["indicator", "abs", "max"])
def test_big_m_after_a_solve_comes_from_the_stated_bounds(kind):
    # The first solve's presolving fixes y at its optimum; a big-M for a constraint added after it
    # must still cover y's stated range.
    m = Model("SCIP_ORI")
    y = m.addVar(0, 6, Vtype.INTEGER, "y")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.setObjective(y)
    assert m.optimize(ObjType.MINIMIZE) is OPT and m.ObjVal == pytest.approx(0)
    if kind == "indicator":
        m.addGenConstrIndicator(b, True, y, CmpType.LESS_EQUAL, -1)  # b = 1 cannot hold
    elif kind == "abs":
        m.addGenConstrAbs(y, -1 * y)  # holds for every y
    else:
        m.addGenConstrMax(y, CmpType.EQUAL, [b, 6 - y])  # y == max(b, 6 - y): y = 3
    assert m.optimize(ObjType.MAXIMIZE) is OPT
    assert m.ObjVal == pytest.approx(3 if kind == "max" else 6)
