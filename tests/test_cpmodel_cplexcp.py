"""CpModel("CPLEX_CP") end to end: models built through the facade and solved by the CP Optimizer
executable, cross-checked against CP-SAT where both engines take the same model."""
import itertools

import pytest

import zarn
from cpo_support import EXECUTABLE, cpo_env, model  # noqa: F401
from zarn import CpModel
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus as S, Vtype

md = pytest.importorskip("docplex.cp.modeler")


def test_backend_and_params(model):
    from zarn.cplexcpsolver import CplexCpSolver

    assert type(model._model) is CplexCpSolver and model._model.name == "m"
    assert model.Params is model._model.Params
    x = model.addVar(0.5, 7.5, vtype=Vtype.CONTINUOUS, name="x")  # continuous becomes integer
    assert (x.LB, x.UB, x.VarName) == (1, 7, "x") and model.getVarType(x) == Vtype.INTEGER
    model.addConstr(x >= 3)
    model.setObjective(x)
    assert model.optimize() == S.OPTIMAL and (x.X, model.ObjVal) == (3, 3)
    assert model.Params.CpoptimizerPath == EXECUTABLE
    assert model.WallTime == model.wall_time() >= 0 and model.nodes() >= 0
    with pytest.raises(ValueError, match="ObjType"):
        model.optimize(None)


def test_params_path_set_through_the_facade(monkeypatch):
    from cpo_support import ENV, require_executable

    require_executable()
    monkeypatch.delenv(ENV, raising=False)
    m = CpModel("CPLEX_CP")
    x = m.addVar(0, 5, name="x")
    m.addConstr(x == 4)
    with pytest.raises(RuntimeError, match="CPLEX_STUDIO_CPOPTIMIZER_DIR"):
        m.optimize()
    m.Params.CpoptimizerPath = EXECUTABLE
    assert m.optimize() == S.OPTIMAL and x.X == 4


def queens(m, n):
    q = [m.addVar(0, n - 1, name=f"q{i}") for i in range(n)]
    m.addCpGenConstrAllDifferent(q)
    m.addCpGenConstrAllDifferent([q[i] + i for i in range(n)])
    m.addCpGenConstrAllDifferent([q[i] - i for i in range(n)])
    return q


def test_n_queens(model):
    n = 12
    q = queens(model, n)
    assert model.optimize() == S.OPTIMAL
    cols = [v.X for v in q]
    assert sorted(cols) == list(range(n))
    assert all(abs(cols[i] - cols[j]) != j - i for i, j in itertools.combinations(range(n), 2))


# A small job shop: per job, (machine, duration) in order.
JOBS = [[(0, 3), (1, 2), (2, 2)], [(0, 2), (2, 1), (1, 4)], [(1, 4), (2, 3)]]
HORIZON = sum(d for job in JOBS for _, d in job)


def job_shop_cpo(m):
    tasks = {}
    for j, job in enumerate(JOBS):
        for k, (machine, d) in enumerate(job):
            tasks[j, k] = m.newIntervalVar((0, HORIZON), d, name=f"t{j}_{k}")
            if k:
                m.addConstr(md.end_before_start(tasks[j, k - 1], tasks[j, k]))
    for machine in range(3):
        m.addCpNoOverlap([tasks[j, k] for (j, k) in tasks if JOBS[j][k][0] == machine])
    m.setObjective(md.max([md.end_of(tasks[j, len(job) - 1]) for j, job in enumerate(JOBS)]))
    return tasks


def job_shop_cpsat():
    m = CpModel()
    tasks = {}
    for j, job in enumerate(JOBS):
        for k, (machine, d) in enumerate(job):
            s, e = m.addVar(0, HORIZON, name=f"s{j}_{k}"), m.addVar(0, HORIZON, name=f"e{j}_{k}")
            tasks[j, k] = (s, e, m.newIntervalVar(s, d, e, name=f"t{j}_{k}"))
            if k:
                m.addConstr(tasks[j, k - 1][1] <= s)
    for machine in range(3):
        m.addCpNoOverlap([tasks[j, k][2] for (j, k) in tasks if JOBS[j][k][0] == machine])
    span = m.addVar(0, HORIZON, name="span")
    m.addCpGenConstrMax(span, [tasks[j, len(job) - 1][1] for j, job in enumerate(JOBS)])
    m.setObjective(span)
    assert m.optimize() == S.OPTIMAL
    return m.ObjVal


