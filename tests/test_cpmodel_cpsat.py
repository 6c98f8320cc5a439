"""CP models end to end through the facade on OR-Tools CP-SAT ("CP")."""
import itertools

import pytest

import zarn
from zarn import CpModel
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus, Vtype

pytest.importorskip("ortools.sat.python.cp_model")


def test_integer_model_solves_to_the_brute_force_optimum():
    m = CpModel()
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, vtype=Vtype.CONTINUOUS, name="y")  # made integer by the facade
    m.addConstr(x + 2 * y <= 14, "cap")
    m.addConstrs([3 * x - y >= 0], "bal")
    m.setObjective(3 * x + 4 * y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    best = max(3 * a + 4 * b for a in range(11) for b in range(11) if a + 2 * b <= 14 and 3 * a - b >= 0)
    assert m.ObjVal == best and 3 * x.X + 4 * y.X == best
    assert m.numVars() == 2 and m.numVars(Vtype.CONTINUOUS) == 0 and m.numConstraints() == 2
    assert m.getVarType(y) == Vtype.INTEGER and (y.LB, y.UB) == (0, 10)
    assert m.wall_time() >= 0 and m.WallTime == m.wall_time() and m.iterations() == 0 and m.nodes() >= 0
    assert x.VarName == "x" and m.valueExpression(x + y) == x.X + y.X and m.valueExpression(7) == 7


def test_keys_names_domains_and_native_constraints():
    m = CpModel()
    q = m.addVars(4, lb=0, ub=3, name="q")
    assert [v.VarName for v in q.values()] == ["q_0", "q_1", "q_2", "q_3"]
    m.addCpGenConstrAllDifferent(list(q.values()))
    m.addCpGenConstrAllDifferent([q[i] + i for i in range(4)])
    m.addCpGenConstrAllDifferent([q[i] - i for i in range(4)])
    d = m.addVarFromDomain(CpDomain.fromValue([1, 3, 7]), "d")
    pick = m.addVar(0, 3, name="pick")
    m.addCpElement(pick, [5, 3, 7, 1], d)
    pair = m.addVars(["a", "b"], lb=0, ub=9, name="p")
    m.addCpAllowedAssignments([pair["a"], pair["b"]], (t for t in [(1, 2), (4, 8), (9, 9)]))
    flags = m.addVars(3, vtype=Vtype.BINARY, name="f")
    m.addCpExactlyNumIsTrue(list(flags.values()), 2)
    m.addCpImplication(flags[0], flags[1])
    big = m.addVar(0, 20, name="big")
    m.addCpConstr(big >= 15).OnlyEnforceIf(flags[2])
    m.setObjective(d + pair["a"] + pair["b"] - big)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    cols = [int(q[i].X) for i in range(4)]
    assert len({c for c in cols}) == len({c + i for i, c in enumerate(cols)}) == len({c - i for i, c in enumerate(cols)}) == 4
    assert d.X == 7 and [5, 3, 7, 1][int(pick.X)] == 7
    assert (pair["a"].X, pair["b"].X) == (9, 9)
    f = [flags[i].X for i in range(3)]
    assert sum(f) == 2 and (not f[0] or f[1])
    assert big.X == (15 if f[2] else 0)
    assert m.ObjVal == 7 + 18 - big.X


def test_allowed_assignments_of_another_length_are_refused_before_the_engine():
    m = CpModel()
    xs = [m.addVar(0, 5) for _ in range(3)]
    with pytest.raises(AssertionError, match="变量集合和赋值集合长度不一致"):
        m.addCpAllowedAssignments(xs, [[1, 2]])
    assert m.numConstraints() == 0


def test_job_shop_with_intervals_reaches_the_known_makespan():
    jobs = [[(0, 3), (1, 2), (2, 2)], [(0, 2), (2, 1), (1, 4)], [(1, 4), (2, 3)]]
    horizon = sum(d for job in jobs for _, d in job)
    m = CpModel("CP", "jobshop")
    ends, by_machine, tasks = [], {}, []
    for j, job in enumerate(jobs):
        prev = None
        for k, (mc, dur) in enumerate(job):
            s, e = m.addVar(0, horizon, name=f"s{j}{k}"), m.addVar(0, horizon, name=f"e{j}{k}")
            by_machine.setdefault(mc, []).append(m.newIntervalVar(s, dur, e, name=f"t{j}{k}"))
            tasks.append((mc, s, dur))
            if prev is not None:
                m.addConstr(prev <= s)
            prev = e
        ends.append(prev)
    for ivs in by_machine.values():
        m.addCpNoOverlap(ivs)
    makespan = m.addVar(0, horizon, name="makespan")
    m.addCpGenConstrMax(makespan, ends)
    m.setObjective(makespan)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert m.ObjVal == 11 and makespan.X == 11
    for (m1, s1, d1), (m2, s2, d2) in itertools.combinations(tasks, 2):
        if m1 == m2:
            assert s1.X + d1 <= s2.X or s2.X + d2 <= s1.X


def test_cumulative_with_fixed_size_intervals():
    m = CpModel()
    starts = m.addVars(4, lb=0, ub=10, name="s")
    ivs = [m.newIntervalVar(starts[i], 3) for i in range(4)]
    m.addCpGenConstrCumulative(ivs, [2, 2, 1, 1], 3)
    end = m.addVar(0, 20, name="end")
    for i in range(4):
        m.addConstr(starts[i] + 3 <= end)
    m.setObjective(end)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert m.ObjVal == 6  # two of the demand-2 tasks can never overlap


def test_scaled_model_solves_in_the_users_units():
    m = CpModel("CP", "scaled", enable_scale=True)
    x = m.addVar(0.5, 2.75, vtype=Vtype.CONTINUOUS, name="x", scale_factor=100)
    y = m.addVar(0, 3.3, name="y", scale_factor=10)
    assert (x.LB, x.UB, y.LB, y.UB) == (50, 275, 0, 33)
    m.addConstr(1.5 * x + 2.25 * y <= 7.2)
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    # the best pair on the grids of 0.01 and 0.1
    best = max(a / 100 + b / 10 for a in range(50, 276) for b in range(0, 34) if 150 * a + 2250 * b <= 72000)
    assert x.X + y.X == pytest.approx(best)
    assert 1.5 * x.X + 2.25 * y.X <= 7.2 + 1e-9
    assert 0.5 <= x.X <= 2.75 and 0 <= y.X <= 3.3


def test_indicator_without_big_m_takes_it_from_the_bounds():
    m = CpModel()
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    x = m.addVar(0, 50, name="x")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 10)
    m.addConstr(b >= 1)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert x.X == 10


