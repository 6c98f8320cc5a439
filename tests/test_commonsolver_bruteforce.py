"""General constraints of the OR-Tools linear backend on random small integer models, solved by CBC
and SCIP and compared with the optimum found by enumerating every assignment."""
import itertools
import random

import pytest

pytest.importorskip("ortools.linear_solver.pywraplp")

from zarn import CmpType, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402

I, B = Vtype.INTEGER, Vtype.BINARY
OPT, INFEASIBLE = OptimizationStatus.OPTIMAL, OptimizationStatus.INFEASIBLE
CMP = {CmpType.LESS_EQUAL: lambda a, b: a <= b, CmpType.GREATER_EQUAL: lambda a, b: a >= b,
       CmpType.EQUAL: lambda a, b: a == b}


def rand_bounds(rng, low=-4, high=4):
    a, b = rng.randint(low, high), rng.randint(low, high)
    return min(a, b), max(a, b)


# Each case draws a model at random: `variables` (name -> (lb, ub, vtype)), `build(m, v)` adds the
# constraint to the backend (v: name -> variable), `holds(x)` says whether an assignment of the
# variables (name -> value) satisfies it.

def case_abs(rng):
    lo, hi = rand_bounds(rng)
    variables = {"x": (lo, hi, I), "r": (0, 5, I)}
    return variables, lambda m, v: m.addGenConstrAbs(v["r"], v["x"], m.INFINITY, "abs"), \
        lambda x: x["r"] == abs(x["x"])


def case_indicator(rng):
    a, c = rng.choice([-2, -1, 1, 2]), rng.choice([-1, 1, 3])
    sense, binval, rhs = rng.choice(list(CMP)), rng.choice([True, False]), rng.randint(-3, 3)
    variables = {"b": (0, 1, B), "x": (*rand_bounds(rng), I), "y": (*rand_bounds(rng), I)}

    def build(m, v):
        m.addGenConstrIndicator(v["b"], binval, a * v["x"] + c * v["y"], sense, rhs, m.INFINITY, "ind")

    return variables, build, lambda x: x["b"] != binval or CMP[sense](a * x["x"] + c * x["y"], rhs)


def case_add_indicator(rng):
    lo = rng.randint(-4, 2)
    hi = lo + rng.randint(0, 3)
    binval = rng.choice([True, False])
    variables = {"b": (0, 1, B), "x": (*rand_bounds(rng), I), "y": (*rand_bounds(rng), I)}
    kind = rng.choice(["<=", ">=", "=="])
    row = {"<=": lambda e: e <= hi, ">=": lambda e: e >= lo, "==": lambda e: e == lo}[kind]

    def build(m, v):
        m.addIndicator(v["b"], binval, row(v["x"] - 2 * v["y"]), "ind")

    return variables, build, lambda x: x["b"] != binval or row(x["x"] - 2 * x["y"])


def case_extreme(rng):
    is_max = rng.choice([True, False])
    cmp = rng.choice(list(CMP))
    const = rng.randint(-3, 3)
    variables = {"t": (*rand_bounds(rng, -6, 6), I), "x": (*rand_bounds(rng), I), "y": (*rand_bounds(rng), I)}
    pick = max if is_max else min

    def build(m, v):
        getattr(m, "addGenConstrMax" if is_max else "addGenConstrMin")(v["t"], cmp, [v["x"], 2 * v["y"], const], "g")

    return variables, build, lambda x: CMP[cmp](x["t"], pick(x["x"], 2 * x["y"], const))


def case_pwl(rng):
    n = rng.randint(1, 3)
    xs = sorted(rng.randint(-3, 3) for _ in range(n - 1))
    ys = [rng.randint(-3, 3) for _ in range(n)]
    cmps = [rng.choice(list(CMP)) for _ in range(n)] if rng.random() < 0.5 else rng.choice(list(CMP))
    variables = {"x": (*rand_bounds(rng), I), "y": (*rand_bounds(rng, -5, 5), I)}
    per = cmps if isinstance(cmps, list) else [cmps] * n

    def holds(x):
        for i in range(n):
            left = xs[i - 1] if i > 0 else -float("inf")
            right = xs[i] if i < n - 1 else float("inf")
            if left <= x["x"] <= right and CMP[per[i]](x["y"], ys[i]):
                return True
        return False

    return variables, lambda m, v: m.addGenConstrPWL(v["x"], v["y"], xs, ys, cmps, None, "f"), holds