def test_job_shop_agrees_with_cp_sat(model):
    tasks = job_shop_cpo(model)
    assert model.optimize() == S.OPTIMAL
    assert model.ObjVal == job_shop_cpsat()
    for machine in range(3):  # the tasks of one machine do not overlap
        spans = sorted(tuple(model.X(tasks[j, k]))[:2] for (j, k) in tasks if JOBS[j][k][0] == machine)
        assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:]))


CP_CASES = [
    # (build, check): build adds constraints to the model and returns what check reads
    (lambda m, x, y, z: m.addCpElement(x, [5, 6, 7], z), lambda x, y, z: z == [5, 6, 7][x]),
    (lambda m, x, y, z: m.addCpAllowedAssignments([x, y], [(2, 3), (4, 1)]), lambda x, y, z: (x, y) in [(2, 3), (4, 1)]),
    (lambda m, x, y, z: m.addCpForbiddenAssignments([x, y], [(5, 5)]), lambda x, y, z: (x, y) != (5, 5)),
    (lambda m, x, y, z: m.addCpGenConstrMax(z, [x, y, 3]), lambda x, y, z: z == max(x, y, 3)),
    (lambda m, x, y, z: m.addCpGenConstrMin(z, [x, y]), lambda x, y, z: z == min(x, y)),
    (lambda m, x, y, z: m.addCpGenConstrModulo(z, x, 3), lambda x, y, z: z == x % 3),
    (lambda m, x, y, z: m.addCpGenConstrMultiplication(z, [x, y]), lambda x, y, z: z == x * y),
    (lambda m, x, y, z: m.addCpGenConstrAllDifferent([x, y, z]), lambda x, y, z: len({x, y, z}) == 3),
    (lambda m, x, y, z: m.addCpExprInDomain(x + y, CpDomain.fromValue([3, 11])), lambda x, y, z: x + y in (3, 11)),
    # one expression with one-value rows: the engine misreads that shape unless it is given as values
    (lambda m, x, y, z: m.addCpAllowedAssignments([x + y], [(3,), (11,)]), lambda x, y, z: x + y in (3, 11)),
    (lambda m, x, y, z: m.addCpConstr(x + y == z), lambda x, y, z: x + y == z),
]


@pytest.mark.parametrize("build, check", CP_CASES)
@pytest.mark.parametrize("sense", [ObjType.MINIMIZE, ObjType.MAXIMIZE])
def test_cp_constraints_hold_in_the_solution(model, build, check, sense):
    x, y, z = (model.addVar(0, 5 if n != "z" else 30, name=n) for n in "xyz")
    handle = build(model, x, y, z)
    assert isinstance(handle, zarn.interface_.ICpConstraint)
    model.setObjective(x + 2 * y + 3 * z)
    assert model.optimize(sense) == S.OPTIMAL
    assert check(x.X, y.X, z.X)


@pytest.mark.parametrize("num, denom, quotient", [(7, 2, 3), (-7, 2, -3), (6, 3, 2), (-1, 5, 0)])
def test_division_truncates_towards_zero(model, num, denom, quotient):
    n, q = model.addVar(-10, 10, name="n"), model.addVar(-10, 10, name="q")
    model.addConstr(n == num)
    model.addCpGenConstrDivision(q, n, denom)
    assert model.optimize() == S.OPTIMAL and q.X == quotient


def test_logical_constraints_and_enforcement(model):
    a, b, c = (model.addVar(vtype=Vtype.BINARY, name=n) for n in "abc")
    model.addCpBoolTrueOr([a, b])
    model.addCpBoolTrueAnd([c])
    model.addCpImplication(a, b)
    model.addCpInverse([a, b], [a, b])  # each is its own image: a, b in {0, 1}
    x = model.addVar(0, 9, name="x")
    cap = model.addCpConstr(x <= 4)
    cap.OnlyEnforceIf(a, [c])
    model.setObjective(x - 10 * a)
    assert model.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (a.X, b.X, c.X, x.X) == (0, 1, 1, 9)  # a = 1 would cap x at 4: 4 - 10 < 9


def test_general_constraints_through_the_facade(model):
    b = model.addVar(vtype=Vtype.BINARY, name="b")
    x, y = model.addVar(-8, 8, name="x"), model.addVar(0, 20, name="y")
    model.addGenConstrIndicator(b, True, x + y, CmpType.GREATER_EQUAL, 15)  # the engine's implication
    model.addConstr(b == 1)
    model.addGenConstrMax(y, CmpType.EQUAL, [x, 3])  # the contract's own reformulation
    r = model.addVar(0, 8, name="r")
    model.addGenConstrAbs(r, x)
    model.addConstrOr([x <= -5, x >= 5], ok_num=1)
    model.setObjective(r + y)
    assert model.optimize() == S.OPTIMAL
    assert x.X + y.X >= 15 and y.X == max(x.X, 3) and r.X == abs(x.X) and model.ObjVal == r.X + y.X