@pytest.mark.parametrize("at, expected", [(3, 10), (7, 20), (12, 30), (15, 30)])
def test_step_function_without_big_m(at, expected):
    m = CpModel()
    x, y = m.addVar(0, 15, name="x"), m.addVar(0, 100, name="y")
    m.addGenConstrPWL(x, y, [5, 10], [10, 20, 30])
    m.addConstr(x == at)
    assert m.optimize() == OptimizationStatus.OPTIMAL and y.X == expected


def test_abs_and_k_of_n_without_big_m():
    m = CpModel()
    r, v = m.addVar(0, 10, name="r"), m.addVar(-7, 5, name="v")
    m.addGenConstrAbs(r, v)
    m.addConstr(v <= -4)
    a, b = m.addVar(0, 10, name="a"), m.addVar(0, 10, name="b")
    m.addConstrOr([a >= 8, b >= 9], ok_num=1, cmp_type=CmpType.GREATER_EQUAL)
    m.setObjective(r + a + b)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert (r.X, v.X) == (4, -4) and a.X + b.X == 8 and a.X == 8


@pytest.mark.parametrize("bad", ["MIN", None, 1])
def test_optimize_refuses_a_sense_that_is_no_objtype_member(bad):
    m = CpModel()
    m.setObjective(m.addVar(0, 3))
    with pytest.raises(ValueError):
        m.optimize(bad)


