"""The solution callback base class and its use by the CP-SAT backend."""
import pytest

pytest.importorskip("ortools")

from ortools.sat.python import cp_model  # noqa: E402

from zarn import ObjType, OptimizationStatus, Vtype  # noqa: E402
from zarn.callback import ICpSolutionCallback  # noqa: E402
from zarn.cpsolver import CpModelSolver  # noqa: E402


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