def test_clear_and_rebuild_through_the_facade(model):
    x = model.addVar(0, 5, name="x")
    model.setObjective(x)
    model.addKpi(2 * x, "double")
    assert model.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and model.kpiValueByName("double") == 10
    model.clear()
    assert model.numOfKpis == 0
    y = model.addVar(0, 3, name="y")
    model.setObjective(y)  # the facade accepts a new single objective after clear
    assert model.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and model.ObjVal == 3
    with pytest.raises(ValueError, match="before clear"):
        x.X


def test_reports_read_values(model, capsys):
    x, y = model.addVar(0, 4, name="x"), model.addVar(0, 4, name="y")
    model.addConstr(x + y <= 6)
    model.setObjectiveN(x, 0, weight=2, name="first")
    model.setObjectiveN(y, 1, weight=1, name="second")
    model.addKpi(x - y, "gap")
    assert model.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and (x.X, y.X) == (4, 2)
    model.reportKpis()
    model.reportMultiObjValue()
    out = capsys.readouterr().out
    assert "gap = 2" in out and "first : 8" in out and "second : 2" in out
    assert model.valueExpression(7) == 7 and model.X(x * y) == 8


def test_scale_factor_is_not_applied(cpo_env):
    m = CpModel("CPLEX_CP", enable_scale=True)
    x = m.addVar(0, 2.5, scale_factor=10, name="x")
    assert (x.LB, x.UB) == (0, 25)  # the scaled domain, read back unscaled: CP Optimizer has no factors
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 25


@pytest.mark.parametrize("switch", [0, 1])
@pytest.mark.parametrize("var_array", [False, True])
def test_a_conditional_element_leaves_the_index_free_when_off(model, switch, var_array):
    # CP Optimizer fails a whole model on an element whose index leaves its array, inside if_then too.
    i, t = model.addVar(-2, 4, name="i"), model.addVar(0, 9, name="t")
    b = model.addVar(vtype=Vtype.BINARY, name="b")
    array = [5, 6]
    if var_array:
        v = model.addVar(0, 9, name="v")
        model.addConstr(v == 6)
        array = [5, v]
    model.addCpElement(i, array, t).OnlyEnforceIf(b)
    model.addConstr(b == switch)
    model.setObjective(i + 0)
    for sense, want in [(ObjType.MAXIMIZE, 1 if switch else 4), (ObjType.MINIMIZE, 0 if switch else -2)]:
        assert model.optimize(sense) == S.OPTIMAL and model.ObjVal == want
        if switch:
            assert t.X == [5, 6][i.X]


@pytest.mark.parametrize("op, on", [("addCpGenConstrDivision", 1), ("addCpGenConstrModulo", 1)])
@pytest.mark.parametrize("switch, status, quotient", [(0, S.OPTIMAL, 3), (1, S.INFEASIBLE, None)])
def test_a_conditional_division_allows_a_zero_divisor_when_off(model, op, on, switch, status, quotient):
    x, d, t = model.addVar(0, 3, name="x"), model.addVar(0, 1, name="d"), model.addVar(0, 3, name="t")
    b = model.addVar(vtype=Vtype.BINARY, name="b")
    getattr(model, op)(t, x, d).OnlyEnforceIf(b)
    model.addConstr(d == 0)
    if switch:
        model.addConstr(b == 1)  # off, the switch is left to the solver: b = 0 is its only choice
    model.setObjective(t + 0)
    assert model.optimize(ObjType.MAXIMIZE) == status
    if quotient is not None:
        assert model.ObjVal == quotient
    # with a divisor of 2 the conditional division (3 // 2 = 3 % 2 = 1) holds exactly when switched on
    model2 = CpModel("CPLEX_CP")
    x, d, t = model2.addVar(0, 3, name="x"), model2.addVar(1, 2, name="d"), model2.addVar(0, 3, name="t")
    b = model2.addVar(vtype=Vtype.BINARY, name="b")
    getattr(model2, op)(t, x, d).OnlyEnforceIf(b)
    model2.addConstr(x == 3)
    model2.addConstr(d == 2)
    model2.addConstr(b == switch)
    model2.setObjective(t + 0)
    assert model2.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and model2.ObjVal == (on if switch else 3)
