"""CP Optimizer backend: the general constraints, SOS sets and counts of constraints hold exactly as stated,
checked against brute-force enumeration of small models (the extremes of a linear objective over the
feasible points), and whatever the variables' bounds."""
import itertools

import pytest

from cpo_support import cpo_env, solver  # noqa: F401  (fixtures)
from zarn.constants import CmpType, ObjType, OptimizationStatus as S, SOSType, Vtype

EQ, GE, LE = CmpType.EQUAL, CmpType.GREATER_EQUAL, CmpType.LESS_EQUAL
CMP = {EQ: lambda a, b: a == b, GE: lambda a, b: a >= b, LE: lambda a, b: a <= b}

# The model's variables: (lb, ub) each; a construct is stated on them by `build(solver, vars)` and by
# `holds(values)` for enumeration.
DOMAINS = {"b": (0, 1), "c": (0, 1), "d": (0, 1), "x": (-2, 3), "y": (0, 4)}


def maybe_cmp(senses, i):
    return senses[i] if isinstance(senses, list) else senses


def pwl_holds(x, y, xs, ys, senses):
    # x in the i-th interval (ends shared with the neighbours) gives y (cmp) the i-th level
    n = len(ys)
    for i in range(n):
        inside = (i == 0 or x >= xs[i - 1]) and (i == n - 1 or x <= xs[i])
        if inside and CMP[maybe_cmp(senses, i)](y, ys[i]):
            return True
    return False


def sos2_holds(vals):
    nz = [i for i, v in enumerate(vals) if v != 0]
    return len(nz) <= 1 or (len(nz) == 2 and nz[1] == nz[0] + 1)


CASES = [
    ("indicator on, >=", lambda s, v: s.addGenConstrIndicator(v["b"], True, v["x"] + v["y"], GE, 4, None, "i"),
     lambda b, c, d, x, y: b == 0 or x + y >= 4),
    ("indicator off, <=", lambda s, v: s.addGenConstrIndicator(v["b"], 0, v["x"] - v["y"], LE, -2, None, "i"),
     lambda b, c, d, x, y: b == 1 or x - y <= -2),
    ("indicator ==", lambda s, v: s.addGenConstrIndicator(v["b"], 1, v["x"], EQ, 2, 5, "i"),
     lambda b, c, d, x, y: b == 0 or x == 2),
    ("indicator on a constraint", lambda s, v: s.addIndicator(v["c"], False, v["y"] >= 3, "i"),
     lambda b, c, d, x, y: c == 1 or y >= 3),
    ("and", lambda s, v: s.addGenConstrAnd(v["b"], [v["c"], v["d"]], "a"),
     lambda b, c, d, x, y: b == (c and d)),
    ("or", lambda s, v: s.addGenConstrOr(v["b"], [v["c"], v["d"]], "o"),
     lambda b, c, d, x, y: b == (c or d)),
    ("xor", lambda s, v: s.addGenConstrXOr(v["b"], [v["c"], v["d"]], "x"),
     lambda b, c, d, x, y: b == (c != d)),
    ("abs", lambda s, v: s.addGenConstrAbs(v["y"], v["x"], None, "a"),
     lambda b, c, d, x, y: y == abs(x)),
    ("product with a 0-1 factor", lambda s, v: s.addGenConstrMultiply(v["x"], (v["y"], v["b"]), "p"),
     lambda b, c, d, x, y: x == y * b),
    ("range", lambda s, v: s.addRange(v["x"] + v["y"], 1, 3, "r"),
     lambda b, c, d, x, y: 1 <= x + y <= 3),
    ("sos1", lambda s, v: s.addSOS(SOSType.SOS1, [v["x"], v["y"], v["b"]]),
     lambda b, c, d, x, y: sum(t != 0 for t in (x, y, b)) <= 1),
    ("sos2 by weights", lambda s, v: s.addSOS(SOSType.SOS2, [v["x"], v["y"], v["b"], v["c"]], [3, 1, 2, 4]),
     lambda b, c, d, x, y: sos2_holds([y, b, x, c])),
    ("pwl ==", lambda s, v: s.addGenConstrPWL(v["x"], v["y"], [0, 2], [1, 3, 0], EQ, None, "p"),
     lambda b, c, d, x, y: pwl_holds(x, y, [0, 2], [1, 3, 0], EQ)),
    ("pwl per interval", lambda s, v: s.addGenConstrPWL(v["x"], v["y"], [1], [2, 3], [LE, GE], None, "p"),
     lambda b, c, d, x, y: pwl_holds(x, y, [1], [2, 3], [LE, GE])),
]
for cmp in (EQ, GE, LE):
    CASES.append((f"max {cmp.name}", lambda s, v, cmp=cmp: s.addGenConstrMax(v["y"], cmp, [v["x"], 1], "m"),
                  lambda b, c, d, x, y, cmp=cmp: CMP[cmp](y, max(x, 1))))
    CASES.append((f"min {cmp.name}", lambda s, v, cmp=cmp: s.addGenConstrMin(v["x"], cmp, [v["y"], 1, v["b"]]),
                  lambda b, c, d, x, y, cmp=cmp: CMP[cmp](x, min(y, 1, b))))
    for k in range(4):
        # the count of constraints that hold, compared with k exactly
        CASES.append((f"or-count {cmp.name} {k}",
                      lambda s, v, cmp=cmp, k=k: s.addConstrOr([v["x"] >= 1, v["y"] <= 1, v["x"] + v["y"] == 3], k, cmp),
                      lambda b, c, d, x, y, cmp=cmp, k=k: CMP[cmp]((x >= 1) + (y <= 1) + (x + y == 3), k)))