def test_params_and_controls_reach_the_engine(capsys):
    m = CpModel()
    xs = m.addVars(3, lb=0, ub=2)
    m.addCpGenConstrAllDifferent(list(xs.values()))
    m.Params.TimeLimit = 5
    m.setNumThreads(1)
    m.setHint([(xs[0], 2)])
    assert m.optimize() in (OptimizationStatus.OPTIMAL, OptimizationStatus.FEASIBLE)
    assert m._model.Params is m.Params and m.Params.TimeLimit == 5
    with pytest.raises(RuntimeError):
        m.read("model.txt")


def test_solution_callback_sees_every_solution():
    from zarn.callback import ICpSolutionCallback

    class Count(ICpSolutionCallback):
        def __init__(self):
            super().__init__()
            self.n = 0

        def on_solution_callback(self):
            self.n += 1

    m = CpModel()
    q = m.addVars(6, lb=0, ub=5)
    cols = [q[i] for i in range(6)]
    m.addCpGenConstrAllDifferent(cols)
    m.addCpGenConstrAllDifferent([cols[i] + i for i in range(6)])
    m.addCpGenConstrAllDifferent([cols[i] - i for i in range(6)])
    cb = Count()
    m.setCpSolutionCallback(cb)
    m.Params.EnableOutput = False
    solver = m._model._CpModelSolver__solver
    solver.parameters.enumerate_all_solutions = True
    solver.parameters.num_workers = 1  # the count does not depend on the engine's choice of workers
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert cb.n == 4  # the 6-queens puzzle has four solutions


def test_clear_takes_a_new_objective():
    m = CpModel()
    x = m.addVar(0, 9)
    m.setObjective(x)
    m.clear()
    m.setObjective(-x)
    assert m.optimize() == OptimizationStatus.OPTIMAL and x.X == 9


def test_inherited_max_min_and_reports_run_through_the_facade(capsys):
    m = CpModel()
    hi, lo = m.addVar(0, 20, name="hi"), m.addVar(-20, 20, name="lo")
    a, b = m.addVar(0, 7, name="a"), m.addVar(0, 9, name="b")
    m.addGenConstrMax(hi, CmpType.EQUAL, [a, b, 3])
    m.addGenConstrMin(lo, CmpType.EQUAL, [a, b, 3])
    m.addConstr(a == 4)
    m.addConstr(b == 1)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert (hi.X, lo.X) == (4, 1) and m.INFINITY == 10**12
    m.statistics()
    assert "numVars：" in capsys.readouterr().out


def test_controls_return_none_and_cp_sat_refusals(tmp_path, capsys):
    m = CpModel()
    x = m.addVar(0, 3, name="x")
    flags = [m.addVar(0, 1, Vtype.BINARY, name=f"f{i}") for i in range(4)]
    with pytest.raises(NotImplementedError):
        m.getVars()
    assert m.addCpMapDomain(x, flags) is None
    m.addConstr(x == 2)
    assert m.addCpExactlyOneIsTrue(flags) is None and m.addCpExactlyNumIsTrue(flags) is None
    for call in (lambda: m.setTimeLimit(5), lambda: m.setNumThreads(1), lambda: m.setHint([(x, 2)]),
                 lambda: m.debugHint(False), lambda: m.addCpBoolAssumptions([flags[2]]),
                 lambda: m.setCpSolutionCallback(None), lambda: m.write(str(tmp_path / "m.txt"))):
        assert call() is None
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert [f.X for f in flags] == [0, 0, 1, 0]
    assert m.showCpAssumptionResult() is None and "✅" in capsys.readouterr().out
    assert (tmp_path / "m.txt").stat().st_size > 0
    assert m.close() is None


