"""Private fields of the CP-SAT backend, of the CP facade and of the variables, overwritten with values
of the wrong type: the C++ code reads them checked, so every later operation fails cleanly (or goes
on), and none crashes the interpreter. Each field is tried in a child interpreter."""
import json

import pytest

pytest.importorskip("ortools")

from child import run_child  # noqa: E402

ENGINE_TEXTS = ("incompatible function arguments", "Invoked with", "Unable to cast", "SystemError")

BACKEND_FIELDS = ["_CpModelSolver__model", "_CpModelSolver__solver", "_CpModelSolver__line_expr_object",
                  "_CpModelSolver__int_num_vars", "_CpModelSolver__bool_num_vars", "_CpModelSolver__num_constr",
                  "_CpModelSolver__solution_callback", "_CpModelSolver__is_cpvar_change",
                  "_CpModelSolver__time_limit", "_CpModelSolver__debug_hint", "_CpModelSolver__model_proto",
                  "_CpModelSolver__var_handle", "_enable_scale", "_CpModelSolver__intervals",
                  "_CpModelSolver__solve_state", "_CpModelSolver__proto_fields", "_params"]

PRELUDE = '''
import json, sys, tempfile, os
from ortools.sat.python import cp_model as cm
from zarn.callback import ICpSolutionCallback
from zarn.constants import Vtype
from zarn.cpmodel import CpModel

class Quiet(ICpSolutionCallback):
    def on_solution_callback(self):
        self.value(x)

other = CpModel()
other_x = other.addVar(0, 3, name="o")
BAD = {"tuple": (1,), "None": None, "int": 5, "str": "x", "engine model": cm.CpModel(),
       "engine proto": cm.CpModel().proto, "engine solver": cm.CpSolver(),
       "another backend's state": other._model._CpModelSolver__solve_state,
       "another backend's intervals": other._model._CpModelSolver__intervals}
m = CpModel(enable_scale=True)
x = m.addVar(0, 5, name="x")
y = m.addVar(0, 5, name="y", scale_factor=2)
b = m.addVar(0, 1, Vtype.BINARY, name="b")
iv = m.newIntervalVar(x, 2, None, None, "iv")
other.newIntervalVar(other_x, 1, None, None, "oiv")
out = os.path.join(tempfile.mkdtemp(), "m.pb.txt")
STEPS = [
    ("addVar", lambda: m.addVar(0, 3, name="z")),
    ("addConstr", lambda: m.addConstr(x + 2 * y <= 6)),
    ("no-overlap", lambda: m.addCpNoOverlap([iv])),
    ("interval", lambda: m.newIntervalVar(x, 1, None, None, "j")),
    ("objective", lambda: m._model.setObjective(x + y)),
    ("hint", lambda: m.setHint([(x, 1)])),
    ("callback", lambda: m.setCpSolutionCallback(Quiet())),
    ("time limit", lambda: m.setTimeLimit(5)),
    ("optimize", lambda: m.optimize()),
    ("values", lambda: (x.X, y.X, x.LB, x.UB, x.VarName, m.valueExpression(x + 1))),
    ("reports", lambda: (m.numVars(), m.numConstraints(), m.ObjVal, m.wall_time(), m.nodes())),
    ("assumptions", lambda: (m.addCpBoolAssumptions([b]), m.showCpAssumptionResult())),
    ("write", lambda: m.write(out)),
    ("clear", lambda: m.clear()),
    ("close", lambda: m.close()),
]

def attempt_all(target, field):
    seen = {}
    for bad_name, bad in BAD.items():
        for step, fn in STEPS:
            try:
                setattr(target, field, bad)
            except (AttributeError, TypeError):
                seen[bad_name] = "not settable"
                break
            try:
                fn()
            except Exception as e:
                seen[bad_name + " / " + step] = type(e).__name__ + ": " + str(e)[:300]
    return seen
'''


@pytest.mark.parametrize("field", BACKEND_FIELDS)
def test_backend_fields(field):
    out = run_child(f'''
        print(json.dumps(attempt_all(m._model, {field!r})))
    ''', prelude=PRELUDE)
    seen = json.loads(out.strip().splitlines()[-1])
    assert not [k for k, v in seen.items() if any(t in v for t in ENGINE_TEXTS)], seen


@pytest.mark.parametrize("target,field", [
    ("m", "_model"), ("m", "_enable_scale"), ("m", "_global_scale_factor"), ("m", "_multi_object_expr"),
    ("x", "_solver"), ("x", "_model"), ("x", "_enable_scale"), ("x", "_scale_factor"), ("x", "_domain"),
    ("y", "_scale_factor"), ("y", "_enable_scale"), ("y", "_is_bool"),
])
def test_facade_and_variable_fields(target, field):
    out = run_child(f'''
        print(json.dumps(attempt_all({target}, {field!r})))
    ''', prelude=PRELUDE)
    seen = json.loads(out.strip().splitlines()[-1])
    assert not [k for k, v in seen.items() if any(t in v for t in ENGINE_TEXTS)], seen


def test_a_chain_whose_node_was_replaced():
    out = run_child('''
        chain = y * 1.5 + x
        seen = {}
        for bad_name, bad in BAD.items():
            chain._node = bad
            for step, fn in [("compare", lambda: chain <= 3), ("scale", lambda: chain.get_scale_factor()),
                             ("engine", lambda: chain.new_constr(False)), ("constraint", lambda: m.addConstr(chain <= 3))]:
                try:
                    fn()
                except Exception as e:
                    seen[bad_name + " / " + step] = type(e).__name__
        print(json.dumps(seen))
    ''', prelude=PRELUDE)
    seen = json.loads(out.strip().splitlines()[-1])
    assert seen and set(seen.values()) <= {"TypeError", "ValueError", "AttributeError"}, seen
