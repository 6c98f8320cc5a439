"""CommonModelSolver, the OR-Tools linear backend: construction, variables, rows, solving, files."""
import math
import random

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")

import zarn  # noqa: E402
from zarn import CmpType, ObjType, OptimizationStatus, Vtype  # noqa: E402
from zarn.commonsolver import (  # noqa: E402
    CommonModelSolver,
    LinearConstraint,
    _change_to_linear_constraint,
)

INF = 10**12
WHEEL_IDS = ["SCIP", "CBC", "CLP", "GLOP", "BOP", "SAT", "HiGHS"]
LP_IDS = ["CLP", "GLOP"]


def solver_of(m):
    return m._CommonModelSolver__solver


@pytest.fixture
def cbc():
    return CommonModelSolver("CBC", "m")


# ------------------------------------------------------------------------------------------------
# Construction and lifecycle


def test_default_construction():
    m = CommonModelSolver()
    assert m.solver_id == "SCIP" and m.name == ""
    assert isinstance(m, zarn.interface_.IModel if hasattr(zarn, "interface_") else object)
    assert isinstance(solver_of(m), pywraplp.Solver)
    assert (m._num_inter_vars, m._num_binary_vars, m._num_coutinuous_vars) == (0, 0, 0)
    assert m._objective_n_list == []
    assert m.Params.TimeLimit is None and m.Params.EnableOutput is False


@pytest.mark.parametrize("sid", WHEEL_IDS + ["scip", "cbc"])
def test_every_wheel_id_creates_an_engine_solver(sid):
    m = CommonModelSolver(solver_id=sid, name="m")
    assert m.solver_id == sid and m.name == "m"
    assert solver_of(m) is not None


@pytest.mark.parametrize("sid", ["GLPK", "NOPE", ""])
def test_an_id_the_engine_cannot_serve_fails_at_construction(sid):
    with pytest.raises(ValueError, match=repr(sid).replace("(", r"\(")):
        CommonModelSolver(sid)


def test_solver_id_must_be_text():
    with pytest.raises(TypeError, match="solver_id"):
        CommonModelSolver(3)


def test_clear_keeps_parameters_and_continues_on_a_fresh_engine(cbc):
    engine = solver_of(cbc)
    x = cbc.addVar(0, 1, Vtype.INTEGER, "x")
    cbc.addConstr(x <= 1, "c")
    cbc.setObjective(x)
    cbc.Params.TimeLimit = 5
    cbc.clear()
    cbc.clear()
    # The old engine solver is not emptied: the variable made before holds it and reads its own model.
    assert solver_of(cbc) is not engine and x._engine is engine
    assert solver_of(cbc).SolverVersion() == engine.SolverVersion()
    assert (x.VarName, x.LB, x.UB) == ("x", 0, 1) and engine.NumVariables() == 1
    assert cbc.numVars() == 0 and cbc.numConstraints() == 0
    assert [cbc.numVars(t) for t in Vtype] == [0, 0, 0]
    assert cbc._objective_n_list == []
    assert cbc.Params.TimeLimit == 5 and cbc.solver_id == "CBC" and cbc.name == "m"
    cbc.addVar(vtype=Vtype.INTEGER)
    assert cbc.numVars(Vtype.INTEGER) == 1


def test_close_releases_the_engine(cbc):
    cbc.addVar()
    cbc.close()
    assert solver_of(cbc) is None
    assert cbc._num_coutinuous_vars == 0 and cbc._objective_n_list == []
    cbc.close()  # a second close does nothing
    for call in (cbc.addVar, cbc.numConstraints, cbc.optimize, cbc.clear):
        with pytest.raises(RuntimeError, match="close"):
            call()


def test_pi_is_grafted_on_every_engine_row():
    s = pywraplp.Solver.CreateSolver("GLOP")
    x = s.NumVar(0, 10, "x")
    c = s.Add(x <= 4)
    s.Maximize(3 * x)
    assert s.Solve() == s.OPTIMAL
    assert c.Pi == c.DualValue() == pytest.approx(3.0)
    with pytest.raises(AttributeError):
        c.Pi = 1


