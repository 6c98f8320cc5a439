"""Hostile input on the OR-Tools linear backend: every case ends in a Python exception or a right
answer, never in a dead interpreter or a wrong OPTIMAL.

Cases that could take the interpreter down run in a child process, one child per table and id."""
import json
import math
import random
import subprocess
import sys
import textwrap

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")

import zarn  # noqa: E402
from zarn import CmpType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402

INF = 10**12
IDS = ["SCIP", "CBC", "CLP", "GLOP", "BOP", "SAT", "HiGHS"]
MIP_IDS = ["SCIP", "CBC", "BOP", "SAT", "HiGHS"]


def run_child(code, *args):
    """Runs `code` in a fresh interpreter; it prints one JSON line, which is returned."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, f"child died ({proc.returncode}):\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------------------------------------
# Names with an embedded NUL: engines keep names as C strings (CBC aborts on two names equal up to
# the NUL). Every road a name takes to the engine refuses them.

NUL_CASES = r"""
import json, sys
import zarn
from zarn import Model, BINARY
sid = sys.argv[1]
m = Model(sid)
x = m.addVar(0, 5, zarn.CONTINUOUS if sid in ("CLP", "GLOP") else zarn.INTEGER, name="x")
b = m.addVar(0, 1, BINARY, name="b")
cases = {
    "addVar": lambda: m.addVar(0, 1, name="a\0b"),
    "addVar twin": lambda: m.addVar(0, 1, name="a\0c"),
    "addVars base": lambda: m.addVars(2, name="v\0"),
    "addVars key": lambda: m.addVars(["k\0"], name="v"),
    "addConstr": lambda: m.addConstr(x <= 4, "r\0"),
    "addConstrs": lambda: m.addConstrs([x <= 4, x >= 1], "r\0"),
    "general rows": lambda: m.addGenConstrAnd(b, [b], "g\0"),
    "model name": lambda: Model(sid, "m\0"),
}
out = {}
for label, fn in cases.items():
    try:
        fn()
        out[label] = "accepted"
    except ValueError as e:
        out[label] = "NUL" if "NUL" in str(e) else str(e)
    except Exception as e:
        out[label] = type(e).__name__ + ": " + str(e)
m.setObjective(x)
out["counts"] = [m.numVars(), m.numConstraints()]
try:
    out["status"] = str(m.optimize(zarn.MAXIMIZE))
except ValueError as e:
    out["status"] = str(e)
