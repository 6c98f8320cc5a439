"""The solution callback base class and its use by the CP-SAT backend."""
import json

import pytest

pytest.importorskip("ortools")

from ortools.sat.python import cp_model  # noqa: E402

from zarn import ObjType, OptimizationStatus, Vtype  # noqa: E402
from zarn.callback import ICpSolutionCallback  # noqa: E402
from zarn.cpsolver import CpModelSolver  # noqa: E402
from child import run_child  # noqa: E402


def queens(n, **kw):
    m = CpModelSolver(**kw)
    q = [m.addVar(0, n - 1, Vtype.INTEGER, f"q{i}") for i in range(n)]
    m.addCpGenConstrAllDifferent(q, "cols")
    m.addCpGenConstrAllDifferent([q[i] + i for i in range(n)], "d1")
    m.addCpGenConstrAllDifferent([q[i] - i for i in range(n)], "d2")
    enumerate_all(m._CpModelSolver__solver)
    return m, q


def enumerate_all(solver):
    """Every solution, one search worker: the solutions and their count do not depend on the
    engine's choice of workers (it uses one for enumeration only while num_workers is unset)."""
    solver.parameters.enumerate_all_solutions = True
    solver.parameters.num_workers = 1


class Recorder(ICpSolutionCallback):
    def __init__(self, variables, stop_after=None):
        super().__init__()
        self.variables, self.stop_after, self.rows, self.times = variables, stop_after, [], []

    def on_solution_callback(self):
        self.rows.append([self.value(v) for v in self.variables])
        self.times.append(self.wall_time)
        if self.stop_after and len(self.rows) >= self.stop_after:
            self.stop_search()


def test_class_shape():
    assert ICpSolutionCallback.__mro__[1] is cp_model.CpSolverSolutionCallback
    assert ICpSolutionCallback.objective_value.__doc__ == "获取目标函数的值"
    assert ICpSolutionCallback.wall_time.__doc__ == "\n        返回创建求解器时到现在的总时间（以秒为单位）\n        "
    assert ICpSolutionCallback.__module__ == "zarn.callback"


def test_every_solution_reported():
    m, q = queens(8)
    cb = Recorder(q)
    m.setCpSolutionCallback(cb)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert len(cb.rows) == 92 and len({tuple(r) for r in cb.rows}) == 92
    assert all(isinstance(t, float) and t >= 0 for t in cb.times)
    m.clear()  # the callback is dropped
    enumerate_all(m._CpModelSolver__solver)
    m.optimize()
    assert len(cb.rows) == 92


def test_stop_search_ends_the_solve():
    m, q = queens(8)
    cb = Recorder(q, stop_after=1)
    m.setCpSolutionCallback(cb)
    assert m.optimize() == OptimizationStatus.FEASIBLE
    assert len(cb.rows) == 1


def test_base_instance_and_missing_hook_run_to_the_end():
    class Bare(ICpSolutionCallback):
        pass

    for cb in (ICpSolutionCallback(), Bare()):
        m, _ = queens(6)
        m.setCpSolutionCallback(cb)
        assert m.optimize() == OptimizationStatus.OPTIMAL


def test_objective_and_bound_in_engine_units():
    m = CpModelSolver(enable_scale=True)
    x = m.addVar(0, 300, Vtype.INTEGER, "x", 100)
    m.addConstr(x <= 1.5, "")
    m.setObjective(x)
    seen = []

    class Obj(ICpSolutionCallback):
        def on_solution_callback(self):
            seen.append((self.value(x), self.objective_value, self.best_objective_bound, self.user_time >= 0))

    m.setCpSolutionCallback(Obj())
    m.optimize(obj_type=ObjType.MAXIMIZE)
    assert seen[-1][:2] == (150, 150.0) and x.X == 1.5


def test_exception_in_hook_propagates():
    m, q = queens(5)

    class Boom(ICpSolutionCallback):
        def on_solution_callback(self):
            raise KeyError("boom")

    m.setCpSolutionCallback(Boom())
    with pytest.raises(KeyError):
        m.optimize()


def test_value_of_another_models_variable_refused():
    other = CpModelSolver()
    for _ in range(20):
        other.addVar(0, 1, Vtype.INTEGER, "o")
    stranger = other.addVar(0, 1, Vtype.INTEGER, "stranger")
    m, q = queens(4)
    errors = []

    class Peek(ICpSolutionCallback):
        def on_solution_callback(self):
            try:
                self.value(stranger)
            except ValueError as e:
                errors.append(str(e))
            self.stop_search()

    m.setCpSolutionCallback(Peek())
    m.optimize()
    assert errors and "not a variable of this model" in errors[0]


# ---------------------------------------------------------------------------------------------
# The readers check their argument before the engine reads anything (the engine reads at the
# variable's index without a check: None, a variable beyond the model or a read before any
# solution crashed the interpreter or gave garbage), so they run in a child interpreter.

READERS = ["value", "float_value", "boolean_value", "Value", "FloatValue", "BooleanValue"]