# Objects of a cleared or closed model stay readable, and columns of another engine solver never
# reach this one (the engine would abort, crash or drop the term). Run in a child interpreter, since
# a fault here ends the process.
LIFECYCLE_SCRIPT = """
import gc, math
from zarn.commonsolver import CommonModelSolver
from zarn import ObjType, OptimizationStatus, Vtype

def refused(fn, kind, text):
    try:
        fn()
    except kind as e:
        assert text in str(e), str(e)
    else:
        raise AssertionError("accepted")

def model():
    m = CommonModelSolver(SID, "m")
    x = m.addVar(0, 4, Vtype.CONTINUOUS, "x")
    c = m.addConstr(x <= 3, "c")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    return m, x, c

# Before the first solve every engine answers the counters.
fresh = CommonModelSolver(SID)
fresh.addVar()
assert fresh.nodes() == -1 and isinstance(fresh.iterations(), int)

# After clear: the old objects read their own model; the backend goes on with an empty one.
m, x, c = model()
listed = m.getVars()[0], m.getConstrs()[0]
m.clear()
gc.collect()
assert (x.X, x.LB, x.UB, x.VarName, c.lb(), c.ub()) == (3, 0, 4, "x", -math.inf, 3)
assert (listed[0].name(), listed[1].name()) == ("x", "c")
assert m.nodes() == -1 and m.numVars() == 0
for use in (lambda: m.addConstr(x <= 1, "r"), lambda: m.addConstr(listed[0] >= 1, "r"),
            lambda: m.setHint([(x, 1)])):
    refused(use, ValueError, "not a variable of this model")
refused(lambda: m.setObjective(x), ValueError, "not a variable of this model")
assert m.numConstraints() == 0
m.clear()
y = m.addVar(0, 2, Vtype.CONTINUOUS, "y")
m.addConstr(y <= 1, "r")
m.setObjective(y)
assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == 1

# After close, with the model gone: still readable.
m, x, c = model()
m.close()
del m
gc.collect()
assert (x.X, x.UB, c.ub()) == (3, 4, 3)

# Columns of another model, and things that are no column at all.
m, x, c = model()
other, z, _ = model()
for use in (lambda: m.addConstr(x + z <= 1, "r"), lambda: m.setHint([(z, 1)])):
    refused(use, ValueError, "not a variable of this model")
refused(lambda: m.setObjective(z), ValueError, "not a variable of this model")
refused(lambda: m.setHint([(None, 1)]), TypeError, "OR-Tools variable")
assert m.numConstraints() == 1

# A column made through the engine itself is accepted when it is this engine's.
own = m._CommonModelSolver__solver.NumVar(0, 1, "own")
m.addConstr(own + x <= 5, "r")
raw_other = other._CommonModelSolver__solver.NumVar(0, 1, "raw")
refused(lambda: m.addConstr(raw_other <= 1, "r"), ValueError, "not a variable of this model")
print("done")
"""


@pytest.mark.parametrize("sid", ["SCIP", "GLOP", "HiGHS"])
def test_objects_of_cleared_models_and_other_models_never_crash(sid):
    import subprocess
    import sys

    code = f"SID = {sid!r}\n" + LIFECYCLE_SCRIPT
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip().endswith("done"), out.stderr[-2000:]


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda m, x: m.addVar(float("nan"), 1), "nan"),
        (lambda m, x: m.addVar(0, float("nan")), "nan"),
        (lambda m, x: m.addConstr(float("nan") * x <= 1, "r"), "coefficient of 'x' in the row is nan"),
        (lambda m, x: m.addConstr(math.inf * x <= 1, "r"), "coefficient of 'x' in the row is inf"),
        (lambda m, x: m.addConstr(x <= float("nan"), "r"), "bound of the row is nan"),
        (lambda m, x: m.addConstr(x + float("nan") >= 1, "r"), "constant term of the row is nan"),
        (lambda m, x: (m.setObjective(float("nan") * x), m.optimize()), "coefficient of 'x' in the objective"),
        (lambda m, x: (m.setObjective(x + math.inf), m.optimize()), "constant term of the objective is inf"),
    ],
)
def test_numbers_that_are_not_finite_are_refused(cbc, build, message):
    x = cbc.addVar(0, 1, Vtype.CONTINUOUS, "x")
    with pytest.raises(ValueError, match=message):
        build(cbc, x)
    assert cbc.numConstraints() == 0 and cbc.numVars() == 1


# ------------------------------------------------------------------------------------------------
# Variables and rows


def test_add_var_defaults_and_counters(cbc):
    v = cbc.addVar()
    # The package's INFINITY reaches the engine as the engine's own infinity and reads back as INFINITY.
    assert (v.lb(), v.ub()) == (0.0, math.inf)
    assert (v.LB, v.UB) == (0.0, INF) and type(v.UB) is int
    assert v.name().startswith("auto_")  # the engine's name for an unnamed column
    assert v.v_type is Vtype.CONTINUOUS and v._solver is cbc
    assert cbc.numVars(Vtype.CONTINUOUS) == 1 and cbc.numVars() == 1


@pytest.mark.parametrize(
    "lb, ub, vtype, bounds, reported",
    [
        (0, INF, Vtype.BINARY, (0, 1), Vtype.BINARY),  # a 0-1 variable is always within [0, 1]
        (-5, 7, Vtype.BINARY, (0, 1), Vtype.BINARY),
        (1, 1, Vtype.BINARY, (1, 1), Vtype.INTEGER),  # fixed at 1 stays fixed
        (0, 1, Vtype.INTEGER, (0, 1), Vtype.BINARY),
        (0, 1, Vtype.CONTINUOUS, (0, 1), Vtype.CONTINUOUS),
        (-3, 4, Vtype.INTEGER, (-3, 4), Vtype.INTEGER),
    ],
)
def test_add_var_bounds_and_type(cbc, lb, ub, vtype, bounds, reported):
    v = cbc.addVar(lb, ub, vtype, "v")
    assert (v.lb(), v.ub()) == bounds
    assert cbc.getVarType(v) is reported
    assert cbc.numVars(vtype) == 1


