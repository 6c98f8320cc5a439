"""The facade against missing engine libraries and the real OR-Tools backend.

Each case of the error table runs in a fresh interpreter in which an engine package is blocked
from import. Backend modules of the package that are not installed yet are stood in for by
minimal modules that import their engine the way the real ones do; installed ones are used as
they are.
"""
import importlib.util
import json
import subprocess
import sys
import textwrap

import pytest

from zarn.constants import CmpType, ObjType, SOSType, Vtype

STAND_INS = {
    "commonsolver.py": """
        from ortools.linear_solver import pywraplp

        class CommonModelSolver:
            def __init__(self, solver_id="SCIP", name=""):
                self.__solver = pywraplp.Solver.CreateSolver(solver_id)
    """,
    "cplexmpsolver.py": """
        from docplex.mp.model import Model as _DocplexModel

        class CplexMpSolver:
            def __init__(self, name=""):
                self.__model = _DocplexModel(name)

            @property
            def has_cplex_env(self):
                return self.__model.environment.has_cplex
    """,
    "gurobisolver.py": """
        import gurobipy

        class GurobiSolver:
            def __init__(self, name=""):
                pass
    """,
    "scipsolver.py": """
        import pyscipopt
        from ortools.linear_solver import pywraplp

        class ScipSolver:
            def __init__(self, solver_id="SCIP_ORI", name=""):
                pass
    """,
}

SCRIPT = """
import importlib.abc, json, sys

BLOCKED = set({blocked!r})

class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] in BLOCKED:
            raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        return None

sys.meta_path.insert(0, Blocker())
import zarn
zarn.__path__.append({stand_ins!r})
try:
    zarn.Model({solver_id!r}, "m")
except Exception as e:
    print(json.dumps({{
        "type": type(e).__name__,
        "args": [str(a) for a in e.args],
        "cause": type(e.__cause__).__name__ if e.__cause__ is not None else None,
        "cause_name": getattr(e.__cause__, "name", None),
    }}))
else:
    print(json.dumps(None))
"""


@pytest.fixture(scope="module")
def stand_ins(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stand_ins")
    for file, text in STAND_INS.items():
        (folder / file).write_text(textwrap.dedent(text))
    return str(folder)


def run_blocked(stand_ins, solver_id, blocked):
    code = SCRIPT.format(blocked=sorted(blocked), stand_ins=stand_ins, solver_id=solver_id)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "solver_id, blocked, text",
    [
        ("CPLEX", {"docplex"}, "未找到cplex 库，请安装"),
        ("GUROBI", {"gurobipy"}, "未找到gurobi 库，请安装"),
        ("SCIP_ORI", {"pyscipopt"}, "未找到pyscipopt 库，请安装"),
        # SCIP_ORI also needs OR-Tools: the message names the library that is actually missing
        ("SCIP_ORI", {"ortools"}, "未找到ortools 库，请安装"),
        ("SCIP", {"ortools"}, "未找到ortools 库，请安装"),
        ("CBC", {"ortools"}, "未找到ortools 库，请安装"),
        ("cplex", {"ortools", "docplex"}, "未找到ortools 库，请安装"),
    ],
)
def test_missing_engine_library(stand_ins, solver_id, blocked, text):
    err = run_blocked(stand_ins, solver_id, blocked)
    assert err["type"] == "Exception" and err["args"] == [text]
    assert err["cause"] == "ModuleNotFoundError"
    assert err["cause_name"].split(".")[0] in blocked


def test_cplex_without_a_runtime(stand_ins):
    # docplex loads, but finds no CPLEX engine to run
    err = run_blocked(stand_ins, "CPLEX", {"cplex"})
    assert err["type"] == "Exception" and err["args"] == ["未知错误:No CPLEX environment found"]


@pytest.mark.parametrize("solver_id", ["CPLEX", "GUROBI", "SCIP_ORI", "CBC"])
def test_other_engines_are_not_needed(stand_ins, solver_id):
    everything = {"ortools", "docplex", "cplex", "gurobipy", "pyscipopt"}
    needs = {"CPLEX": {"docplex", "cplex"}, "GUROBI": {"gurobipy"}, "SCIP_ORI": {"pyscipopt", "ortools"},
             "CBC": {"ortools"}}[solver_id]
    assert run_blocked(stand_ins, solver_id, everything - needs) is None


