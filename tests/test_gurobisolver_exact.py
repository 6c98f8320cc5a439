"""General constraints of the Gurobi backend against brute-force enumeration: small random integer
models, each solved by the engine and by trying every point of its box. The variables keep the
default bounds and are boxed by rows, or get the box as their bounds: a constraint must be exact
either way (the engine's own constructs, never a big-M row taken from a bound of 10**12)."""
import itertools
import random

import pytest

gp = pytest.importorskip("gurobipy")

from zarn import CmpType, Model, ObjType, OptimizationStatus as S, SOSType, Vtype  # noqa: E402

I, B = Vtype.INTEGER, Vtype.BINARY
CMPS = [CmpType.LESS_EQUAL, CmpType.EQUAL, CmpType.GREATER_EQUAL]
HOLDS = {CmpType.LESS_EQUAL: lambda a, b: a <= b, CmpType.EQUAL: lambda a, b: a == b,
         CmpType.GREATER_EQUAL: lambda a, b: a >= b}


class Case:
    """Integer variables, each with a small box, boxed by rows or by its bounds."""

    def __init__(self, rnd, boxes, by_rows):
        self.m = Model("GUROBI")
        self.boxes = boxes
        self.vars = []
        for i, (lo, hi) in enumerate(boxes):
            if (lo, hi) == (0, 1):  # a switch: a 0-1 variable
                v = self.m.addVar(lb=0, ub=1, vtype=B, name=f"v{i}")
            elif by_rows and lo >= 0:
                v = self.m.addVar(vtype=I, name=f"v{i}")  # default bounds: 0 and INFINITY
                self.m.addConstr(v <= hi)
                self.m.addConstr(v >= lo)
            elif by_rows:
                v = self.m.addVar(lb=-10**12, vtype=I, name=f"v{i}")
                self.m.addConstr(v <= hi)
                self.m.addConstr(v >= lo)
            else:
                v = self.m.addVar(lb=lo, ub=hi, vtype=I, name=f"v{i}")
            self.vars.append(v)
        self.weights = [rnd.randint(-4, 4) for _ in boxes]

    def solve_and_compare(self, holds):
        m = self.m
        m.setObjective(sum(w * v for w, v in zip(self.weights, self.vars)))
        status = m.optimize(ObjType.MAXIMIZE)
        best = None
        for point in itertools.product(*(range(lo, hi + 1) for lo, hi in self.boxes)):
            if holds(point):
                value = sum(w * p for w, p in zip(self.weights, point))
                best = value if best is None else max(best, value)
        if best is None:
            assert status is S.INFEASIBLE
        else:
            assert status is S.OPTIMAL and round(m.ObjVal, 6) == best
            # the solution the engine reports satisfies the constraint itself
            assert holds(tuple(round(v.X) for v in self.vars))


SEEDS = range(30)


def box(rnd, lo=-3, width=4):
    a = rnd.randint(lo, 3)
    return a, a + rnd.randint(0, width)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("op", ["addGenConstrMax", "addGenConstrMin"])
def test_max_and_min(seed, op):
    rnd = random.Random(seed)
    c = Case(rnd, [box(rnd) for _ in range(3)] + [(-8, 10)], by_rows=seed % 2 == 0)
    a, b, d, t = c.vars
    cmp = rnd.choice(CMPS)
    kind = seed % 3
    elems = [a, b] if kind == 0 else [a, b + d - 1] if kind == 1 else [a, b, rnd.randint(-2, 3)]
    getattr(c.m, op)(t, cmp, elems, "e")
    pick = max if op == "addGenConstrMax" else min

    def value(e, p):
        return e if isinstance(e, int) else {id(a): p[0], id(b): p[1]}.get(id(e), p[1] + p[2] - 1)

    c.solve_and_compare(lambda p: HOLDS[cmp](p[3], pick(value(e, p) for e in elems)))


def test_the_reported_model_of_maximum_with_default_bounds():
    m = Model("GUROBI")
    x, y, t = (m.addVar(vtype=I, name=n) for n in "xyt")
    m.addConstr(x <= 4)
    m.addConstr(y <= 9)
    m.addGenConstrMax(t, CmpType.EQUAL, [x, y])
    m.setObjective(3 * t - 2 * x - y)
    assert m.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and m.ObjVal == 18


@pytest.mark.parametrize("seed", SEEDS)
def test_step_function(seed):
    rnd = random.Random(seed)
    c = Case(rnd, [(-4, 6), (-5, 8)], by_rows=seed % 2 == 0)
    x, y = c.vars
    n = rnd.randint(1, 4)
    xs = sorted(rnd.randint(-3, 5) for _ in range(n - 1))
    ys = [rnd.randint(-4, 7) for _ in range(n)]
    cmps = [rnd.choice(CMPS) for _ in range(n)] if seed % 3 else rnd.choice(CMPS)
    c.m.addGenConstrPWL(x, y, xs, ys, cmps, None, "s")
    per = cmps if isinstance(cmps, list) else [cmps] * n

    def holds(p):
        for i in range(n):
            lower = xs[i - 1] if i > 0 else -99
            upper = xs[i] if i < n - 1 else 99
            if lower <= p[0] <= upper and HOLDS[per[i]](p[1], ys[i]):
                return True
        return False

    c.solve_and_compare(holds)