# argument -> expected outcome per reader kind (integer readers, real readers, literal readers)
READER_CASES = {
    "x": ("ok 2", "ok 2.0", "ok True"),
    "b": ("ok 1", "ok 1.0", "ok True"),
    "not b": ("ok 0", "ok 0.0", "ok False"),
    "x + 2 * b": ("ok 4", "ok 4.0", "TypeError"),
    "int": ("ok 7", "ok 7.0", "ok True"),
    "float": ("TypeError", "ok 1.5", "ok True"),
    "None": ("TypeError", "TypeError", "TypeError"),
    "str": ("TypeError", "TypeError", "TypeError"),
    "big int": ("OverflowError", "ok 1.1805916207174113e+21", "ok True"),
    "chain": ("TypeError", "TypeError", "TypeError"),
    "beyond the model": ("ValueError", "ValueError", "ValueError"),
    "negated beyond": ("ValueError", "ValueError", "ValueError"),
    "another model, same index": ("ValueError", "ValueError", "ValueError"),
    "expression beyond": ("ValueError", "ValueError", "TypeError"),
    "engine var beyond": ("ValueError", "ValueError", "ValueError"),
}

READER_PRELUDE = '''
import json
from ortools.sat.python import cp_model_helper as helper
from zarn.callback import ICpSolutionCallback
from zarn.cpsolver import CpModelSolver
from zarn.constants import Vtype

other = CpModelSolver()
near = other.addVar(0, 1, Vtype.INTEGER, "near")          # index 0, like x
for _ in range(30):
    other.addVar(0, 1, Vtype.INTEGER, "o")
far = other.addVar(0, 1, Vtype.BINARY, "far")            # index 31
chain = CpModelSolver(enable_scale=True).addVar(0, 5, Vtype.INTEGER, "s", 2) * 1.5
m = CpModelSolver()
x = m.addVar(2, 2, Vtype.INTEGER, "x")
b = m.addVar(1, 1, Vtype.BINARY, "b")
ARGS = {"x": x, "b": b, "not b": ~b, "x + 2 * b": x + 2 * b, "int": 7, "float": 1.5, "None": None, "str": "a",
        "big int": 2**70, "chain": chain, "beyond the model": far, "negated beyond": ~far,
        "another model, same index": near, "expression beyond": far + x,
        "engine var beyond": helper.IntVar(m._CpModelSolver__model_proto, 40)}

def read(cb, reader, arg):
    try:
        return "ok " + repr(getattr(cb, reader)(arg))
    except Exception as e:
        return type(e).__name__
'''


def test_readers_check_their_argument():
    out = run_child(f'''
        seen = {{}}

        class Reads(ICpSolutionCallback):
            def on_solution_callback(self):
                for reader in {READERS!r}:
                    for name, arg in ARGS.items():
                        seen[reader + "|" + name] = read(self, reader, arg)
                for index in (0, 1, 2, -1, -2, -3, 2**70, "0", None):
                    seen["SolutionIntegerValue|" + repr(index)] = read(self, "SolutionIntegerValue", index)
                    seen["SolutionBooleanValue|" + repr(index)] = read(self, "SolutionBooleanValue", index)

        m.setCpSolutionCallback(Reads())
        m.optimize()
        print(json.dumps(seen))
    ''', prelude=READER_PRELUDE)
    seen = json.loads(out.strip().splitlines()[-1])
    kind = {"value": 0, "Value": 0, "float_value": 1, "FloatValue": 1, "boolean_value": 2, "BooleanValue": 2}
    for reader in READERS:
        for name, expected in READER_CASES.items():
            assert seen[f"{reader}|{name}"] == expected[kind[reader]], (reader, name)
    indexed = {"0": ("ok 2", "ok True"), "1": ("ok 1", "ok True"), "2": ("IndexError", "IndexError"),
               "-1": ("IndexError", "ok False"), "-2": ("IndexError", "ok False"), "-3": ("IndexError", "IndexError"),
               repr(2**70): ("IndexError", "IndexError"), "'0'": ("TypeError", "TypeError"),
               "None": ("TypeError", "TypeError")}
    for index, (integer, boolean) in indexed.items():
        assert seen["SolutionIntegerValue|" + index] == integer, index
        assert seen["SolutionBooleanValue|" + index] == boolean, index


def test_readers_outside_a_solve():
    out = run_child('''
        class Keep(ICpSolutionCallback):
            pass

        cb = Keep()
        print(read(cb, "Value", x), read(cb, "value", x), read(cb, "SolutionIntegerValue", 0))
        m.setCpSolutionCallback(cb)
        m.optimize()
        late = m.addVar(0, 1, Vtype.INTEGER, "late")   # made after the solve: not in its solution
        print(read(cb, "value", x), read(cb, "BooleanValue", late), read(cb, "value", far))
        # after the solve the callback still answers for the model it solved only
        print(read(cb, "Value", near), read(cb, "float_value", near + 1), read(cb, "boolean_value", ~b))
        other.optimize()
        print(read(cb, "Value", x))
    ''', prelude=READER_PRELUDE)
    assert out.split() == ["RuntimeError", "RuntimeError", "RuntimeError", "ok", "2", "ValueError", "ValueError",
                           "ValueError", "ValueError", "ok", "False", "ok", "2"]


def test_only_the_packages_callbacks_are_taken():
    # the engine's own callbacks read without checks (None crashed the interpreter, a variable of
    # another model read a wrong value) and its bare class has no hook: they are refused when set
    out = run_child('''
        from ortools.sat.python import cp_model

        class Engine(cp_model.CpSolverSolutionCallback):
            def on_solution_callback(self):
                self.Value(None)

        for cb in (Engine(), cp_model.CpSolverSolutionCallback(), helper.SolutionCallback()):
            try:
                m.setCpSolutionCallback(cb)
                print("accepted")
            except TypeError as e:
                print("TypeError" if "ICpSolutionCallback" in str(e) else str(e))
        print(m.optimize().name)
    ''', prelude=READER_PRELUDE)
    assert out.split() == ["TypeError"] * 3 + ["OPTIMAL"]
