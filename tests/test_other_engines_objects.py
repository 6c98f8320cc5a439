"""Objects of another engine's package handed to a model are refused before its engine meets them:
gurobipy's expressions and pyscipopt's kill the process together, and docplex keeps another engine's
objective until the solve fails on it."""
import pytest

from child import ATTEMPT, run_child

pytest.importorskip("gurobipy")
pytest.importorskip("pyscipopt")

CASES = {
    "SCIP Sum, a Gurobi expression": "s.Sum([p, 2 * q + 1])",
    "SCIP Sum, a Gurobi variable after a number": "s.Sum([1, q])",
    "SCIP Sum, a Gurobi expression after other objects": "s.Sum([p, 'a', 2 * q + 1])",
    "SCIP objective weight, a Gurobi expression": "s.setObjectiveN(p, 0, weight=2 * q + 1)",
    "Gurobi Sum, a SCIP variable": "g.Sum([q, p])",
    "Gurobi Sum, a SCIP expression": "g.Sum(iter([q, 3 * p]))",
    "Gurobi abs of a SCIP expression": "g.addGenConstrAbs(q, 3 * p + 2)",
    "Gurobi indicator rows of a SCIP expression": "g.addGenConstrIndicator(b, True, 3 * p, CmpType.EQUAL, 1)",
    "CPLEX objective, a Gurobi expression": "c.setObjective(2 * q + 1)",
    "CPLEX objective, a SCIP variable": "c.setObjectiveN(p, 0)",
}


def test_other_engines_objects_are_refused_by_name():
    body = "".join(f"attempt({name!r}, lambda: {call})\n" for name, call in CASES.items())
    out = run_child(ATTEMPT + """
import zarn
from zarn import CmpType, ObjType, Vtype
g = zarn.Model("GUROBI"); q = g.addVar(0, 5, name="q"); b = g.addVar(0, 1, Vtype.BINARY, name="b")
s = zarn.Model("SCIP_ORI"); p = s.addVar(0, 5, name="p")
c = zarn.Model("CPLEX"); y = c.addVar(0, 4, name="y")
""" + body + """
c.setObjective(y)  # the model takes an objective of its own after the refusals
print("counts", g.numVars(), g.numConstraints(), s.numVars(), s.numConstraints(), c.optimize(ObjType.MAXIMIZE).name)
print("sums", s.Sum([p, 2, p]), g.Sum([q, 1.5]))
""")
    lines = [line for line in out.splitlines() if not line.startswith("Restricted license")]
    assert lines[:len(CASES)] == [f"{name} TypeError" for name in CASES]
    assert lines[len(CASES)] == "counts 2 0 1 0 OPTIMAL"  # nothing was added
    assert lines[len(CASES) + 1].startswith("sums ")