# ---------------------------------------------------------------------------------------------
# the real OR-Tools backend, once it is part of the package

needs_ortools_backend = pytest.mark.skipif(
    importlib.util.find_spec("zarn.commonsolver") is None, reason="OR-Tools backend not built yet"
)


@needs_ortools_backend
@pytest.mark.parametrize("solver_id", ["NO_SUCH_SOLVER", "GLPK", "cplex"])
def test_an_id_ortools_cannot_serve_fails_at_construction(solver_id):
    from ortools.linear_solver import pywraplp

    import zarn

    if pywraplp.Solver.CreateSolver(solver_id) is not None:
        pytest.skip(f"the installed OR-Tools serves {solver_id}")
    with pytest.raises(Exception, match=repr(solver_id)):
        zarn.Model(solver_id)


@needs_ortools_backend
def test_a_small_model_solves_through_the_facade():
    import zarn

    m = zarn.Model("CBC", "small")
    x = m.addVar(0, 10, zarn.INTEGER, "x")
    y = m.addVar(ub=4, name="y")
    m.addConstr(x + y <= 7.5)
    m.setObjective(3 * x + 2 * y)
    assert m.optimize(zarn.MAXIMIZE) == zarn.OPTIMAL
    assert m.ObjVal == pytest.approx(22.0)
    assert m.valueExpression(x) == pytest.approx(7) and m.X(y) == pytest.approx(0.5)
    assert m.numVars() == 2 and m.numVars(zarn.INTEGER) == 1 and m.numConstraints() == 1
    assert m.getVarType(x) == zarn.INTEGER
    assert m.Params is m.Params


# Every operation of the facade against the real OR-Tools backend, each argument given under its
# parameter name: the shape the facade sends (positional or keyword, names) must be one the
# backend accepts, and the facade hands back the backend's result or None as its table says.


class Built:
    """A small model with the variables that the calls below use."""

    def __init__(self, solver_id):
        import zarn

        self.m = m = zarn.Model(solver_id, "shapes")
        self.x = m.addVar(0, 10, Vtype.INTEGER, "x")
        self.y = m.addVar(0, 4, name="y")
        self.b, self.b2, self.r = (m.addVar(vtype=Vtype.BINARY, name=n) for n in ("b", "b2", "r"))
        self.t = m.addVar(-100, 100, name="t")
        self.s1, self.s2, self.e1, self.e2 = (m.addVar(0, 30, name=n) for n in ("s1", "s2", "e1", "e2"))


def _interval(v, n):
    start, end = (v.s1, v.e1) if n == 1 else (v.s2, v.e2)
    return v.m.newIntervalVar(start=start, size=n + 2, end=end, name=f"i{n}")


