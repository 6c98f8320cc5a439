"""CP-SAT backend: variables, rows, objectives, solving, parameters, results and model files."""
import os
import subprocess
import sys
import textwrap
import warnings

import pytest

pytest.importorskip("ortools")

from ortools.sat.python import cp_model  # noqa: E402

from zarn import INFINITY, CmpType, CpDomain, ObjType, OptimizationStatus, Vtype  # noqa: E402
from zarn.callback import ICpSolutionCallback  # noqa: E402
from zarn.cpsolver import CpModelSolver  # noqa: E402
from zarn.interface_ import ICpModel  # noqa: E402
from zarn.variable import CpVar  # noqa: E402


@pytest.fixture
def m():
    return CpModelSolver()


def int_var(m, lb=0, ub=10, name=""):
    return m.addVar(lb, ub, Vtype.INTEGER, name)


def run_child(code):
    """Runs code in a child interpreter (crash-prone engine paths); returns the finished process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)


# ---------------------------------------------------------------------------------------------
# Construction and variables.


def test_new_backend_state():
    m = CpModelSolver(name="plan")
    assert isinstance(m, ICpModel)
    assert (m.name, m.solver_id, m.numVars(), m.numConstraints()) == ("plan", "CP", 0, 0)
    assert m.numVars(Vtype.INTEGER) == m.numVars(Vtype.BINARY) == 0
    assert CpModelSolver().name == ""
    assert m.global_scale_factor is None and m._enable_scale is False


def test_add_var_defaults_and_counting(m):
    b = m.addVar()
    assert isinstance(b, CpVar) and isinstance(b, cp_model.IntVar)
    assert (b.LB, b.UB, b._is_bool) == (0, INFINITY, True)
    assert m.getVarType(b) == Vtype.INTEGER  # by domain, not by the type asked for
    m.addVar(0, 1, Vtype.BINARY, "b2")
    i01 = m.addVar(0, 1, Vtype.INTEGER, "i01")
    assert m.getVarType(i01) == Vtype.BINARY
    c = m.addVar(0, 5, Vtype.CONTINUOUS, "c")
    m.addVar(0, 5, Vtype.INTEGER)
    assert m.numVars(Vtype.BINARY) == 2
    assert m.numVars(Vtype.INTEGER) == 3
    assert m.numVars(Vtype.CONTINUOUS) == 0
    assert m.numVars() == m.numVars("B") == 5
    assert c.VarName == "c" and c._solver is m


@pytest.mark.parametrize("vtype", ["I", None, CmpType.EQUAL])
def test_add_var_unknown_vtype_raises(m, vtype):
    with pytest.raises(ValueError, match="Vtype"):
        m.addVar(0, 5, vtype, "x")
    assert m.numVars() == 0


@pytest.mark.parametrize(
    "lb, ub, expected",
    [(0.5, 3.7, (1, 3)), (2.0, 4.0, (2, 4)), (-2.5, -0.5, (-2, -1)), (0.07 * 100, 29, (7, 29))],
)
def test_add_var_real_bounds_round_inward_exactly(m, lb, ub, expected):
    x = m.addVar(lb, ub, Vtype.INTEGER, "x")
    assert (x.LB, x.UB) == expected


@pytest.mark.parametrize("bound", [float("nan"), float("inf"), "3"])
def test_add_var_bad_bound_refused_before_anything(m, bound):
    with pytest.raises((ValueError, TypeError)):
        m.addVar(0, bound, Vtype.INTEGER, "x")
    assert m.numVars() == 0


@pytest.mark.parametrize("name, error", [(None, TypeError), ("a\0b", ValueError), (3, TypeError)])
def test_bad_names_refused(m, name, error):
    with pytest.raises(error):
        m.addVar(0, 1, Vtype.INTEGER, name)
    x = int_var(m)
    with pytest.raises(error):
        m.addConstr(x <= 3, name)
    assert m.numConstraints() == 0


def test_add_vars_keys_names_and_no_factor(m):
    t = m.addVars(2, ["a", "b"], name="y", scale_factor=10)
    assert list(t.keys()) == [(0, "a"), (0, "b"), (1, "a"), (1, "b")]
    assert t[0, "a"].VarName == "y_(0, 'a')"
    assert all(v._scale_factor is None for v in t.values())
    assert m.numVars(Vtype.INTEGER) == 4
    with pytest.raises(ValueError):
        m.addVars()


def test_get_vars_and_constrs_not_implemented(m):
    for fn in (m.getVars, m.getConstrs):
        with pytest.raises(NotImplementedError) as e:
            fn()
        assert str(e.value) == ""


def test_sum_hands_sequence_to_engine(m):
    x, y = int_var(m), int_var(m)
    s = m.Sum([x, y])
    assert isinstance(s, cp_model.LinearExpr)
    assert m.numConstraints() == 0


# ---------------------------------------------------------------------------------------------
# Rows and objectives.


def test_rows_named_counted_and_solved(m):
    x, y = int_var(m, name="x"), int_var(m, name="y")
    assert m.addConstr(x + 2 * y <= 14, "c1") is None
    c = m.addCpConstr(3 * x - y >= 0, "c2")
    assert c.name == "c2"
    m.addConstrs([x <= 9, y >= 1, x + y >= 2], "r")
    m.addConstrs((v <= 10 for v in (x, y)), None)
    names = [ct.name for ct in m._CpModelSolver__model.proto.constraints]
    assert names == ["c1", "c2", "r_0", "r_1", "r_2", "", ""]
    assert m.numConstraints() == 7
    m.setObjective(3 * x + 4 * y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert (m.ObjVal, x.X, y.X) == (36.0, 8, 3)
    assert m.valueExpression(x + y) == 11


@pytest.mark.parametrize("rows", [{1, 2}, {"a": 1}, range(3), 5])
def test_add_constrs_refuses_other_containers(m, rows):
    with pytest.raises(RuntimeError, match="constraint conditions are not a set or list"):
        m.addConstrs(rows, "c")
    assert m.numConstraints() == 0


def test_add_range(m):
    x = int_var(m)
    m.addRange(x, 2.5, 7.5, "r")  # a real bound on an integer expression rounds inward
    m.setObjective(x)
    m.optimize(ObjType.MAXIMIZE)
    assert x.X == 7
    m.optimize()
    assert x.X == 3
    assert m.numConstraints() == 1
    with pytest.raises(ValueError):
        m.addRange(x, float("nan"), 3, "r")


def test_multi_objective_weighted_sum(m):
    x, y = int_var(m, 1, 5), int_var(m, 1, 5)
    m.setObjectiveN(x, 0, weight=2)
    m.setObjectiveN(y, 1, priority=3, weight=3, name="b")
    assert m.optimize(ObjType.MINIMIZE) == OptimizationStatus.OPTIMAL
    assert m.ObjVal == 5.0
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert m.ObjVal == 25.0


@pytest.mark.parametrize("obj_type", ["MIN", None, 1, "MAX"])
def test_optimize_refuses_non_member_obj_type(m, obj_type):
    x = int_var(m)
    m.setObjective(x)
    with pytest.raises(ValueError, match="ObjType"):
        m.optimize(obj_type)


def test_no_objective_solves_feasibility(m):
    x = int_var(m, 3, 8)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    assert 3 <= x.X <= 8


# ---------------------------------------------------------------------------------------------
# Statuses, parameters and results.


def test_statuses(m):
    x = int_var(m)
    m.addConstr(x >= 11, "")
    assert m.optimize() == OptimizationStatus.INFEASIBLE
    bad = CpModelSolver()
    x, y = int_var(bad), int_var(bad)
    # A divisor whose values may include 0, which only the engine tells for a longer expression.
    bad.addCpGenConstrDivision(x, 5, x - y, "")
    with pytest.warns(UserWarning, match="the model is invalid: The domain of the divisor cannot contain 0"):
        assert bad.optimize() == OptimizationStatus.ERROR


def test_iterations_and_results_before_solve(m):
    assert m.iterations() == 0
    with pytest.raises(RuntimeError):
        m.ObjVal


def params_of(m):
    return m._CpModelSolver__solver.parameters


def test_params_apply_on_every_solve(m):
    int_var(m)
    m.Params.TimeLimit = 10
    m.Params.EnableOutput = True
    m.Params.MIPGap = 0.05
    m.optimize()
    p = params_of(m)
    assert (p.max_time_in_seconds, p.log_search_progress, p.relative_gap_limit) == (10, True, 0.05)
    m.Params.TimeLimit = None
    m.Params.EnableOutput = False
    m.Params.MIPGap = 0
    m.optimize()
    assert p.max_time_in_seconds == float("inf") and p.log_search_progress is False
    assert p.relative_gap_limit == 0.0
    m.setTimeLimit(7)  # the backend's own setter holds until set again
    m.optimize()
    assert p.max_time_in_seconds == 7
    m.Params.TimeLimit = 3
    m.optimize()
    assert p.max_time_in_seconds == 3
    m.Params.TimeLimit = None
    m.optimize()
    assert p.max_time_in_seconds == 7
    m.setNumThreads(2)
    assert p.num_workers == 2


def test_engine_log_goes_through_sys_stdout(m, capsys):
    int_var(m)
    m.Params.EnableOutput = True
    m.optimize()
    assert "CP-SAT" in capsys.readouterr().out


def test_wall_time_and_nodes_after_solve(m):
    int_var(m)
    m.optimize()
    assert m.wall_time() >= 0 and m.WallTime == m.wall_time()
    assert m.nodes() >= 0


def test_clear_and_close(m, tmp_path):
    x = int_var(m, name="x")
    m.addConstr(x >= 2, "c")
    m.setObjective(x)
    m.setHint([(x, 5)])
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.addCpBoolAssumptions([b])
    m.setCpSolutionCallback(ICpSolutionCallback())
    m.clear()
    assert m._CpModelSolver__line_expr_object is None and m._CpModelSolver__solution_callback is None
    proto = m._CpModelSolver__model.proto
    assert not proto.has_objective() and len(proto.assumptions) == 0 and not proto.has_solution_hint()
    assert (m.numVars(), m.numConstraints()) == (2, 1)
    assert m.optimize() == OptimizationStatus.OPTIMAL
    m.close()
    assert m._CpModelSolver__solver is None
    with pytest.raises(AttributeError):
        m.optimize()
    with pytest.raises(AttributeError):
        x.X
    m.write(str(tmp_path / "closed.pb"))
    assert (tmp_path / "closed.pb").exists()
    assert m.iterations() == 0


def test_write(m, tmp_path):
    x = int_var(m, name="x")
    m.setObjective(x)
    path = tmp_path / "model.pb.txt"
    m.write(str(path))
    text = path.read_text()
    assert 'name: "x"' in text and "objective" in text
    m.write(tmp_path / "m2.pb", obfuscated=True)  # a path object, kept as given
    assert (tmp_path / "m2.pb").exists()
    with pytest.raises(OSError):
        m.write(str(tmp_path / "missing" / "dir" / "model.pb"))
    with pytest.raises(ValueError):
        m.write(str(tmp_path / "a\0b.pb"))


def test_read_not_implemented(m):
    with pytest.raises(RuntimeError, match="not implemented"):
        m.read("model.pb")


# ---------------------------------------------------------------------------------------------
# Hints and assumptions.


def test_hints(m):
    x = int_var(m, name="x")
    y = int_var(m, -5, 5, name="y")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.setHint([])
    hint = m._CpModelSolver__model.proto.solution_hint

    def hinted():
        return dict(zip(hint.vars, hint.values))

    # A variable hinted twice keeps its last value (the engine refuses a hint naming a variable twice),
    # across calls too; a value beyond the bounds is brought to the nearest bound; a negated literal
    # hints its variable with the other value.
    m.setHint([(x, 4), (x, 5.0), (y, -99)])
    m.setHint(iter([(y, 2), (~b, 1)]))
    m.setHint([(x, 99)])
    assert hinted() == {x.index: 10, y.index: 2, b.index: 0} and len(hint.vars) == 3
    m.addConstr(x + y <= 20, "")
    assert m.optimize() == OptimizationStatus.OPTIMAL
    for bad, error in [((x, 2.5), ValueError),            # not an integer: the engine would truncate it
                       ((x, float("nan")), ValueError), ((x, float("inf")), ValueError),
                       ((x, None), TypeError), ((x + 1, 1), TypeError), ((None, 1), TypeError),
                       ((x, 1, 2), ValueError)]:
        with pytest.raises(error):
            m.setHint([(y, -1), bad])
    assert hinted() == {x.index: 10, y.index: 2, b.index: 0}  # a refused call adds nothing


def test_debug_hint_warns_instead_of_crashing():
    result = run_child(
        """
        import warnings
        from zarn import Vtype
        from zarn.cpsolver import CpModelSolver
        m = CpModelSolver()
        x = m.addVar(0, 5, Vtype.INTEGER, "x")
        y = m.addVar(0, 5, Vtype.INTEGER, "y")
        m.addConstr(x + y <= 4, "c")
        m.setHint([(x, 5), (y, 3)])
        m.debugHint()
        assert m._CpModelSolver__solver.parameters.debug_crash_on_bad_hint is False
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            print(m.optimize())
        print("|".join(str(x.message) for x in w))
        m.clear()
        m.setHint([(x, 1)])
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            m.optimize()
        print("|".join(str(x.message) for x in w))
        m.debugHint(False)
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            m.optimize()
        print(len(w))
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "OptimizationStatus.OPTIMAL"
    assert "infeasible" in lines[1]
    assert "incomplete" in lines[2] and "1 of 2" in lines[2]
    assert lines[3] == "0"