def case_sos(rng):
    kind = rng.choice([SOSType.SOS1, SOSType.SOS2])
    n = rng.randint(2, 4)
    variables = {f"s{i}": (rng.randint(-2, 0), rng.randint(0, 3), I) for i in range(n)}
    weights = rng.sample(range(10), n)
    order = sorted(range(n), key=lambda i: weights[i])

    def holds(x):
        nonzero = [k for k, i in enumerate(order) if x[f"s{i}"] != 0]
        if kind is SOSType.SOS1:
            return len(nonzero) <= 1
        return len(nonzero) <= 1 or (len(nonzero) == 2 and nonzero[1] == nonzero[0] + 1)

    return variables, lambda m, v: m.addSOS(kind, [v[f"s{i}"] for i in range(n)], weights, "s"), holds


def case_constr_or(rng):
    cmp = rng.choice(list(CMP))
    variables = {"x": (*rand_bounds(rng), I), "y": (*rand_bounds(rng), I)}
    rows = []
    for _ in range(rng.randint(1, 3)):
        a, c, k = rng.randint(-2, 2), rng.randint(-2, 2), rng.randint(-3, 3)
        rows.append((a, c, rng.choice(["<=", ">=", "=="]), k))
    ok_num = rng.randint(0, len(rows))
    test = {"<=": lambda e, k: e <= k, ">=": lambda e, k: e >= k, "==": lambda e, k: e == k}
    make = {"<=": lambda e, k: e <= k, ">=": lambda e, k: e >= k, "==": lambda e, k: e == k}

    def build(m, v):
        m.addConstrOr([make[s](a * v["x"] + c * v["y"], k) for a, c, s, k in rows], ok_num, cmp, None, "or")

    def holds(x):
        count = sum(test[s](a * x["x"] + c * x["y"], k) for a, c, s, k in rows)
        return CMP[cmp](count, ok_num)

    return variables, build, holds


def case_product(rng):
    variables = {"b": (0, 1, B), "y": (*rand_bounds(rng), I), "z": (-5, 5, I)}
    first = rng.choice([True, False])

    def build(m, v):
        m.addGenConstrMultiply(v["z"], [v["b"], v["y"]] if first else [v["y"], v["b"]], "p")

    return variables, build, lambda x: x["z"] == x["b"] * x["y"]


def case_logic(rng):
    op = rng.choice(["addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr"])
    n = 2 if op == "addGenConstrXOr" else rng.randint(1, 3)
    variables = {"r": (0, 1, B), **{f"a{i}": (0, 1, B) for i in range(n)}}
    rule = {"addGenConstrAnd": all, "addGenConstrOr": any, "addGenConstrXOr": lambda b: b[0] != b[1]}[op]

    def build(m, v):
        getattr(m, op)(v["r"], [v[f"a{i}"] for i in range(n)], "l")

    return variables, build, lambda x: x["r"] == int(rule([x[f"a{i}"] for i in range(n)]))


CASES = {f.__name__[5:]: f for f in
         (case_abs, case_indicator, case_add_indicator, case_extreme, case_pwl, case_sos, case_constr_or,
          case_product, case_logic)}


def brute_force(variables, holds, objective):
    names = list(variables)
    best = None
    for values in itertools.product(*(range(lb, ub + 1) for lb, ub, _ in variables.values())):
        x = dict(zip(names, values))
        if holds(x):
            value = sum(objective[n] * x[n] for n in names)
            best = value if best is None else max(best, value)
    return best


@pytest.mark.parametrize("sid", ["CBC", "SCIP"])
@pytest.mark.parametrize("case", list(CASES))
def test_optimum_matches_enumeration(sid, case):
    rng = random.Random(f"{case}-{sid}")
    for trial in range(25):
        variables, build, holds = CASES[case](rng)
        objective = {n: rng.randint(-3, 3) for n in variables}
        m = CommonModelSolver(sid)
        v = {n: m.addVar(lb, ub, vt, n) for n, (lb, ub, vt) in variables.items()}
        build(m, v)
        m.setObjective(m.Sum([objective[n] * v[n] for n in variables]))
        status = m.optimize(ObjType.MAXIMIZE)
        expected = brute_force(variables, holds, objective)
        where = f"trial {trial}: {variables}, objective {objective}"
        if expected is None:
            assert status is INFEASIBLE, where
        else:
            assert status is OPT and m.ObjVal == pytest.approx(expected, abs=1e-6), where
            point = {n: round(v[n].X) for n in variables}
            assert holds(point) and all(abs(v[n].X - point[n]) < 1e-6 for n in variables), where