def test_binary_bounds_that_cannot_hold_raise(cbc):
    with pytest.raises(Exception, match="lb > ub"):
        cbc.addVar(0.5, 0.5, Vtype.BINARY)


@pytest.mark.parametrize("bad", ["C", None, 1])
def test_add_var_refuses_unknown_types(cbc, bad):
    with pytest.raises(ValueError, match="vtype"):
        cbc.addVar(0, 1, bad)
    assert cbc.numVars() == 0 and [cbc.numVars(t) for t in Vtype] == [0, 0, 0]


def test_num_vars_of_other_values_counts_all(cbc):
    cbc.addVar(vtype=Vtype.INTEGER)
    cbc.addVar()
    assert cbc.numVars("B") == cbc.numVars() == 2


def test_add_constrs_names_and_arguments(cbc):
    x = cbc.addVar(0, 10, Vtype.CONTINUOUS, "x")
    assert cbc.addConstrs([x >= 1, x <= 5, x <= 7], "c") is None
    cbc.addConstrs((x >= i for i in range(2)), None)
    cbc.addConstrs((x <= 9,), "")
    names = [r.name() for r in cbc.getConstrs()]
    assert names[:3] == ["c_0", "c_1", "c_2"]
    assert all(n.startswith("auto_") for n in names[3:])  # unnamed rows
    for bad in ({x <= 1}, {0: x <= 1}, range(3), x <= 1):
        with pytest.raises(RuntimeError, match="constraint conditions are not a set or list"):
            cbc.addConstrs(bad, "d")
    assert cbc.numConstraints() == 6


def test_get_vars_and_constrs(cbc):
    assert cbc.getVars() == [] and cbc.getConstrs() == [] and cbc.numConstraints() == 0
    x = cbc.addVar(0, 1, Vtype.CONTINUOUS, "x")
    c = cbc.addConstr(x <= 1, "c")
    assert [v.name() for v in cbc.getVars()] == ["x"]
    assert [r.name() for r in cbc.getConstrs()] == ["c"] and c.name() == "c"


def test_set_hint_pairs(cbc):
    x = cbc.addVar(0, 5, Vtype.INTEGER, "x")
    cbc.setHint([])
    cbc.setHint([(x, 3)])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        cbc.setHint([(x,)])
    with pytest.raises(ValueError, match="too many values to unpack"):
        cbc.setHint([(x, 1, 2)])


