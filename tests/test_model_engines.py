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