@pytest.mark.parametrize("seed", SEEDS)
def test_abs(seed):
    rnd = random.Random(seed)
    c = Case(rnd, [box(rnd), box(rnd), (-2, 9)], by_rows=seed % 2 == 0)
    a, b, r = c.vars
    if seed % 2:
        c.m.addGenConstrAbs(r, a, None, "a")
        c.solve_and_compare(lambda p: p[2] == abs(p[0]))
    else:
        c.m.addGenConstrAbs(r, a - 2 * b + 1, None, "a")
        c.solve_and_compare(lambda p: p[2] == abs(p[0] - 2 * p[1] + 1))


@pytest.mark.parametrize("seed", SEEDS)
def test_indicators(seed):
    rnd = random.Random(seed)
    c = Case(rnd, [(0, 1), box(rnd), box(rnd)], by_rows=seed % 2 == 0)
    z, a, b = c.vars
    on = bool(seed % 2)
    rhs = rnd.randint(-2, 3)
    cmp = rnd.choice(CMPS)
    if seed % 3:
        c.m.addGenConstrIndicator(z, on, a + b, cmp, rhs, name="i")
    else:
        row = {CmpType.LESS_EQUAL: a + b <= rhs, CmpType.EQUAL: a + b == rhs, CmpType.GREATER_EQUAL: a + b >= rhs}
        c.m.addIndicator(z, on, row[cmp], "i")
    c.solve_and_compare(lambda p: p[0] != int(on) or HOLDS[cmp](p[1] + p[2], rhs))


@pytest.mark.parametrize("seed", SEEDS)
def test_product(seed):
    rnd = random.Random(seed)
    c = Case(rnd, [(0, 1), box(rnd, -4, 6), (-12, 12)], by_rows=seed % 2 == 0)
    bv, y, z = c.vars
    with pytest.warns(UserWarning):
        c.m.addGenConstrMultiply(z, [bv, y] if seed % 2 else [y, bv], "p")
    c.solve_and_compare(lambda p: p[2] == p[0] * p[1])


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("cmp", CMPS)
def test_k_of_n_rows(seed, cmp):
    rnd = random.Random(seed)
    c = Case(rnd, [box(rnd) for _ in range(3)], by_rows=seed % 2 == 0)
    v = c.vars
    rows, checks = [], []
    for _ in range(rnd.randint(1, 4)):
        i, j = rnd.sample(range(3), 2)
        k, rhs = rnd.choice([-2, -1, 1, 2]), rnd.randint(-3, 3)
        kind = rnd.choice("<>=r")
        if kind == "<":
            rows.append(v[i] + k * v[j] <= rhs)
            checks.append(lambda p, i=i, j=j, k=k, rhs=rhs: p[i] + k * p[j] <= rhs)
        elif kind == ">":
            rows.append(v[i] + k * v[j] >= rhs)
            checks.append(lambda p, i=i, j=j, k=k, rhs=rhs: p[i] + k * p[j] >= rhs)
        elif kind == "=":
            rows.append(v[i] + k * v[j] == rhs)
            checks.append(lambda p, i=i, j=j, k=k, rhs=rhs: p[i] + k * p[j] == rhs)
        else:
            rows.append(v[i] + k * v[j] == [rhs - 1, rhs + 1])
            checks.append(lambda p, i=i, j=j, k=k, rhs=rhs: rhs - 1 <= p[i] + k * p[j] <= rhs + 1)
    ok = rnd.randint(0, len(rows))
    c.m.addConstrOr(rows, ok, cmp)
    c.solve_and_compare(lambda p: HOLDS[cmp](sum(f(p) for f in checks), ok))


@pytest.mark.parametrize("seed", SEEDS)
def test_logic(seed):
    rnd = random.Random(seed)
    c = Case(rnd, [(0, 1)] * 4, by_rows=False)
    r, a, b, d = c.vars
    op, rule = rnd.choice([("addGenConstrAnd", lambda bits: all(bits)), ("addGenConstrOr", lambda bits: any(bits)),
                           ("addGenConstrXOr", lambda bits: bits[0] != bits[1])])
    ops = [a, b] if op == "addGenConstrXOr" else [a, b, d]
    getattr(c.m, op)(r, ops, "g")
    c.solve_and_compare(lambda p: p[0] == int(rule(p[1:len(ops) + 1])))


@pytest.mark.parametrize("seed", SEEDS)
def test_sos(seed):
    rnd = random.Random(seed)
    c = Case(rnd, [(0, rnd.randint(1, 3)) for _ in range(4)], by_rows=seed % 2 == 0)
    kind = SOSType.SOS1 if seed % 2 else SOSType.SOS2
    wts = rnd.sample(range(1, 9), 4)
    c.m.addSOS(kind, c.vars, wts)
    order = sorted(range(4), key=lambda i: wts[i])

    def holds(p):
        nonzero = [k for k, i in enumerate(order) if p[i] != 0]
        if kind is SOSType.SOS1:
            return len(nonzero) <= 1
        return len(nonzero) <= 1 or (len(nonzero) == 2 and nonzero[1] == nonzero[0] + 1)

    c.solve_and_compare(holds)