OBJECTIVES = [(1, 1, 1, 1, 1), (3, -2, 1, 2, -1), (-1, 4, -3, -2, 1)]


@pytest.mark.parametrize("build, holds", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_constructs_against_enumeration(solver, build, holds):
    names = list(DOMAINS)
    v = {n: solver.addVar(*DOMAINS[n], name=n) for n in names}
    build(solver, v)
    points = [p for p in itertools.product(*(range(lo, hi + 1) for lo, hi in DOMAINS.values())) if holds(*p)]
    for weights in OBJECTIVES:
        expected = {sense: f([sum(w * t for w, t in zip(weights, p)) for p in points])
                    for sense, f in ((ObjType.MINIMIZE, min), (ObjType.MAXIMIZE, max))}
        solver.setObjective(sum(w * v[n] for w, n in zip(weights, names)))
        for sense, value in expected.items():
            assert solver.optimize(sense) == S.OPTIMAL and solver.ObjVal == value, (weights, sense)
            assert holds(*(v[n].X for n in names))


@pytest.mark.parametrize(
    "build, sense, expected",
    [
        # bounds far beyond what a big-M row can carry change nothing
        (lambda s, x, b: s.addConstrOr([2 * x <= 5, x >= 10], 1, GE), ObjType.MAXIMIZE, 6 * 10**11),
        (lambda s, x, b: s.addGenConstrIndicator(b, 1, x, LE, 7, None, "i"), ObjType.MAXIMIZE, 6 * 10**11),
        (lambda s, x, b: s.addGenConstrMax(x, LE, [-x, b], "m"), ObjType.MINIMIZE, -6 * 10**11),
        (lambda s, x, b: s.addGenConstrPWL(x, b, [5 * 10**11], [1, 0], EQ, None, "p"), ObjType.MAXIMIZE,
         6 * 10**11),
        (lambda s, x, b: s.addSOS(SOSType.SOS1, [x, b]), ObjType.MAXIMIZE, 6 * 10**11),
    ],
)
def test_wide_bounds_need_no_big_m(solver, build, sense, expected):
    x = solver.addVar(-6 * 10**11, 6 * 10**11, name="x")
    b = solver.addVar(vtype=Vtype.BINARY, name="b")
    build(solver, x, b)
    solver.setObjective(x)
    assert solver.optimize(sense) == S.OPTIMAL and x.X == expected


def test_a_switch_must_be_binary(solver):
    # a switch over 0..3 would make the model infeasible, or enforce something else
    s, y = solver.addVar(0, 3, name="s"), solver.addVar(0, 9, name="y")
    with pytest.raises(RuntimeError, match="s is not a binary variable"):
        solver.addGenConstrIndicator(s, True, y, GE, 5, None, "i")
    with pytest.raises(RuntimeError, match="s is not a binary variable"):
        solver.addIndicator(s, True, y >= 5, "i")
    h = solver.addCpConstr(y <= 3, "c")
    with pytest.raises(RuntimeError, match="s is not a binary variable"):
        h.OnlyEnforceIf(s)
    for binval in (2, "1", None):
        with pytest.raises(ValueError, match="binval must be 0 or 1"):
            solver.addGenConstrIndicator(solver.addVar(vtype=Vtype.BINARY, name="b"), binval, y, GE, 5, None, "i")
    assert solver.numConstraints() == 0 and len(solver._CplexCpSolver__lazy_constraints[0]) == 2