def test_assumption_report(m, capsys):
    a = m.addVar(0, 1, Vtype.BINARY, "a")
    b = m.addVar(0, 1, Vtype.BINARY, "b")
    m.addCpBoolTrueOr([a], "")
    m.optimize()
    m.showCpAssumptionResult()
    assert capsys.readouterr().out == "✅假设条件满足!\n"
    m.addCpBoolAssumptions([~a, b])
    assert m.optimize() == OptimizationStatus.INFEASIBLE
    m.showCpAssumptionResult()
    assert capsys.readouterr().out.splitlines() == ["❌假设条件不满足，以下变量不满足假设条件：", "0: not 'a'"]


# ---------------------------------------------------------------------------------------------
# Variables of another model.


def test_variables_of_another_model_refused(m):
    other = CpModelSolver()
    int_var(m, name="mine")
    theirs = other.addVar(0, 1, Vtype.BINARY, "theirs")
    mine = m.addVar(0, 1, Vtype.BINARY, "b")
    with pytest.raises(ValueError, match="another model"):
        m.addConstr(theirs + mine <= 1, "c")
    with pytest.raises(ValueError, match="another model"):
        m.addCpBoolTrueOr([mine, ~theirs], "c")
    with pytest.raises(ValueError, match="another model"):
        m.setObjective(theirs)
    with pytest.raises(ValueError, match="another model"):
        m.setHint([(theirs, 1)])
    iv = other.newIntervalVar(0, 2, name="iv")
    with pytest.raises(ValueError, match="another model"):
        m.addCpNoOverlap([iv], "n")
    assert m.numConstraints() == 0