print(json.dumps(out))
"""


@pytest.mark.parametrize("sid", IDS)
def test_names_with_nul_are_refused_on_every_road(sid):
    out = run_child(NUL_CASES, sid)
    counts, status = out.pop("counts"), out.pop("status")
    assert out == {label: "NUL" for label in out}
    # Nothing reached the engine: only x and b, and no row (the general constraint checks first).
    assert counts[0] == 2
    if sid in ("CLP", "GLOP"):  # LP engines refuse the 0-1 variable itself
        assert "solves linear programs only, and variable 'b' is integer" in status
    else:
        assert status == "OptimizationStatus.OPTIMAL"


def test_names_without_nul_still_reach_the_engine():
    m = CommonModelSolver("CBC")
    v = m.addVar(0, 1, Vtype.CONTINUOUS, "名字 with spaces")
    r = m.addConstr(v <= 1, "行")
    assert (v.name(), r.name()) == ("名字 with spaces", "行")


# ------------------------------------------------------------------------------------------------
# Hints: BOP aborts on a value below the lower bound or far above the upper one, SAT calls the model
# invalid for a repeated variable or a huge value. Non-finite values are refused; values out of
# bounds are clamped into the bounds; a repeated variable keeps its last value.

HINT_CASES = r"""
import json, sys, math
from zarn.commonsolver import CommonModelSolver
from zarn import Vtype, ObjType
sid = sys.argv[1]
m = CommonModelSolver(sid)
kind = Vtype.CONTINUOUS if sid in ("CLP", "GLOP") else Vtype.INTEGER
x = m.addVar(0, 1, kind, "x")
y = m.addVar(0, 5, kind, "y")
m.addConstr(x + y <= 3, "c")
m.setObjective(x + y)
out = {"refused": {}}
for label, value in [("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf)]:
    try:
        m.setHint([(x, value)])
        out["refused"][label] = False
    except ValueError as e:
        out["refused"][label] = "finite" in str(e)
m.setHint([(x, 2.0), (y, -1.0), (y, 1e300), (x, -7)])
proto = __import__("ortools.linear_solver.linear_solver_pb2", fromlist=["x"]).MPModelProto()
m._CommonModelSolver__solver.ExportModelToProto(proto)
out["hint"] = sorted(zip(proto.solution_hint.var_index, proto.solution_hint.var_value))
out["status"] = str(m.optimize(ObjType.MAXIMIZE))
out["obj"] = m.ObjVal
print(json.dumps(out))
"""


@pytest.mark.parametrize("sid", IDS)
def test_hint_values_are_checked_before_the_engine(sid):
    out = run_child(HINT_CASES, sid)
    assert out["refused"] == {"nan": True, "inf": True, "-inf": True}
    if sid != "HiGHS":  # HiGHS takes no hint at all (its interface crashes on one)
        # x: 2 clamped to 1, then -7 clamped to 0 (the last value wins); y: 1e300 clamped to 5.
        assert out["hint"] == [[0, 0.0], [1, 5.0]]
    assert out["status"] == "OptimizationStatus.OPTIMAL" and out["obj"] == pytest.approx(3)


# ------------------------------------------------------------------------------------------------
# Bounds at the package's INFINITY reach the engine as its own infinity and read back as INFINITY.


@pytest.mark.parametrize("sid", IDS)
@pytest.mark.parametrize(
    "lb, ub, engine, package",
    [
        (0, INF, (0, math.inf), (0, INF)),
        (-INF, 5, (-math.inf, 5), (-INF, 5)),
        (-10**15, 10**13, (-math.inf, math.inf), (-INF, INF)),
        (-math.inf, math.inf, (-math.inf, math.inf), (-INF, INF)),
        (-(INF - 1), INF - 1, (-(INF - 1), INF - 1), (-(INF - 1), INF - 1)),  # just inside stays finite
    ],
)
def test_infinite_bounds_reach_the_engine_as_its_infinity(sid, lb, ub, engine, package):
    m = CommonModelSolver(sid)
    v = m.addVar(lb, ub, Vtype.CONTINUOUS, "v")
    if sid == "BOP":  # BOP takes no infinite bound: the package's INFINITY stays the bound there
        engine = tuple(max(-INF, min(INF, b)) for b in engine)
    assert (v.lb(), v.ub()) == engine
    assert (v.LB, v.UB) == package
    # Row sides at INFINITY are open sides too, whatever the constant.
    r = m.addConstr(v + 3 <= INF, "r")
    assert (r.lb(), r.ub()) == (-math.inf, math.inf)


def _random_model(seed, sid):
    rnd = random.Random(seed)
    n = rnd.randint(2, 4)
    m = zarn.Model(sid)
    xs = [m.addVar(lb=rnd.choice([0, 0, -INF]), vtype=zarn.INTEGER, name=f"x{i}") for i in range(n)]
    rows = []
    for _ in range(rnd.randint(2, 4)):
        a = [rnd.randint(-6, 6) for _ in range(n)]
        b = rnd.randint(-12, 12)
        op = rnd.choice(["<=", ">=", "=="])
        rows.append((a, b, op))
        e = m.sum([a[i] * xs[i] for i in range(n)])
        m.addConstr(e <= b if op == "<=" else e >= b if op == ">=" else e == b)
    for x in xs:  # keeps the model bounded without finite variable bounds
        m.addConstr(x <= 15)
        m.addConstr(x >= -15)
    c = [rnd.randint(-5, 5) for _ in range(n)]
    m.setObjective(m.sum([c[i] * xs[i] for i in range(n)]))
    return m, xs, rows


def _holds(rows, values):
    for a, b, op in rows:
        t = sum(ai * vi for ai, vi in zip(a, values))
        if not (t <= b + 1e-6 if op == "<=" else t >= b - 1e-6 if op == ">=" else abs(t - b) <= 1e-6):
            return False
    return True


@pytest.mark.parametrize("sid", ["CBC", "SCIP", "HiGHS"])
def test_random_integer_models_with_infinite_bounds_agree_with_scip(sid):
    for seed in range(40):
        m, xs, rows = _random_model(seed, sid)
        ref, _, _ = _random_model(seed, "SCIP")
        status, ref_status = m.optimize(zarn.MAXIMIZE), ref.optimize(zarn.MAXIMIZE)
        assert status == ref_status, seed
        if status == OptimizationStatus.OPTIMAL:
            values = [x.X for x in xs]
            assert _holds(rows, values), (seed, values)
            assert m.ObjVal == pytest.approx(ref.ObjVal, abs=1e-6), seed


def _unboxed_model(seed, sid):
    rnd = random.Random(seed)
    n = rnd.randint(2, 5)
    m = zarn.Model(sid)
    xs = [m.addVar(lb=-INF if rnd.random() < 0.5 else 0, vtype=zarn.INTEGER, name=f"x{i}") for i in range(n)]
    rows = []
    for _ in range(rnd.randint(2, 6)):
        a = [rnd.randint(-20, 20) for _ in range(n)]
        b = rnd.randint(-50, 50)
        op = rnd.choice(["<=", ">=", "=="])
        rows.append((a, b, op))
        e = m.sum([a[i] * xs[i] for i in range(n)])
        m.addConstr(e <= b if op == "<=" else e >= b if op == ">=" else e == b)
    m.setObjective(m.sum([rnd.randint(-9, 9) * x for x in xs]))
    m.Params.TimeLimit = 1
    return m, xs, rows


def test_random_models_without_finite_bounds_are_never_a_false_optimum():
    # With INFINITY reaching CBC as the finite 10**12, CBC called many of these unbounded models
    # OPTIMAL, with values at the bogus bound.
    for seed in range(30):
        m, xs, rows = _unboxed_model(seed, "CBC")
        status = m.optimize()
        if status == OptimizationStatus.OPTIMAL:
            ref, _, _ = _unboxed_model(seed, "SCIP")
            ref.Params.TimeLimit = None  # the reference runs to the end, however loaded the machine
            assert ref.optimize() == OptimizationStatus.OPTIMAL, seed
            assert m.ObjVal == pytest.approx(ref.ObjVal, abs=1e-6), seed
            assert _holds(rows, [x.X for x in xs]) and max(abs(x.X) for x in xs) < 1e6, seed


# ------------------------------------------------------------------------------------------------
# NaN in a general constraint would read as "no bound" and drop the row: refused everywhere.


@pytest.fixture
def gm():
    m = CommonModelSolver("CBC")
    m.x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    m.b = m.addVar(0, 1, Vtype.BINARY, "b")
    return m


NAN = float("nan")


@pytest.mark.parametrize(
    "label, build, before",
    [
        ("indicator row bound", lambda m: m.addIndicator(m.b, True, m.x <= NAN, "i"), True),
        ("indicator row lower", lambda m: m.addIndicator(m.b, True, m.x >= NAN, "i"), True),
        ("or row bound", lambda m: m.addConstrOr([m.x <= NAN], name="o"), False),
        ("or M", lambda m: m.addConstrOr([m.x <= 3], M=NAN, name="o"), True),
        ("or ok_num", lambda m: m.addConstrOr([m.x <= 3], ok_num=NAN, name="o"), True),
        ("lbub", lambda m: m.calc_lbub_and_expr(m.x <= NAN), True),
        ("lbub constant", lambda m: m.calc_lbub_and_expr(m.x + NAN <= 3), True),
        ("gen indicator rhs", lambda m: m.addGenConstrIndicator(m.b, True, m.x, CmpType.LESS_EQUAL, NAN, INF, "g"), True),
        ("gen indicator M", lambda m: m.addGenConstrIndicator(m.b, True, m.x, CmpType.LESS_EQUAL, 3, NAN, "g"), True),
        ("abs M", lambda m: m.addGenConstrAbs(m.x, m.x, NAN, "a"), True),
        ("range", lambda m: m.addRange(m.x, NAN, 3, "r"), True),
        ("no overlap M", lambda m: m.addNoOverlap([m.newIntervalVar(m.x, 1, m.x + 1, "iv")], NAN, "n"), False),
    ],
)
def test_nan_in_a_general_constraint_is_refused(gm, label, build, before):
    counts = (gm.numVars(), gm.numConstraints())
    with pytest.raises(ValueError, match="(?i)nan"):
        build(gm)
    if before:  # refused before anything reached the model
        assert (gm.numVars(), gm.numConstraints()) == counts


def test_gen_indicator_refuses_a_switch_that_is_not_binary(gm):
    y = gm.addVar(0, 3, Vtype.INTEGER, "y")
    counts = (gm.numVars(), gm.numConstraints())
    for call in (lambda: gm.addGenConstrIndicator(y, True, gm.x, CmpType.LESS_EQUAL, 3, INF, "g"),
                 lambda: gm.addIndicator(y, True, gm.x <= 3, "i")):
        with pytest.raises(Exception, match="y"):
            call()
    assert (gm.numVars(), gm.numConstraints()) == counts


# ------------------------------------------------------------------------------------------------
# SOS over variables that can go below zero, checked against enumeration.


def _sos_optimum(kind, boxes, obj):
    best = None

    def rec(i, vals):
        nonlocal best
        if i == len(boxes):
            nz = [k for k, v in enumerate(vals) if v != 0]
            ok = len(nz) <= 1 if kind == 1 else len(nz) <= 2 and (len(nz) < 2 or nz[1] == nz[0] + 1)
            if ok:
                val = sum(c * v for c, v in zip(obj, vals))
                best = val if best is None else max(best, val)
            return
        for v in range(boxes[i][0], boxes[i][1] + 1):
            rec(i + 1, vals + [v])

    rec(0, [])
    return best


@pytest.mark.parametrize("sid", ["SCIP", "CBC"])
@pytest.mark.parametrize("kind", [1, 2])
def test_sos_with_negative_lower_bounds_matches_enumeration(sid, kind):
    for seed in range(12):
        rnd = random.Random(seed * 7 + kind)
        n = rnd.randint(2, 4)
        boxes = [rnd.choice([(-3, 2), (-2, 0), (-4, -1), (0, 3), (1, 2)]) for _ in range(n)]
        obj = [rnd.choice([-3, -2, -1, 1, 2, 3]) for _ in range(n)]
        m = zarn.Model(sid)
        xs = [m.addVar(lo, hi, zarn.INTEGER, f"x{i}") for i, (lo, hi) in enumerate(boxes)]
        m.addSOS(SOSType.SOS1 if kind == 1 else SOSType.SOS2, xs)
        m.setObjective(m.sum([c * x for c, x in zip(obj, xs)]))
        expected = _sos_optimum(kind, boxes, obj)
        status = m.optimize(zarn.MAXIMIZE)
        if expected is None:
            assert status == OptimizationStatus.INFEASIBLE, (seed, boxes)
        else:
            assert status == OptimizationStatus.OPTIMAL, (seed, boxes)
            assert m.ObjVal == pytest.approx(expected), (seed, boxes, obj)


# ------------------------------------------------------------------------------------------------
# Counters before any solve.


@pytest.mark.parametrize("sid", IDS)
def test_counts_before_a_solve_are_minus_one(sid):
    m = CommonModelSolver(sid)
    x = m.addVar(0, 1, Vtype.CONTINUOUS if sid in ("CLP", "GLOP") else Vtype.INTEGER, "x")
    assert (m.iterations(), m.nodes()) == (-1, -1)
    m.setObjective(x)
    m.optimize()
    assert m.iterations() >= (-1 if sid == "BOP" else 0)  # BOP itself counts no iterations
    m.clear()  # a fresh engine solver has no count again
    assert (m.iterations(), m.nodes()) == (-1, -1)


# ------------------------------------------------------------------------------------------------
# Coefficients whose conversion to float changes the expression being read.

MUTATING = r"""
import json
from ortools.linear_solver import pywraplp
from zarn.commonsolver import CommonModelSolver
from zarn import Vtype

m = CommonModelSolver("CBC")
x = m.addVar(0, 5, Vtype.CONTINUOUS, "x")
y = m.addVar(0, 5, Vtype.CONTINUOUS, "y")

class Coef:
    def __init__(self, owner, how):
        self.owner, self.how = owner, how
    def __float__(self):
        d = self.owner.d
        if self.how == "clear": d.clear()
        elif self.how == "grow":
            for i in range(50): d[m.addVar(0, 1, Vtype.CONTINUOUS, "")] = 1.0
        elif self.how == "swap": d[y] = Coef(self.owner, "none")
        return 1.0

class Expr(pywraplp.LinearExpr):
    def __init__(self, how):
        self.how = how
        self.d = {x: Coef(self, how), y: 2.0}
    def GetCoeffs(self):
        return self.d
    def AddSelfToCoeffMapOrStack(self, coeffs, multiplier, stack):
        # Inside a sum: keeps the map being built, which the coefficient then changes.
        self.d = coeffs
        coeffs[x] = Coef(self, self.how)
        coeffs[y] = 2.0

out = {}
for how in ["clear", "grow", "swap"]:
    for label, fn in [("row", lambda: m.addConstr(Expr(how) <= 3, "r")),
                      ("objective", lambda: (m._objective_n_list.clear(), m.setObjective(Expr(how)), m.optimize())),
                      ("big-M", lambda: m.calc_ava_m(Expr(how)))]:
        try:
            fn()
            out[how + " " + label] = "ok"
        except RuntimeError as e:
            out[how + " " + label] = "changed" if "changed during the query" in str(e) else str(e)
out["plain"] = str(m.addConstr(Expr("none") <= 3, "p").ub())
print(json.dumps(out))
"""


def test_coefficients_that_change_the_expression_raise_instead_of_reading_freed_memory():
    out = run_child(MUTATING)
    for how in ["clear", "grow", "swap"]:
        assert out[f"{how} row"] == "changed"
        assert out[f"{how} objective"] == "changed"
        assert out[f"{how} big-M"] == "ok"  # reads what it held; no crash
    assert out["plain"] == "3.0"


# ------------------------------------------------------------------------------------------------
# Parameters reach every engine in the form it honours.


def _knapsack(sid):
    rnd = random.Random(5)
    m = zarn.Model(sid)
    n = 120
    x = [m.addVar(0, 1, zarn.BINARY, f"x{i}") for i in range(n)]
    v = [rnd.randint(10, 100) for _ in range(n)]
    for _ in range(8):
        m.addConstr(m.sum([rnd.randint(5, 60) * x[i] for i in range(n)]) <= 1200)
    m.setObjective(m.sum([v[i] * x[i] for i in range(n)]))
    return m


KNAPSACK_OPTIMUM = 3112


@pytest.mark.parametrize("sid", ["SCIP", "HiGHS", "SAT"])
def test_mip_gap_is_honoured(sid):
    m = _knapsack(sid)
    m.Params.MIPGap = 0.3
    assert m.optimize(zarn.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert 0.7 * KNAPSACK_OPTIMUM <= m.ObjVal < KNAPSACK_OPTIMUM  # stopped within the gap
    if sid != "SCIP":  # engine text: an unset gap is unset again for the next solve
        m.Params.MIPGap = None
        m.optimize(zarn.MAXIMIZE)
        assert m.ObjVal == KNAPSACK_OPTIMUM


def _barely_infeasible(sid):
    m = zarn.Model(sid)
    x, y = m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y")
    for row in (x + y <= 1, x - y >= 0, x + y >= 1 + 5e-6, x - y <= 0):
        m.addConstr(row)
    m.setObjective(x)
    return m


@pytest.mark.parametrize("sid", ["SCIP", "CLP", "HiGHS"])
def test_precision_is_honoured(sid):
    m = _barely_infeasible(sid)
    assert m.optimize() == OptimizationStatus.INFEASIBLE
    m.Params.Precision = 1e-3  # the violation of 5e-6 is within the tolerance now
    assert m.optimize() == OptimizationStatus.OPTIMAL


def test_precision_on_cbc_warns_that_the_engine_cannot_take_it():
    m = _barely_infeasible("CBC")
    m.Params.Precision = 1e-3
    with pytest.warns(UserWarning, match="CBC .* no primal tolerance"):
        m.optimize()


@pytest.mark.parametrize("sid, expected", [
    ("SCIP", OptimizationStatus.FEASIBLE), ("CBC", OptimizationStatus.FEASIBLE),
    ("SAT", OptimizationStatus.FEASIBLE), ("BOP", OptimizationStatus.FEASIBLE),
    ("HiGHS", OptimizationStatus.ERROR),  # HiGHS reports an unknown status when the limit cuts it
])
def test_time_limit_is_honoured(sid, expected):
    # How far an engine gets within a limit depends on the machine's load: a solve cut before its
    # first solution (NO_SOLUTION_FOUND) is no fault, and the model is solved afresh with twice the
    # limit (the search still takes several times longer than the first solution to finish).
    for limit in (0.1, 0.2, 0.4, 0.8, 1.6):
        m = _knapsack(sid)
        m.Params.TimeLimit = limit
        status = m.optimize(zarn.MAXIMIZE)
        assert m.wall_time() < limit * 1000 + 1900
        if status != OptimizationStatus.NO_SOLUTION_FOUND:
            break
    assert status == expected


# BOP logs through absl, whose destination depends on what else the process did before.
@pytest.mark.parametrize("sid", [s for s in IDS if s != "BOP"])
def test_enable_output_switches_the_engine_log(sid, capfd):
    m = _knapsack(sid) if sid not in ("CLP", "GLOP") else _barely_infeasible(sid)
    m.Params.TimeLimit = 0.1
    m.optimize()
    quiet = capfd.readouterr()
    m.Params.EnableOutput = True
    m.optimize()
    loud = capfd.readouterr()
    assert len(loud.out) + len(loud.err) > 200
    assert len(quiet.out.replace("HighsMipSolverData::transformNewIntegerFeasibleSolution tmpSolver.run();\n", "")) == 0


# ------------------------------------------------------------------------------------------------
# Unbounded or infeasible: an engine's INFEASIBLE (or UNBOUNDED) is confirmed by a solve without
# objective, and the model's objective is in place again afterwards.


def _unbounded(sid, vtype):
    m = CommonModelSolver(sid)
    x, y = m.addVar(0, INF, vtype, "x"), m.addVar(0, INF, vtype, "y")
    m.addConstr(x - y <= 2, "r")
    m.setObjective(x + y)
    return m


def _infeasible_with_a_ray(sid, vtype):
    m = zarn.Model(sid)
    x, y = m.addVar(vtype=vtype, name="x"), m.addVar(0, 5, vtype, "y")
    m.addConstr(y >= 7)
    m.setObjective(x)
    return m


@pytest.mark.parametrize("sid", ["SCIP", "CBC", "CLP", "GLOP", "HiGHS", "SAT"])
@pytest.mark.parametrize("vtype", [zarn.CONTINUOUS, zarn.INTEGER])
def test_unbounded_and_infeasible_are_told_apart(sid, vtype):
    if sid in ("CLP", "GLOP") and vtype is zarn.INTEGER:
        pytest.skip("LP engine")
    if sid == "SAT" and vtype is zarn.CONTINUOUS:
        pytest.skip("CP-SAT treats continuous variables as integer ones")
    m = _unbounded(sid, vtype)
    assert m.optimize(zarn.MAXIMIZE) == OptimizationStatus.UNBOUNDED
    objective = m._CommonModelSolver__solver.Objective()  # the model's objective is back in place
    x, y = m.getVars()
    assert objective.maximization() and (objective.GetCoefficient(x), objective.GetCoefficient(y)) == (1, 1)
    assert _infeasible_with_a_ray(sid, vtype).optimize(zarn.MAXIMIZE) == OptimizationStatus.INFEASIBLE


# ------------------------------------------------------------------------------------------------
# CBC indexes columns and rows by name and aborts on a repeat: names that repeat the engine's own
# automatic names, given before or after the unnamed items, and items made around the backend.

CBC_NAMES = r"""
import json
from zarn.commonsolver import CommonModelSolver
from zarn import Vtype, ObjType
m = CommonModelSolver("CBC")
engine = m._CommonModelSolver__solver
a = m.addVar(0, 2, Vtype.INTEGER, "")                   # auto_v_000000000
b = m.addVar(0, 2, Vtype.INTEGER, "auto_v_000000000")   # repeats it
engine.IntVar(0, 2, "")                                 # made around the backend: auto_v_000000002
c = m.addVar(0, 2, Vtype.INTEGER, "auto_v_000000002")   # repeats that one
d = m.addVar(0, 2, Vtype.INTEGER, "auto_v_000000005")   # the name the next unnamed one would get
e = m.addVar(0, 2, Vtype.INTEGER, "")
m.addConstr(a + b <= 3, "")
m.addConstr(c + d <= 3, "auto_c_000000000")
m.addConstr(a + e <= 3, "auto_c_000000000")
m.setObjective(a + b + c + d + e)
status = m.optimize(ObjType.MAXIMIZE)
print(json.dumps({"status": str(status), "obj": m.ObjVal,
                  "vars": [v.name() for v in m.getVars()], "rows": [r.name() for r in m.getConstrs()]}))
"""


def test_cbc_names_that_repeat_automatic_ones_never_abort():
    out = run_child(CBC_NAMES)
    assert out["status"] == "OptimizationStatus.OPTIMAL" and out["obj"] == pytest.approx(8)
    names = out["vars"]
    assert len(set(names) - {""}) == len([n for n in names if n]) and names[:2] == ["auto_v_000000000", "auto_v_000000000_1"]
    assert out["rows"][1:] == ["auto_c_000000000_1", "auto_c_000000000_2"]
