"""A CP-SAT model while it is being solved: user code runs inside the search (the solution callback);
changing the model or solving it again from there is refused, reading values stays allowed.

Before the guard, these calls aborted the interpreter (an engine check) or crashed it later, so each
scenario runs in a child interpreter."""
import json

import pytest

pytest.importorskip("ortools")

from child import run_child  # noqa: E402

PRELUDE = '''
import inspect, json
from zarn.cpmodel import CpModel
from zarn.cpsolver import CpModelSolver
from zarn.callback import ICpSolutionCallback
from zarn.constants import Vtype, CpDomain, ObjType, CmpType

READING = {"Sum", "wall_time", "iterations", "nodes", "getVars", "getConstrs", "calc_ava_m",
           "calc_lbub_and_expr", "numVars", "numConstraints", "write", "valueExpression", "getVarType",
           "showCpAssumptionResult", "statistics", "reportKpis", "reportMultiObjValue", "kpiByName",
           "kpiValueByName", "numOfKpis", "sum", "X", "addKpi", "removeKpi", "clearKpis", "INFINITY", "name",
           "Params", "ObjVal", "WallTime", "_map_status", "_check_is_same_scale_fator",
           "_check_cpvar_scale_change", "_change_cpvaraffine_to_expression", "_calc_lb_ub_scale"}
# Operations that check their arguments first (before any change): called with good ones.
GOOD = {"addGenConstrMax": lambda x: (x, CmpType.EQUAL, [x]), "addGenConstrMin": lambda x: (x, CmpType.EQUAL, [x])}


def small(model):
    x = model.addVar(0, 5, Vtype.INTEGER, "x")
    y = model.addVar(0, 5, Vtype.INTEGER, "y")
    model.addConstr(x + y <= 6, "c")
    model.setObjective(x + y)
    return x, y


def operations(cls):
    """Every operation of the class (public, and the backend's own internal ones), by name."""
    names = []
    for name in dir(cls):
        if name.startswith("__") or name in READING:
            continue
        if callable(inspect.getattr_static(cls, name)) or name == "__init__":
            names.append(name)
    return names + ["__init__"]


def try_all(model, names, arg):
    """Calls each operation with placeholder arguments: the guard must answer before they are read."""
    seen = {}
    for name in names:
        fn = getattr(model, name)
        if name in GOOD:
            fn = (lambda f, args: lambda *_: f(*args))(fn, GOOD[name](arg))
        elif name == "addVarsFromDomain":
            fn = (lambda f: lambda *a: f(*a, domain=None))(fn)
        try:
            params = [p for p in inspect.signature(fn).parameters.values()
                      if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        except (TypeError, ValueError):
            params = [None]
        try:
            fn(*[arg] * len(params)) if params else fn()
            seen[name] = "ok"
        except RuntimeError as e:
            seen[name] = "solving" if "the model is being solved" in str(e) else repr(e)
        except Exception as e:
            seen[name] = repr(e)
    return seen
'''


@pytest.mark.parametrize("facade", [True, False], ids=["CpModel", "CpModelSolver"])
def test_every_change_refused_inside_the_callback(facade):
    out = run_child(f'''
        model = CpModel() if {facade} else CpModelSolver()
        x, y = small(model)
        seen, values = {{}}, []

        class Inside(ICpSolutionCallback):
            def on_solution_callback(self):
                if not seen:
                    seen.update(try_all(model, operations(type(model)), x))
                    seen["addVars"] = try_all(model, ["addVars"], 2)["addVars"]
                    seen["addVarsFromDomain"] = try_all(model, ["addVarsFromDomain"], 2)["addVarsFromDomain"]
                values.append((self.value(x), self.value(y), self.value(x + 2 * y)))

        model.setCpSolutionCallback(Inside())
        status = model.optimize()
        print(json.dumps({{"seen": seen, "status": status.name, "values": values[-1],
                          "after": [x.X, y.X, model.valueExpression(x + y)]}}))
    ''', prelude=PRELUDE)
    got = json.loads(out.strip().splitlines()[-1])
    refused = {k: v for k, v in got["seen"].items() if v != "solving"}
    assert refused == {}
    assert got["status"] == "OPTIMAL"
    assert got["values"] == [0, 0, 0] and got["after"] == [0, 0, 0]


def test_the_mark_ends_with_the_solve_normally_or_by_an_error():
    out = run_child('''
        model = CpModel()
        x, y = small(model)
        calls = []

        class Inside(ICpSolutionCallback):
            def on_solution_callback(self):
                try:
                    model.optimize()
                except RuntimeError as e:
                    calls.append(str(e))
                if len(calls) > 1:
                    raise KeyError("boom")

        model.setCpSolutionCallback(Inside())
        model.optimize()
        model.addConstr(x >= 2, "later")    # changes and a new solve work again
        try:
            model.optimize()                # the callback's error ends this one
        except KeyError:
            calls.append("raised")
        model.clear()                       # drops the callback
        model.setObjective(x + y)
        print(model.optimize().name, x.X, y.X, model.numConstraints(), calls[-1])
        print(calls[0])
    ''', prelude=PRELUDE)
    assert out.split()[:5] == ["OPTIMAL", "2", "0", "2", "raised"]
    assert "optimize is not possible until the solve returns" in out


def test_another_model_may_be_built_and_solved_inside_the_callback():
    out = run_child('''
        model = CpModel()
        x, y = small(model)
        inner = []

        class Inside(ICpSolutionCallback):
            def on_solution_callback(self):
                if inner:
                    return
                other = CpModel()
                z = other.addVar(0, 3, Vtype.INTEGER, "z")
                other.setObjective(z)
                inner.append((other.optimize(obj_type=ObjType.MAXIMIZE).name, z.X))
                # the outer model is still in its solve after the other one was changed and solved
                try:
                    model.addVar(0, 1, Vtype.INTEGER, "late")
                    inner.append("added")
                except Exception as e:
                    inner.append("refused" if "until the solve returns" in str(e) else repr(e))
                other.addVar(0, 1, Vtype.INTEGER, "w")

        model.setCpSolutionCallback(Inside())
        print(model.optimize().name, inner[0][0], inner[0][1], inner[1], model.numVars())
    ''', prelude=PRELUDE)
    assert out.split() == ["OPTIMAL", "OPTIMAL", "3", "refused", "2"]


def test_a_callback_in_use_is_refused_for_a_second_solve():
    # The engine keeps one search per callback object; a second aborted the process.
    out = run_child('''
        model = CpModel()
        x, y = small(model)
        seen = []

        class Inside(ICpSolutionCallback):
            def on_solution_callback(self):
                if seen:
                    return
                other = CpModel()
                other.setObjective(other.addVar(0, 3, Vtype.INTEGER, "z"))
                other.setCpSolutionCallback(self)
                try:
                    other.optimize()
                    seen.append("solved")
                except RuntimeError as e:
                    seen.append("refused" if "in use by a solve that has not returned" in str(e) else repr(e))
                other.setCpSolutionCallback(None)
                seen.append(other.optimize().name)

        cb = Inside()
        model.setCpSolutionCallback(cb)
        print(model.optimize().name, *seen)
        again = CpModel()
        again.setObjective(again.addVar(0, 2, Vtype.INTEGER, "w"))
        again.setCpSolutionCallback(cb)  # free again once the solve returned
        print(again.optimize().name)
    ''', prelude=PRELUDE)
    assert out.split() == ["OPTIMAL", "refused", "OPTIMAL", "OPTIMAL"]