def test_forwards_reach_the_method_python_finds_on_the_backend():
    # The facade runs the backend's own operations without a lookup while nothing replaces them; a
    # method replaced on the instance, on its class, or by a subclass is the one called.
    from zarn.cpsolver import CpModelSolver

    m = CpModel()
    b = m.addVar(0, 1, Vtype.BINARY, name="b")
    c = m.addVar(0, 1, Vtype.BINARY, name="c")
    assert m.addCpBoolTrueOr([b, c], "plain").name == "plain"
    assert m.addVarFromDomain(CpDomain([1, 3], True), "d").name == "d"

    m._model.addCpBoolTrueOr = lambda literals, name="": ("instance", name)
    assert m.addCpBoolTrueOr([b], "n") == ("instance", "n")
    del m._model.addCpBoolTrueOr
    assert m.addCpBoolTrueOr([b, c], "again").name == "again"

    own = CpModelSolver.__dict__["addCpBoolTrueOr"]
    try:
        CpModelSolver.addCpBoolTrueOr = lambda self, literals, name="": ("class", name)
        assert m.addCpBoolTrueOr([b], "n") == ("class", "n")
    finally:
        CpModelSolver.addCpBoolTrueOr = own
    assert m.addCpBoolTrueOr([b, c], "restored").name == "restored"

    class Backend(CpModelSolver):
        def addVarFromDomain(self, domain, name=""):
            return ("subclass", name)

    m._model = Backend()
    assert m.addVarFromDomain(CpDomain([1], True), "s") == ("subclass", "s")
    assert m.addCpBoolTrueOr([], "inherited").name == "inherited"
    assert m.numConstraints() == 1


def test_engine_methods_replaced_on_the_engine_model_are_the_ones_called():
    # The backend calls the engine's builders without making a bound method each time; a builder
    # replaced on the engine model or on its class is still the one called.
    from ortools.sat.python import cp_model

    m = CpModel()
    b = m.addVar(0, 1, Vtype.BINARY, name="b")
    x = m.addVar(0, 5, name="x")
    engine = m._model._CpModelSolver__model
    calls = []
    own = cp_model.CpModel._add_bounded_linear_expression

    def spy(self, row):
        calls.append("class")
        return own(self, row)

    m.addConstr(x <= 4, "first")
    try:
        cp_model.CpModel._add_bounded_linear_expression = spy
        m.addConstr(x <= 3, "patched")
        m.addIndicator(b, 1, x >= 2, "switched")
    finally:
        cp_model.CpModel._add_bounded_linear_expression = own
    engine._add_bool_argument_constraint = lambda *args: calls.append("instance") or own_bool(*args)
    own_bool = cp_model.CpModel._add_bool_argument_constraint.__get__(engine)
    m.addCpBoolTrueOr([b], "or")
    del engine._add_bool_argument_constraint
    m.addCpBoolTrueOr([b], "or again")
    m.addConstr(x <= 5, "restored")
    assert calls == ["class", "class", "instance"]
    assert [c.name for c in m._model._CpModelSolver__model_proto.constraints] == [
        "first", "patched", "switched", "or", "or again", "restored"]
    assert m.optimize() == OptimizationStatus.OPTIMAL


# Intervals as the engine's own methods make them: (zarn's arguments after start and size, the
# engine's method and its arguments after start and size).
INTERVAL_FORMS = [
    ((None, None), "new_fixed_size_interval_var", ()),
    ((None, "present"), "new_optional_fixed_size_interval_var", ("present",)),
    ((None, False), "new_optional_fixed_size_interval_var", (False,)),
    (("end", None), "new_interval_var", ("end",)),
    (("end", "present"), "new_optional_interval_var", ("end", "present")),
    (("end", True), "new_optional_interval_var", ("end", True)),
]


@pytest.mark.parametrize("given, method, engine_args", INTERVAL_FORMS, ids=[f[1] + str(f[0]) for f in INTERVAL_FORMS])
def test_intervals_are_described_as_the_engine_describes_them(given, method, engine_args):
    from ortools.sat.python import cp_model

    m = CpModel("CP")
    raw = cp_model.CpModel()
    ours = {"start": m.addVar(0, 9, name="s"), "end": m.addVar(0, 12, name="e"),
            "present": m.addVar(0, 1, Vtype.BINARY, name="p")}
    theirs = {"start": raw.new_int_var(0, 9, "s"), "end": raw.new_int_var(0, 12, "e"), "present": raw.new_bool_var("p")}
    m.newIntervalVar(ours["start"], 3, *[ours.get(a, a) if isinstance(a, str) else a for a in given], "iv")
    getattr(raw, method)(theirs["start"], 3, *[theirs.get(a, a) if isinstance(a, str) else a for a in engine_args], "iv")
    assert str(m._model._CpModelSolver__model_proto) == str(raw.proto)