# ------------------------------------------------------------------------------------------------
# Variables left at addVar's default upper bound: no big-M row is built without a finite bound.

UNBOUNDED = {
    "abs": lambda m, x, t, b: m.addGenConstrAbs(x, t - x, m.INFINITY, "a"),
    "indicator": lambda m, x, t, b: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 3, m.INFINITY, "i"),
    "add indicator": lambda m, x, t, b: m.addIndicator(b, True, x + t <= 4, "i"),
    "max": lambda m, x, t, b: m.addGenConstrMax(x, CmpType.EQUAL, [x + t, 2], "g"),
    "min": lambda m, x, t, b: m.addGenConstrMin(t, CmpType.EQUAL, [x, 2], "g"),
    "pwl": lambda m, x, t, b: m.addGenConstrPWL(x, t, [2], [1, 3], CmpType.EQUAL, None, "p"),
    "sos1": lambda m, x, t, b: m.addSOS(SOSType.SOS1, [x, t]),
    "sos2": lambda m, x, t, b: m.addSOS(SOSType.SOS2, [t, x, b]),
    "k of n": lambda m, x, t, b: m.addConstrOr([x <= 3, t >= 1], 1, CmpType.GREATER_EQUAL),
    "product": lambda m, x, t, b: m.addGenConstrMultiply(t, [b, x], "p"),
    "no overlap": lambda m, x, t, b: m.addNoOverlap([m.newIntervalVar(x, 2, x + 2, "i"),
                                                    m.newIntervalVar(t, 1, t + 1, "j")], None, "n"),
}


@pytest.mark.parametrize("sid", ["CBC", "SCIP"])
@pytest.mark.parametrize("call", UNBOUNDED.values(), ids=UNBOUNDED.keys())
def test_default_upper_bound_is_refused_naming_the_variable(sid, call):
    m = CommonModelSolver(sid)
    x = m.addVar(name="x", vtype=I)  # upper bound left at INFINITY
    t = m.addVar(0, 4, I, "t")
    b = m.addVar(0, 1, B, "b")
    before = (m.numVars(), m.numConstraints() + (2 if call is UNBOUNDED["no overlap"] else 0))
    with pytest.raises(ValueError, match="needs a finite upper bound on variable x"):
        call(m, x, t, b)
    assert (m.numVars(), m.numConstraints()) == before  # the interval rows of "no overlap" only


def test_sos2_over_unbounded_members_is_refused_not_misread():
    # Once reported OPTIMAL 6.5 on CBC where the optimum is 10: a big-M of 10**12 beside a 0-1 switch.
    m = CommonModelSolver("CBC")
    xs = [m.addVar(name=f"x{i}") for i in range(3)]
    m.addConstr(m.Sum(xs) <= 10, "cap")
    with pytest.raises(ValueError, match="finite upper bound on variable x0"):
        m.addSOS(SOSType.SOS2, xs)
    # With bounds that the rows of the model imply, the answer is right.
    m2 = CommonModelSolver("CBC")
    ys = [m2.addVar(0, 10, name=f"y{i}") for i in range(3)]
    m2.addConstr(m2.Sum(ys) <= 10, "cap")
    m2.addSOS(SOSType.SOS2, ys)
    m2.setObjective(ys[0] + 0.5 * ys[1] + ys[2])
    assert m2.optimize(ObjType.MAXIMIZE) is OPT and m2.ObjVal == pytest.approx(10)


def test_given_m_is_used_as_given():
    m = CommonModelSolver("CBC")
    x = m.addVar(name="x")
    b = m.addVar(0, 1, B, "b")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 3, 50, "i")
    m.addConstr(b == 1, "on")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OPT and m.ObjVal == pytest.approx(3)
