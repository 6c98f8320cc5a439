"""Another thread's operations on a linear model while its engine solves (the engines let other
threads run meanwhile) are refused; the engine crashed on a change under its solve."""
import pytest

from child import run_child

CHILD = """
import random, threading, time
import zarn
from zarn import Vtype, ObjType

SID, FIELD = {sid!r}, {field!r}
m = zarn.Model(SID)
backend = m._Model__model
rnd = random.Random(3)
xs = [m.addVar(0, 1, Vtype.BINARY, f"x{{i}}") for i in range(60)]
for k in range(4):  # market split rows: hard for every engine
    a = [rnd.randint(0, 99) for _ in xs]
    m.addConstr(sum(c * x for c, x in zip(a, xs)) == sum(a) // 2, f"r{{k}}")
m.setObjective(xs[0])
m.setTimeLimit(2)

def engine_field():
    return getattr(backend, FIELD)

results = []
def other():
    deadline = time.time() + 5
    while not isinstance(engine_field(), str) and time.time() < deadline:
        time.sleep(0)
    for name, call in [("addVar", lambda: m.addVar(0, 3, Vtype.INTEGER, "late")),
                       ("addConstr", lambda: m.addConstr(xs[1] <= 0, "late")),
                       ("optimize", lambda: m.optimize()),
                       ("clear", lambda: m.clear()),
                       ("close", lambda: m.close()),
                       ("numVars", lambda: m.numVars())]:
        try:
            call()
            results.append(f"{{name}} ok")
        except RuntimeError as e:
            results.append(f"{{name}} refused" if "being solved" in str(e) else f"{{name}} {{e}}")

t = threading.Thread(target=other)
t.start()
status = m.optimize(ObjType.MAXIMIZE)
t.join()
print(";".join(results))
print(m.numVars(), m.numConstraints())
m.setTimeLimit(1)
print(m.optimize(ObjType.MAXIMIZE) is not None)
"""


@pytest.mark.parametrize("sid, field", [("SCIP", "_CommonModelSolver__solver"), ("CBC", "_CommonModelSolver__solver"),
                                        ("CPLEX", "_CplexMpSolver__model")])
def test_operations_of_another_thread_during_a_solve_are_refused(sid, field):
    out = run_child(CHILD.format(sid=sid, field=field), timeout=120)
    lines = out.strip().splitlines()
    assert lines[0] == ";".join(f"{op} refused" for op in
                                ["addVar", "addConstr", "optimize", "clear", "close", "numVars"])
    assert lines[1:] == ["60 4", "True"]  # nothing was added, and the model solves again