# Expressions as the variables' operators build them (the check compares the model they were
# built in), and as the engine hands them back once the variable object itself is gone.
EXPRESSIONS = {
    "sum then comparison": lambda x, y: x + 1 <= y,
    "comparison with a built sum": lambda x, y: x >= y + 2,
    "built sum compared": lambda x, y: y + 2 >= x,
    "two variables": lambda x, y: x + y <= 3,
    "difference": lambda x, y: 5 - x == y,
}


@pytest.mark.parametrize("build", EXPRESSIONS.values(), ids=EXPRESSIONS.keys())
def test_built_expressions_checked_for_their_model(m, build):
    other = CpModelSolver()
    x, y = int_var(m, name="x"), int_var(m, name="y")
    # The engine's own arithmetic merges variables by their index in their model (x of this model
    # and the first variable of another become one term), so the foreign variable here has an
    # index that no variable of this model has.
    for i in range(3):
        int_var(other, name=f"pad{i}")
    foreign = int_var(other, name="z")
    m.addConstr(build(x, y), "own")
    for args in ((foreign, y), (x, foreign)):
        with pytest.raises(ValueError, match="another model"):
            m.addConstr(build(*args), "c")
    # an expression built in the other model and only then compared here
    with pytest.raises(ValueError, match="another model"):
        m.addCpGenConstrAllDifferent([x + 1, foreign + 1], "d")
    # the other model takes what it built
    other.addConstr(foreign + 1 <= 4, "theirs")
    assert (m.numConstraints(), other.numConstraints()) == (1, 1)


