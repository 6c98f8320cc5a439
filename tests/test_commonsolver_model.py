"""The default linear road end to end: import zarn, Model on an OR-Tools id, variables, rows,
objective, optimize, X and ObjVal, with the facade filling in omitted big-M values."""
import pytest

pytest.importorskip("ortools.linear_solver.pywraplp")

import zarn  # noqa: E402
from zarn import (  # noqa: E402
    BINARY,
    CONTINUOUS,
    EQUAL,
    GREATER_EQUAL,
    INTEGER,
    LESS_EQUAL,
    MAXIMIZE,
    MINIMIZE,
    OPTIMAL,
    Model,
)

WHEEL_IDS = ["SCIP", "CBC", "CLP", "GLOP", "BOP", "SAT", "HiGHS"]


@pytest.mark.parametrize("sid", WHEEL_IDS)
def test_first_road(sid):
    m = Model(sid)
    vt = CONTINUOUS if sid in ("CLP", "GLOP") else INTEGER
    x = m.addVar(0, 10, vt, "x")
    y = m.addVar(0, 10, vt, "y")
    c = m.addConstr(x + y <= 4, "a")
    m.addConstr(x + 3 * y <= 7, "b")
    m.addConstr(x <= 3, "c")
    m.setObjective(3 * x + 2 * y)
    assert m.optimize(MAXIMIZE) == OPTIMAL
    assert (x.X, y.X, m.ObjVal) == pytest.approx((3, 1, 11))
    assert (x.VarName, x.LB, x.UB) == ("x", 0, 10)
    assert isinstance(m.WallTime, int)
    if sid in ("CLP", "GLOP"):
        assert c.Pi == pytest.approx(2)  # x + y <= 4 and x <= 3 bind: duals 2 and 1


def test_default_model_is_scip_and_unknown_ids_fail():
    assert Model().solver_id == "SCIP"
    for sid in ("GLPK", "nope"):
        with pytest.raises(ValueError, match=repr(sid)):
            Model(sid)


def test_indexed_variables_and_named_rows():
    m = Model("CBC")
    x = m.addVars(2, 3, vtype=BINARY, name="x")
    assert x[1, 2].VarName == "x_(1, 2)" and (x[1, 2].LB, x[1, 2].UB) == (0, 1)
    m.addConstrs((x.sum(i, "*") <= 1 for i in range(2)), name="row")
    m.setObjective(x.quicksum())
    assert m.optimize(MAXIMIZE) == OPTIMAL and m.ObjVal == pytest.approx(2)
    assert [r.name() for r in m.getConstrs()] == ["row_0", "row_1"]
    assert m.numVars(BINARY) == 6 and m.numConstraints() == 2


@pytest.mark.parametrize("sid", ["CBC", "SCIP"])
def test_omitted_big_m_comes_from_bounds(sid):
    m = Model(sid)
    v = m.addVar(-5, 3, CONTINUOUS, "v")
    r = m.addVar(0, 100, CONTINUOUS, "r")
    m.addGenConstrAbs(r, v)
    b = m.addVar(0, 1, BINARY, "b")
    x = m.addVar(0, 10, INTEGER, "x")
    m.addGenConstrIndicator(b, True, x, GREATER_EQUAL, 7)
    m.addConstrOr([x <= 2, x >= 9])
    m.setObjective(r + 10 * b - x)
    # r = 5 at v = -5; b = 1 forces x >= 7, then x >= 9 holds: 5 + 10 - 9 = 6
    assert m.optimize(MAXIMIZE) == OPTIMAL
    assert m.ObjVal == pytest.approx(6) and x.X == pytest.approx(9) and v.X == pytest.approx(-5)


def test_weighted_objectives_through_the_facade():
    m = Model("CBC")
    x = m.addVar(0, 3, INTEGER, "x")
    y = m.addVar(0, 5, INTEGER, "y")
    m.setObjectiveN(x, 0, weight=2)
    m.setObjectiveN(y, 1, weight=-1)
    assert m.optimize(MAXIMIZE) == OPTIMAL and m.ObjVal == pytest.approx(6)
    assert m.optimize(MINIMIZE) == OPTIMAL and m.ObjVal == pytest.approx(-5)


def test_model_file_round_trip(tmp_path):
    pyscipopt = pytest.importorskip("pyscipopt")
    m = Model("CBC")
    x = m.addVars([(0, 1), (2, 3)], vtype=INTEGER, ub=7, name="x")
    m.addConstr(x.quicksum() <= 9, "cap[0]")
    m.setObjective(x.quicksum())
    assert m.optimize(MAXIMIZE) == OPTIMAL
    m.write(str(tmp_path / "M.LP"))
    s = pyscipopt.Model()
    s.hideOutput()
    s.readProblem(str(tmp_path / "M.LP"))
    s.optimize()
    assert s.getObjVal() == pytest.approx(9)


def test_clear_and_close_through_the_facade():
    m = Model("CBC")
    x = m.addVar(0, 1, BINARY, "x")
    m.setObjective(x)
    m.clear()
    assert m.numVars() == 0
    y = m.addVar(0, 2, INTEGER, "y")
    m.setObjective(y)
    assert m.optimize(MAXIMIZE) == OPTIMAL and m.ObjVal == pytest.approx(2)
    m.close()
    with pytest.raises(RuntimeError):
        m.addVar(0, 1, BINARY, "z")


def test_equality_rows_and_less_equal_indicator():
    m = Model("SCIP")
    b = m.addVar(0, 1, BINARY, "b")
    x = m.addVar(0, 10, CONTINUOUS, "x")
    m.addGenConstrIndicator(b, True, x, LESS_EQUAL, 4)
    m.addGenConstrIndicator(b, False, x, EQUAL, 6)
    m.setObjective(x + b)
    assert m.optimize(MAXIMIZE) == OPTIMAL
    assert m.ObjVal == pytest.approx(6) and b.X == pytest.approx(0) and zarn.success(OPTIMAL)