E2E = [
    # (operation, call, hands back the backend's result)
    ("Sum", lambda v, p: v.m.Sum(expr_array=[v.x, v.y]), True),
    ("addVar", lambda v, p: v.m.addVar(lb=0, ub=3, vtype=Vtype.INTEGER, name="n", scale_factor=2), True),
    ("addVars", lambda v, p: v.m.addVars(2, 3, lb=0, ub=1, vtype=Vtype.BINARY, name="f", scale_factor=1),
     True),
    ("addConstr", lambda v, p: v.m.addConstr(lin_expr=v.x + v.y <= 7, name="c"), True),
    ("addConstrs", lambda v, p: v.m.addConstrs(lin_exprs=[v.x <= 5, v.y >= 1], name="cs"), False),
    ("setObjective", lambda v, p: v.m.setObjective(expr=v.x + v.y), False),
    ("setObjectiveN", lambda v, p: v.m.setObjectiveN(expr=v.x, index=0, priority=1, weight=2, name="o"), False),
    ("addGenConstrAnd", lambda v, p: v.m.addGenConstrAnd(resvar=v.r, varList=[v.b, v.b2], name="a"), False),
    ("addGenConstrOr", lambda v, p: v.m.addGenConstrOr(resvar=v.r, varList=[v.b, v.b2], name="o"), False),
    ("addGenConstrXOr", lambda v, p: v.m.addGenConstrXOr(resvar=v.r, varList=[v.b, v.b2], name="x"), False),
    ("addGenConstrPWL", lambda v, p: v.m.addGenConstrPWL(var_x=v.x, var_y=v.t, x_range=[2, 5], y_range=[1, 3, 2],
                                                         cmp_type=CmpType.EQUAL, M=None, name="p"), False),
    ("addGenConstrIndicator", lambda v, p: v.m.addGenConstrIndicator(
        binvar=v.b, binval=True, lhs=v.x, sense=CmpType.LESS_EQUAL, rhs=3, M=None, name="i"), False),
    ("addIndicator", lambda v, p: v.m.addIndicator(binvar=v.b, binval=False, constr=v.x + v.y <= 6, name="ind"),
     False),
    ("addGenConstrAbs", lambda v, p: v.m.addGenConstrAbs(resvar=v.t, var_abs=v.y, M=None, name="abs"), False),
    ("addGenConstrMultiply", lambda v, p: v.m.addGenConstrMultiply(z=v.t, l=(v.b, v.y), name="mul"), False),
    ("addRange", lambda v, p: v.m.addRange(expr=v.x + v.y, min_value=1, max_value=9.5, name="rg"), False),
    ("addConstrOr", lambda v, p: v.m.addConstrOr(constrs=[v.x <= 3, v.y >= 1], ok_num=1,
                                                 cmp_type=CmpType.GREATER_EQUAL, M=None, name="or"), False),
    ("newIntervalVar", lambda v, p: _interval(v, 1), True),
    ("addNoOverlap", lambda v, p: v.m.addNoOverlap(interval_vars=[_interval(v, 1), _interval(v, 2)], M=100,
                                                   name="no"), False),
    ("calc_lbub_and_expr", lambda v, p: v.m.calc_lbub_and_expr(constr=v.x + v.y <= 3), True),
    ("addGenConstrMax", lambda v, p: v.m.addGenConstrMax(target_expr=v.t, cmp_type=CmpType.EQUAL,
                                                         max_array=[1, v.x, v.y], name="mx", M=None), False),
    ("addGenConstrMin", lambda v, p: v.m.addGenConstrMin(target_expr=v.t, cmp_type=CmpType.EQUAL,
                                                         min_array=[v.x, v.y], name="mn", M=50), False),
    ("addSOS", lambda v, p: v.m.addSOS(type=SOSType.SOS1, vars=[v.b, v.b2], wts=[1, 2], name="sos"), False),
    ("setHint", lambda v, p: v.m.setHint(start=[(v.x, 1), (v.y, 0.5)]), False),
    ("setTimeLimit", lambda v, p: v.m.setTimeLimit(time_limit_seconds=30), False),
    ("setNumThreads", lambda v, p: v.m.setNumThreads(num_theads=1), False),
    ("optimize", lambda v, p: v.m.optimize(obj_type=ObjType.MAXIMIZE), True),
    ("wall_time", lambda v, p: v.m.wall_time(), True),
    ("iterations", lambda v, p: v.m.iterations(), True),
    ("nodes", lambda v, p: v.m.nodes(), True),
    ("getVars", lambda v, p: v.m.getVars(), True),
    ("getConstrs", lambda v, p: v.m.getConstrs(), True),
    ("numVars", lambda v, p: v.m.numVars(vtype=None), True),
    ("numConstraints", lambda v, p: v.m.numConstraints(), True),
    ("write", lambda v, p: v.m.write(filename=str(p / "m.lp"), obfuscated=False), False),
    ("valueExpression", lambda v, p: v.m.valueExpression(expression=v.x + v.y), True),
    ("getVarType", lambda v, p: v.m.getVarType(var=v.x), True),
    ("clear", lambda v, p: v.m.clear(), False),
    ("close", lambda v, p: v.m.close(), False),
]


@needs_ortools_backend
@pytest.mark.parametrize("solver_id", ["CBC", "SCIP"])
@pytest.mark.parametrize("op, call, hands_back", E2E, ids=[row[0] for row in E2E])
def test_each_operation_reaches_the_ortools_backend(tmp_path, solver_id, op, call, hands_back):
    v = Built(solver_id)
    if op == "valueExpression":  # values exist only after a solve
        with pytest.raises(RuntimeError, match="not been solved"):
            call(v, tmp_path)
        v.m.setObjective(v.x)
        v.m.optimize()
    check_operation(v, tmp_path, op, call, hands_back)


def check_operation(v, tmp_path, op, call, hands_back):
    """Runs one row of E2E on the model of `v`, then solves the model."""
    import zarn

    result = call(v, tmp_path)
    assert (result is not None) is hands_back
    if op not in ("clear", "close"):
        still_solves(v)