def test_expressions_outliving_their_variable_objects(m):
    other = CpModelSolver()
    mine = [int_var(m, name=f"x{i}") + i for i in range(3)]  # the variable objects are dropped
    theirs = int_var(other, name="z") + 1
    m.addCpGenConstrAllDifferent(mine, "d")
    m.addConstr(mine[0] <= mine[1], "c")
    with pytest.raises(ValueError, match="another model"):
        m.addCpGenConstrAllDifferent(mine + [theirs], "d")
    with pytest.raises(ValueError, match="another model"):
        m.addConstr(theirs <= 3, "c")
    assert m.numConstraints() == 2
    assert m.optimize() == OptimizationStatus.OPTIMAL


def test_intervals_checked_for_their_model(m):
    other = CpModelSolver()
    x = int_var(m, name="x")
    made = [m.newIntervalVar(x, 2, name="a"), m.newIntervalVar(0, 2, 2, name="b")]
    # one the engine model made directly is this model's too
    made.append(m._CpModelSolver__model.new_fixed_size_interval_var(5, 1, "c"))
    m.addCpNoOverlap(made, "n")
    theirs = other.newIntervalVar(int_var(other, name="y"), 2, name="t")
    for ivs in ([theirs], made + [theirs]):
        with pytest.raises(ValueError, match="another model"):
            m.addCpNoOverlap(ivs, "n")
    with pytest.raises(ValueError, match="another model"):
        m.addCpGenConstrCumulative([made[0], theirs], [1, 1], 2, "c")
    assert m.numConstraints() == 1
    assert m.optimize() == OptimizationStatus.OPTIMAL


def test_built_expressions_keep_no_model_alive():
    import gc
    import weakref

    m = CpModelSolver()
    x = int_var(m, name="x")
    m.addConstr(x + 1 <= 3, "c")  # noted for the check of the row
    engine_model, proto = weakref.ref(m._CpModelSolver__model), weakref.ref(m._CpModelSolver__model_proto)
    del m, x
    gc.collect()
    assert engine_model() is None and proto() is None