def test_a_hint_never_ends_the_process():
    import subprocess
    import sys

    code = f"""
import warnings
from zarn.commonsolver import CommonModelSolver
from zarn import ObjType, Vtype
for sid in {WHEEL_IDS!r}:
    m = CommonModelSolver(sid)
    # linear-programming engines take continuous variables only
    x = m.addVar(0, 5, Vtype.CONTINUOUS if sid in ("CLP", "GLOP", "PDLP") else Vtype.INTEGER, "x")
    m.addConstr(x <= 3, "c")
    m.setObjective(x)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.setHint([(x, 1)])
    print(sid, m.optimize(ObjType.MAXIMIZE).name, [str(w.message) for w in caught], flush=True)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr[-2000:]
    lines = out.stdout.strip().splitlines()[-len(WHEEL_IDS):]
    for sid, line in zip(WHEEL_IDS, lines):
        name, status, warned = line.split(" ", 2)
        assert (name, status) == (sid, "OPTIMAL")
        assert ("hint is ignored" in warned) == (sid == "HiGHS")


def test_sum_and_value_expression(cbc):
    x = cbc.addVar(0, 4, Vtype.INTEGER, "x")
    y = cbc.addVar(0, 4, Vtype.INTEGER, "y")
    cbc.setObjective(cbc.Sum([x, 2 * y, 1]))
    assert cbc.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert cbc.ObjVal == pytest.approx(13)
    assert cbc.valueExpression(x + y) == pytest.approx(8)
    assert cbc.valueExpression(cbc.Sum([])) == 0
    assert cbc.valueExpression(2.5) == 2.5


# ------------------------------------------------------------------------------------------------
# Objective and solving


@pytest.mark.parametrize("sid", WHEEL_IDS)
def test_every_wheel_id_solves_end_to_end(sid):
    # max 3x + 2y  s.t.  x + y <= 4, x + 3y <= 6, x <= 3  (integer optimum x=3, y=1: 11)
    m = CommonModelSolver(sid)
    vt = Vtype.CONTINUOUS if sid in LP_IDS else Vtype.INTEGER
    x = m.addVar(0, 10, vt, "x")
    y = m.addVar(0, 10, vt, "y")
    m.addConstr(x + y <= 4, "a")
    m.addConstr(x + 3 * y <= 6, "b")
    m.addConstr(x <= 3, "c")
    m.setObjective(3 * x + 2 * y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(11)
    assert (m.valueExpression(x), m.valueExpression(y)) == pytest.approx((3, 1))
    assert isinstance(m.wall_time(), int) and m.wall_time() >= 0
    assert isinstance(m.iterations(), int) and isinstance(m.nodes(), int)


def test_weighted_objectives_and_direction(cbc):
    x = cbc.addVar(0, 3, Vtype.INTEGER, "x")
    y = cbc.addVar(0, 5, Vtype.INTEGER, "y")
    cbc.setObjectiveN(x, index=0, weight=2)
    cbc.setObjectiveN(y, 1, priority=3, weight=-1, name="n")
    assert cbc.optimize(obj_type=ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert cbc.ObjVal == pytest.approx(6)
    assert cbc.optimize("MIN") is OptimizationStatus.OPTIMAL  # only MINIMIZE minimises
    assert cbc.ObjVal == pytest.approx(6)
    assert cbc.optimize(ObjType.MINIMIZE) is OptimizationStatus.OPTIMAL
    assert cbc.ObjVal == pytest.approx(-5)


def test_two_single_objectives_are_summed_and_none_is_feasibility(cbc):
    x = cbc.addVar(0, 2, Vtype.INTEGER, "x")
    assert cbc.optimize() is OptimizationStatus.OPTIMAL and cbc.ObjVal == 0
    cbc.setObjective(x)
    cbc.setObjective(x + 1)
    assert cbc.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert cbc.ObjVal == pytest.approx(5)


@pytest.mark.parametrize(
    "rows, expected",
    [
        (lambda x: [x >= 5, x <= 3], OptimizationStatus.INFEASIBLE),
        (lambda x: [x >= 1], OptimizationStatus.UNBOUNDED),
    ],
)
def test_status_mapping(rows, expected):
    m = CommonModelSolver("CLP")
    x = m.addVar(0, float("inf"), Vtype.CONTINUOUS, "x")
    for r in rows(x):
        m.addConstr(r, "")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is expected


def knapsack(sid, n=60, m=None):
    rnd = random.Random(5)
    m = m or CommonModelSolver(sid)
    xs = [m.addVar(0, 1, Vtype.BINARY, f"x{i}") for i in range(n)]
    for k in range(3):
        w = [rnd.randint(20, 100) for _ in range(n)]
        m.addConstr(m.Sum([wi * x for wi, x in zip(w, xs)]) <= sum(w) // 2, f"k{k}")
    m.setObjective(m.Sum([rnd.randint(20, 100) * x for x in xs]))
    return m


@pytest.mark.parametrize("sid", ["SCIP", "CBC"])
def test_time_limit_applies_on_every_solve(sid):
    m = knapsack(sid)
    m.Params.TimeLimit = 0.001  # a fraction of a millisecond still limits
    assert m.optimize(ObjType.MAXIMIZE) is not OptimizationStatus.OPTIMAL
    m.Params.TimeLimit = None  # removes the limit again
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL


@pytest.mark.parametrize("sid", ["SCIP", "CBC"])
def test_set_time_limit_holds_for_later_solves_and_after_clear(sid):
    m = knapsack(sid)
    m.setTimeLimit(0.001)
    assert m.optimize(ObjType.MAXIMIZE) is not OptimizationStatus.OPTIMAL
    m.Params.TimeLimit = 60  # a limit in Params wins for the solves it is set for
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    m.Params.TimeLimit = None
    assert m.optimize(ObjType.MAXIMIZE) is not OptimizationStatus.OPTIMAL
    m.clear()
    knapsack(sid, m=m)
    assert m.optimize(ObjType.MAXIMIZE) is not OptimizationStatus.OPTIMAL
    m.setTimeLimit(0)  # 0 removes the limit
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL


@pytest.mark.parametrize("sid", ["CBC", "SCIP"])
@pytest.mark.parametrize("call, what", [
    (lambda m, x: m.addVar(0, 1, Vtype.INTEGER, None), "the variable name"),
    (lambda m, x: m.addConstr(x <= 3, None), "the row name"),
    (lambda m, x: m.newIntervalVar(x, 2, x + 2, 5), "the row name"),
])
def test_names_that_are_no_text_are_refused_before_anything(sid, call, what):
    m = CommonModelSolver(sid)
    x = m.addVar(0, 10, Vtype.INTEGER, "x")
    with pytest.raises(TypeError, match=f"{what} must be a str, got"):
        call(m, x)
    assert (m.numVars(), m.numConstraints(), m.numVars(Vtype.INTEGER)) == (1, 0, 1)


@pytest.mark.parametrize("weight", [None, "2", [1]])
def test_an_objective_weight_that_is_no_number_is_refused_by_name(cbc, weight):
    x = cbc.addVar(0, 10, Vtype.INTEGER, "x")
    with pytest.raises(TypeError, match="the weight of an objective must be a number, got"):
        cbc.setObjectiveN(x, 0, weight=weight)
    cbc.setObjectiveN(x, 0, weight=2)
    assert cbc.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and cbc.ObjVal == 20


def test_set_time_limit_checks_its_argument(cbc):
    cbc.setTimeLimit(1.5)
    with pytest.raises(ValueError, match="time limit"):
        cbc.setTimeLimit(-1)
    for bad in ["10", None]:
        with pytest.raises(TypeError, match="the time limit must be a number of seconds"):
            cbc.setTimeLimit(bad)
    import numpy as np

    cbc.setTimeLimit(np.int8(3))  # 3000 ms: no overflow of the int8
    assert cbc._time_limit_ms == 3000


@pytest.mark.parametrize("sid", ["CBC", "SCIP", "HiGHS", "SAT"])
@pytest.mark.parametrize("field", ["MIPGap", "Precision"])
def test_gap_and_precision_that_are_no_numbers_are_refused_by_name(sid, field):
    m = knapsack(sid, 5)
    setattr(m.Params, field, "x")
    with pytest.raises(TypeError, match=f"Params.{field} must be a number, got 'x'"):
        m.optimize(ObjType.MAXIMIZE)


@pytest.mark.parametrize("sid", ["CBC", "SCIP", "HiGHS"])
def test_enable_output_false_silences_the_engine_again(capfd, sid):
    m = knapsack(sid, 20)
    m.optimize(ObjType.MAXIMIZE)
    assert capfd.readouterr().out.strip() == ""
    m.Params.EnableOutput = True
    m.optimize(ObjType.MAXIMIZE)
    assert capfd.readouterr().out.strip() != ""
    m.Params.EnableOutput = False
    m.optimize(ObjType.MAXIMIZE)
    assert capfd.readouterr().out.strip() == ""


def test_wall_time_is_the_last_solve():
    m = knapsack("SCIP", 200)
    assert m.wall_time() == 0
    m.optimize(ObjType.MAXIMIZE)
    first = m.wall_time()
    m.clear()
    x = m.addVar(0, 1, Vtype.CONTINUOUS, "x")
    m.setObjective(x)
    import time

    time.sleep(0.3)  # the engine's own clock runs from the solver's creation
    m.optimize()
    assert first > 0 and m.wall_time() < 200


@pytest.mark.parametrize(
    "sid, gap", [("SAT", 0.05), ("SAT", None), ("CBC", 0.05), ("CBC", 0)],
)
def test_gap_and_precision_reach_the_engine(sid, gap):
    m = knapsack(sid, 20)
    m.Params.MIPGap = gap
    m.Params.Precision = 1e-7
    import contextlib

    # CBC takes no primal tolerance: the solve says so
    with pytest.warns(UserWarning, match="Precision") if sid == "CBC" else contextlib.nullcontext():
        assert m.optimize(ObjType.MAXIMIZE) in (OptimizationStatus.OPTIMAL, OptimizationStatus.FEASIBLE)


def test_set_num_threads(cbc, monkeypatch):
    calls = []
    monkeypatch.setattr(pywraplp.Solver, "SetNumThreads", lambda s, n: calls.append((s, n)))
    assert cbc.setNumThreads(2) is None
    with pytest.raises(TypeError):
        cbc.setNumThreads(1.5)
    for bad in (0, -3, 2**31, 2**70):
        with pytest.raises(ValueError, match="number of threads must be between 1 and"):
            cbc.setNumThreads(bad)
    first = solver_of(cbc)
    cbc.clear()  # the fresh engine solver gets the thread count too
    assert calls == [(first, 2), (solver_of(cbc), 2)]


# ------------------------------------------------------------------------------------------------
# Row bounds and automatic big-M


@pytest.fixture
def xy():
    m = CommonModelSolver("CBC")
    x = m.addVar(0, 10, Vtype.CONTINUOUS, "x")
    y = m.addVar(-4, 1, Vtype.CONTINUOUS, "y")
    return m, x, y


def test_calc_ava_m(xy):
    m, x, y = xy
    assert m.calc_ava_m(x + 2 * y - 3) == 22
    assert m.calc_ava_m(m.addVar(0, 1, Vtype.CONTINUOUS)) == 2
    one = m.calc_ava_m(m.Sum([]))
    assert one == 1 and type(one) is int
    big = m.addVar(0, INF, Vtype.CONTINUOUS)
    capped = m.calc_ava_m(big + x)
    assert capped == INF and type(capped) is int
    edge = m.calc_ava_m(m.addVar(0, INF - 1, Vtype.CONTINUOUS))  # exactly INFINITY is kept
    assert edge == INF and type(edge) is float
    assert m.calc_ava_m(7) == 8


class SmallInfinity(CommonModelSolver):
    """A backend whose INFINITY property is overridden: automatic big-M values follow it."""

    INFINITY = property(lambda self: 100)


def test_calc_ava_m_is_capped_by_the_infinity_property():
    m = SmallInfinity("CBC")
    x = m.addVar(0, 1000, Vtype.CONTINUOUS, "x")
    assert m.calc_ava_m(x) == 100 and type(m.calc_ava_m(x)) is int
    assert m.calc_ava_m(0.01 * x) == pytest.approx(11)
    assert m.calc_ava_m(1000) == 100


def test_infinity_property_as_m_asks_for_the_automatic_big_m():
    m = SmallInfinity("CBC")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    x = m.addVar(0, 5, Vtype.CONTINUOUS, "x")
    before = m.numConstraints()
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 2, 100, "i")
    row = m.getConstrs()[before]
    # x <= 2 when b = 1: the big-M derived from x's bounds is 5 - 2 = 3, not 100.
    assert max(abs(row.GetCoefficient(v)) for v in (b, x)) == pytest.approx(3)


def test_calc_ava_m_zero_coefficient_on_unbounded_variable(xy):
    m, x, _ = xy
    free = m.addVar(-math.inf, math.inf, Vtype.CONTINUOUS, "free")
    value = m.calc_ava_m(x + 0 * free)
    assert value == 11 and not math.isnan(value)
    assert m.calc_ava_m(x + free) == INF


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda x, y: x + y + 3 <= 10, (-INF, 7.0, {"x": 1, "y": 1})),
        (lambda x, y: x + 3 >= 1, (-2.0, INF, {"x": 1})),
        (lambda x, y: x + 3 == 10, (7.0, 7.0, {"x": 1})),
        (lambda x, y: x + 2 <= y, (-INF, -2.0, {"x": 1, "y": -1})),
        (lambda x, y: pywraplp.LinearConstraint(x + 1, -INF, INF), (-INF, INF, {"x": 1})),
    ],
)
def test_calc_lbub_and_expr(xy, make, expected):
    m, x, y = xy
    lb, ub, expr = m.calc_lbub_and_expr(make(x, y))
    assert (lb, ub) == expected[:2]
    coeffs = {(k.name() if hasattr(k, "name") else "c"): v for k, v in expr.GetCoeffs().items() if v}
    assert coeffs == expected[2]


def test_linear_constraint_row_class(xy):
    _, x, y = xy
    r = _change_to_linear_constraint(x + y + 3 <= 10)
    assert isinstance(r, LinearConstraint) and isinstance(r, pywraplp.LinearConstraint)
    assert r.lbAndUb() == (-INF, 7.0)
    assert r.linear_expr().GetCoeffs()[pywraplp.OFFSET_KEY] == 3
    with pytest.raises(TypeError, match="linear row"):
        _change_to_linear_constraint(True)


# ------------------------------------------------------------------------------------------------
# Model files


def small_model(sid="CBC"):
    m = CommonModelSolver(sid)
    x = m.addVar(0, 10, Vtype.INTEGER, "x_(0, 1)")
    y = m.addVar(0, 10, Vtype.CONTINUOUS, "y[1,2]")
    z = m.addVar(0, 1, Vtype.BINARY, "e1")
    w = m.addVar(0, 5, Vtype.CONTINUOUS, "inf")
    m.addConstr(x + y + z + w <= 7.5, "c[0]")
    m.addConstr(x - 2 * z >= 1, "row one")
    m.setObjective(x + 2 * y + 3 * z + w)
    return m, (x, y, z, w)


def read_back_scip(path):
    pyscipopt = pytest.importorskip("pyscipopt")
    s = pyscipopt.Model()
    s.hideOutput()
    s.readProblem(str(path))
    s.optimize()
    return s.getObjVal()


def read_back_cplex(path):
    cplex = pytest.importorskip("cplex")
    c = cplex.Cplex()
    for stream in (c.set_results_stream, c.set_log_stream, c.set_warning_stream, c.set_error_stream):
        stream(None)
    c.read(str(path))
    c.solve()
    return c.solution.get_objective_value()


@pytest.mark.parametrize("suffix", [".lp", ".LP", ".Lp", ".mps", ".MPS"])
@pytest.mark.parametrize("reader", [read_back_scip, read_back_cplex])
def test_written_files_read_back(tmp_path, suffix, reader):
    m, (x, y, z, w) = small_model()
    # the file holds the objective that the last optimize installed:
    # maximise x + 2y + 3z + w over x + y + z + w <= 7.5, x - 2z >= 1 gives 14 (x=1, y=6.5)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(14)
    path = tmp_path / f"Model{suffix}"
    m.write(str(path))
    assert path.exists() and path.name == f"Model{suffix}"
    text = path.read_text(encoding="utf-8")
    # the model's own names are kept in comment lines only
    body = "\n".join(line for line in text.splitlines() if not line.startswith(("\\", "*")))
    assert "[" not in body and "(" not in body and " inf " not in body
    assert "zarn-name v x__0__1_ x_(0,%201)" in text and "zarn-name r row_one row%20one" in text
    assert reader(path) == pytest.approx(14)
    # the model keeps its own names
    assert [v.name() for v in m.getVars()] == ["x_(0, 1)", "y[1,2]", "e1", "inf"]
    assert [r.name() for r in m.getConstrs()] == ["c[0]", "row one"]


def test_write_obfuscated_mps(tmp_path):
    m, _ = small_model()
    m.write(str(tmp_path / "m.mps"), obfuscated=True)
    text = (tmp_path / "m.mps").read_text()
    assert "x_(0" not in text and "ENDATA" in text


@pytest.mark.parametrize("name", ["m.txt", "modellp", "m", "m.lp.gz"])
def test_write_unknown_suffix_raises_before_opening(tmp_path, name):
    m, _ = small_model()
    path = tmp_path / name
    with pytest.raises(ValueError, match="suffix"):
        m.write(str(path))
    assert not path.exists()


@pytest.mark.parametrize("name", ["m.proto", "m.PROTO"])
def test_write_proto_refused(tmp_path, name):
    m, _ = small_model()
    path = tmp_path / name
    path.write_text("keep")
    with pytest.raises(TypeError, match=".proto 导出异常，待修复"):
        m.write(str(path))
    assert path.read_text() == "keep"


def test_read_refused(tmp_path):
    m, _ = small_model()
    m.write(str(tmp_path / "m.lp"))
    with pytest.raises(RuntimeError, match="not implemented"):
        m.read(str(tmp_path / "m.lp"))


def test_empty_model_writes_a_readable_file(tmp_path):
    m = CommonModelSolver("CBC")
    m.write(str(tmp_path / "e.lp"))
    assert "End" in (tmp_path / "e.lp").read_text()


# ------------------------------------------------------------------------------------------------
# Engines that index columns and rows by name


@pytest.mark.parametrize("sid", WHEEL_IDS)
def test_repeated_names_never_abort_a_solve(sid):
    m = CommonModelSolver(sid)
    vt = Vtype.CONTINUOUS if sid in LP_IDS else Vtype.INTEGER
    x1 = m.addVar(0, 3, vt, "x")
    x2 = m.addVar(0, 3, vt, "x")
    m.addVar(0, 3, vt, "auto_v_000000003")  # the engine's own name of the next unnamed column
    free = m.addVar(0, 3, vt, "")
    for ub in (5, 4, 6):
        m.addConstr(x1 + x2 + free <= ub, "r")
    m.addConstr(x1 >= 1, "auto_c_000000004")
    m.addConstr(x2 >= 1, "")
    m.setObjective(x1 + x2 + free)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.ObjVal == pytest.approx(4)
    var_names = [v.name() for v in m.getVars()]
    row_names = [r.name() for r in m.getConstrs()]
    if sid == "CBC":  # CBC needs unique names: repeats get a suffix
        assert var_names == ["x", "x_1", "auto_v_000000003", "auto_v_000000003_1"]
        assert row_names[:5] == ["r", "r_1", "r_2", "auto_c_000000004", "auto_c_000000004_1"]
    else:
        assert var_names[:3] == ["x", "x", "auto_v_000000003"]
        assert row_names[:4] == ["r", "r", "r", "auto_c_000000004"]


def test_cbc_keeps_names_unique_across_many_repeats():
    # Enough names that the book of taken names grows several times, with repeats early and late,
    # and given names that are the suffixed forms of earlier repeats.
    m = CommonModelSolver("CBC")
    given = [f"c{k % 100}" for k in range(300)] + ["c7_1", "c7_1", "c299", "c99_2"]
    xs = [m.addVar(0, 1, Vtype.CONTINUOUS, name) for name in given]
    for k, x in enumerate(xs):
        m.addConstr(x <= 1, f"r{k % 3}")
    expected = ([f"c{k}" for k in range(100)] + [f"c{k}_1" for k in range(100)] + [f"c{k}_2" for k in range(100)]
                + ["c7_1_1", "c7_1_2", "c299", "c99_2_1"])
    assert [v.name() for v in m.getVars()] == expected
    rows = [r.name() for r in m.getConstrs()]
    assert rows[:6] == ["r0", "r1", "r2", "r0_1", "r1_1", "r2_1"] and len(set(rows)) == len(rows) == len(xs)
    m.setObjective(sum(xs[:3]))
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(3)


@pytest.mark.parametrize("given, expected", [
    (["c", "c_2", "c", "c", "c"], ["c", "c_2", "c_1", "c_3", "c_4"]),
    (["c", "c", "c_2", "c", "c_4", "c"], ["c", "c_1", "c_2", "c_3", "c_4", "c_5"]),
    (["c", "c", "c_1", "c", "c_1"], ["c", "c_1", "c_1_1", "c_2", "c_1_2"]),
])
def test_cbc_gives_a_repeated_name_the_first_free_suffix(given, expected):
    m = CommonModelSolver("CBC")
    assert [m.addVar(0, 1, Vtype.CONTINUOUS, name).name() for name in given] == expected
    m.clear()
    assert [m.addVar(0, 1, Vtype.CONTINUOUS, name).name() for name in given] == expected


def test_repeated_names_after_clear():
    m = CommonModelSolver("CBC")
    m.addVar(0, 1, Vtype.INTEGER, "x")
    m.clear()
    assert m.addVar(0, 1, Vtype.INTEGER, "x").name() == "x"


def test_quicksum_of_engine_variables_is_one_flat_sum():
    import zarn

    m = zarn.Model("GLOP")
    x = m.addVars(3, 4, name="x")
    row = x.quicksum(1, "*")
    assert type(row).__name__ == "SumArray" and len(row._SumArray__array) == 4
    total = x.sum() + 2 * x.sum("*", 0)
    m.addConstr(total <= 10)
    m.addConstr(row >= 1)
    m.setObjective(x.sum())
    assert m.optimize(zarn.MAXIMIZE) == zarn.OPTIMAL and abs(m.ObjVal - 10) < 1e-6
    assert sum(v.X for v in x.select(1, "*")) >= 1 - 1e-6


# ------------------------------------------------------------------------------------------------
# Values are read only while the last solve's solution stands (the engine would answer 0).

NO_SOLUTION = {
    "never solved": (lambda m, x: None, "not been solved"),
    "infeasible": (lambda m, x: (m.addConstr(x >= 7, "c"), m.setObjective(x), m.optimize()), "ended with"),
    "unbounded": (lambda m, x: (m.setObjective(m.addVar(0, math.inf, Vtype.CONTINUOUS, "u")),
                                m.optimize(ObjType.MAXIMIZE)), "ended with"),
    "a row added since": (lambda m, x: (m.setObjective(x), m.optimize(), m.addConstr(x <= 2, "c")), "added since"),
    "a variable added since": (lambda m, x: (m.setObjective(x), m.optimize(), m.addVar(0, 1, Vtype.BINARY, "b")),
                               "added since"),
    "cleared": (lambda m, x: (m.setObjective(x), m.optimize(), m.clear()), "not been solved"),
}


@pytest.mark.parametrize("sid", ["CBC", "SCIP"])
@pytest.mark.parametrize("prepare, message", NO_SOLUTION.values(), ids=NO_SOLUTION.keys())
def test_values_without_a_solution_are_refused(sid, prepare, message):
    m = CommonModelSolver(sid)
    x = m.addVar(0, 5, Vtype.INTEGER, "x")
    prepare(m, x)
    cleared = prepare is NO_SOLUTION["cleared"][0]
    reads = [lambda: m.ObjVal] + ([] if cleared else [lambda: m.valueExpression(x), lambda: x.X])
    for read in reads:
        with pytest.raises(RuntimeError, match=message):
            read()
    assert m.valueExpression(3) == 3  # a number is its own value
    if cleared:
        assert x.X == 0  # a variable made before clear reads the solution of its own (old) model
        with pytest.raises(ValueError, match="not a variable of this model"):
            m.valueExpression(x)  # but it has no value in the cleared model


def test_values_after_a_solve_and_a_new_objective():
    m = CommonModelSolver("CBC")
    x = m.addVar(0, 5, Vtype.INTEGER, "x")
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert m.valueExpression(2 * x) == pytest.approx(10) and m.ObjVal == pytest.approx(5) and x.X == 5


@pytest.mark.parametrize("sid", ["GLOP", "CLP", "PDLP", "HIGHS_LP"])
def test_linear_programming_engines_refuse_integer_variables(sid):
    # GLOP once reported OPTIMAL 2.5 for an integer x <= 2.5; CLP failed without a reason.
    m = CommonModelSolver(sid)
    x = m.addVar(0, 2.5, Vtype.INTEGER, "x")
    m.setObjective(x)
    with pytest.raises(ValueError, match="linear programs only, and variable 'x' is integer"):
        m.optimize(ObjType.MAXIMIZE)
    n = CommonModelSolver(sid)
    y = n.addVar(0, 2.5, Vtype.CONTINUOUS, "y")
    n.addConstr(y <= 10, "c")  # CLP fails on a model without rows
    n.setObjective(y)
    assert n.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and n.ObjVal == pytest.approx(2.5)


@pytest.mark.parametrize("sid", ["SAT", "BOP"])
def test_integer_engines_refuse_continuous_variables(sid):
    # SAT once reported OPTIMAL 3 for this model, whose optimum is 3.5 at x = 2.5, y = 1.
    m = CommonModelSolver(sid)
    x, y = m.addVar(0, 2.5, Vtype.CONTINUOUS, "x"), m.addVar(0, 3, Vtype.CONTINUOUS, "y")
    m.addConstr(2 * x + 2 * y <= 7, "c")
    m.setObjective(x + y)
    with pytest.raises(ValueError, match="integer variables only, and variable 'x' is continuous"):
        m.optimize(ObjType.MAXIMIZE)
    n = CommonModelSolver(sid)
    b = [n.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(3)]
    n.addConstr(b[0] + b[1] + b[2] <= 2, "c")
    n.setObjective(b[0] + 2 * b[1] + 3 * b[2])
    assert n.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and n.ObjVal == pytest.approx(5)