def still_solves(v):
    """Whatever an operation handed to the backend, the model still solves."""
    import zarn

    if v.m._flag_objective_n is None:
        v.m.setObjective(v.x)
    assert v.m.optimize(zarn.MAXIMIZE) in (zarn.OPTIMAL, zarn.FEASIBLE)
    assert isinstance(v.m.ObjVal, float)


@needs_ortools_backend
def test_read_reaches_the_ortools_backend(tmp_path):
    import zarn

    m = zarn.Model("CBC")
    m.addVar(0, 1, name="x")
    path = tmp_path / "m.lp"
    m.write(str(path))
    with pytest.raises(RuntimeError, match="not implemented"):  # the backend's own answer
        m.read(path=str(path))


def _has(module):
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


READING_BACKENDS = [
    pytest.param("SCIP_ORI", marks=pytest.mark.skipif(not _has("pyscipopt"), reason="pyscipopt missing")),
    pytest.param("CPLEX", marks=pytest.mark.skipif(not _has("docplex"), reason="docplex missing")),
    pytest.param("GUROBI", marks=pytest.mark.skipif(not _has("gurobipy"), reason="gurobipy missing")),
]

# The objective set before the read, and the one set on the model read.
OBJECTIVE_CALLS = {
    "single": lambda m, expr: m.setObjective(expr),
    "multi": lambda m, expr: m.setObjectiveN(expr, index=0, weight=1, name="k"),
}


@pytest.mark.parametrize("solver_id", READING_BACKENDS)
@pytest.mark.parametrize("before", sorted(OBJECTIVE_CALLS))
@pytest.mark.parametrize("after", sorted(OBJECTIVE_CALLS))
def test_a_model_read_takes_a_new_objective(tmp_path, solver_id, before, after):
    import zarn

    m = zarn.Model(solver_id)
    x = m.addVar(0, 3, name="x")
    y = m.addVar(0, 2, name="y")
    m.addConstr(x + y <= 4)
    OBJECTIVE_CALLS[before](m, x)
    path = tmp_path / "m.lp"
    m.write(str(path))

    # A read that fails replaces nothing: the objective record stays, and so does its refusal.
    with pytest.raises(Exception):
        m.read(str(tmp_path / "missing.lp"))
    assert len(m._multi_object_expr) == 1
    with pytest.raises(Exception, match="单一目标"):
        m.setObjective(x)

    m.read(str(path))
    assert m._flag_objective_n is None and list(m._multi_object_expr) == []
    by_name = {v.VarName: v for v in m.getVars()}
    OBJECTIVE_CALLS[after](m, by_name["y"] + 2 * by_name["x"])
    assert len(m._multi_object_expr) == 1
    assert m.optimize(zarn.MAXIMIZE) == zarn.OPTIMAL
    assert m.ObjVal == pytest.approx(7.0)


@pytest.mark.parametrize("solver_id", ["CBC", "SCIP_ORI", "GUROBI", "CPLEX"])
@pytest.mark.parametrize("how", ["instance", "subclass"])
def test_add_var_reaches_the_backends_add_var_as_it_is_now(solver_id, how):
    import zarn

    m = zarn.Model(solver_id)
    b = m._Model__model
    own = type(b).addVar
    seen = []

    def spy(self, lb, ub, vtype, name):
        seen.append((lb, ub, vtype, name))
        return own(self, lb=lb, ub=ub, vtype=vtype, name=name)

    if how == "instance":
        b.addVar = spy.__get__(b)
    else:
        b.__class__ = type("Sub", (type(b),), {"addVar": spy})
    x = m.addVar(0, 4, zarn.INTEGER, "x")
    y = m.addVar(vtype=zarn.BINARY, lb=-3, ub=9)
    assert seen == [(0, 4, zarn.INTEGER, "x"), (0, 1, zarn.BINARY, "")]
    if how == "instance":
        del b.addVar
    else:
        b.__class__ = type(b).__mro__[1]
    z = m.addVar(0, 2, zarn.CONTINUOUS, "z")
    assert len(seen) == 2
    m.setObjective(x + y + z)
    assert m.optimize(zarn.MAXIMIZE) == zarn.OPTIMAL and m.ObjVal == pytest.approx(7)
