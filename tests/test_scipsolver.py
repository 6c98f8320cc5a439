"""The SCIP backend end to end on the installed pyscipopt: variables and their wrappers, rows,
objectives, solving and statuses, parameters, duals, model files, clear/close, and the refusals
that keep bad input away from the engine. Optima are worked out by hand."""
import gc
import math
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

pyscipopt = pytest.importorskip("pyscipopt")

import zarn  # noqa: E402
from zarn import INFINITY, Model, ObjType, OptimizationStatus, Vtype  # noqa: E402
from zarn.scipsolver import ScipSolver, _Constr  # noqa: E402
from zarn.variable_scip import SCIPVar  # noqa: E402

OPT = OptimizationStatus.OPTIMAL
MAX, MIN = ObjType.MAXIMIZE, ObjType.MINIMIZE
NAN = float("nan")


def engine(m):
    """The engine model behind a facade or a backend."""
    backend = m._Model__model if isinstance(m, Model) else m
    return backend._ScipSolver__model


def run(code):
    """Runs `code` in a fresh interpreter (cases that would take the process down if unguarded)."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def m():
    return Model("SCIP_ORI")


def small_mip(m):
    """max 3x + 4y, x + 2y <= 14, 3x - y >= 0, x, y integer in [0, 10]: optimum 38 at (10, 2)."""
    x = m.addVar(lb=0, ub=10, vtype=Vtype.INTEGER, name="x")
    y = m.addVar(lb=0, ub=10, vtype=Vtype.INTEGER, name="y")
    m.addConstr(x + 2 * y <= 14, "c1")
    m.addConstr(3 * x - y >= 0, "c2")
    m.setObjective(3 * x + 4 * y)
    return x, y


# ------------------------------------------------------------------------------------------------
# Module, construction and the facade


def test_module_loads_only_with_a_model_of_its_id():
    out = run("""
        import sys, zarn
        print("zarn.scipsolver" in sys.modules)
        zarn.Model("SCIP_ORI")
        print("zarn.scipsolver" in sys.modules, "zarn.variable_scip" in sys.modules)
    """)
    assert out.split() == ["False", "True", "True"]


def test_construction_and_module_names():
    import zarn.scipsolver as mod

    b = ScipSolver()
    assert (b.solver_id, b._name, b._objective_n_list) == ("SCIP_ORI", "", [])
    assert (b._num_inter_vars, b._num_binary_vars, b._num_coutinuous_vars) == (0, 0, 0)
    assert isinstance(engine(b), pyscipopt.Model)
    other = ScipSolver("CBC", "m")
    assert other.solver_id == "CBC" and engine(other).getProbName() == "m"
    assert mod.Model is pyscipopt.Model and mod.SCIPVar is SCIPVar and mod.INFINITY == INFINITY
    assert ScipSolver.__doc__ == "\n    模型\n    " and _Constr.__doc__ is None
    assert isinstance(Model("SCIP_ORI")._Model__model, ScipSolver)


def test_facade_forwards_and_shares_params(m):
    x, y = small_mip(m)
    assert type(x) is SCIPVar and m.Params is m._Model__model.Params
    m.Params.TimeLimit = 30
    assert m.optimize(MAX) is OPT
    assert engine(m).getParam("limits/time") == 30
    assert (m.ObjVal, x.X, y.X) == (38, 10, 2)
    assert (m.valueExpression(x + y), m.valueExpression(7)) == (12, 7)
    assert m.numVars() == 2 and m.numVars(Vtype.INTEGER) == 2 and m.numConstraints() == 2
    assert m.WallTime >= 0 and m.iterations() >= 0 and m.nodes() >= 1


def test_facade_leaves_big_m_to_the_bounds(m):
    x = m.addVar(lb=-5, ub=4, name="x")
    r = m.addVar(ub=100, name="r")
    m.addGenConstrAbs(r, x, name="abs")  # M omitted
    m.setObjective(r)
    assert m.optimize(MAX) is OPT and m.ObjVal == 5
    eng = engine(m)
    assert max(abs(c) for row in eng.getConss(False) for c in eng.getValsLinear(row).values()) == 5


# ------------------------------------------------------------------------------------------------
# Variables and the wrapper


@pytest.mark.parametrize(
    "vtype, engine_type, counter",
    [
        (Vtype.CONTINUOUS, "CONTINUOUS", "_num_coutinuous_vars"),
        (Vtype.INTEGER, "INTEGER", "_num_inter_vars"),
        (Vtype.BINARY, "BINARY", "_num_binary_vars"),
    ],
)
def test_variable_types_and_counters(vtype, engine_type, counter):
    b = ScipSolver()
    v = b.addVar(vtype=vtype, name="v")
    assert v.var.vtype() == engine_type and b.getVarType(v) is vtype
    assert getattr(b, counter) == 1 and b.numVars() == 1 and b.numVars(vtype) == 1
    assert b.numVars("B") == 1  # not a member: the total


@pytest.mark.parametrize("vtype", [None, "C", "B", 1])
def test_unknown_vtype_is_refused_and_counts_nothing(vtype):
    b = ScipSolver()
    with pytest.raises(ValueError, match="vtype"):
        b.addVar(vtype=vtype)
    assert b.numVars() == 0 and engine(b).getNVars() == 0


def test_add_var_defaults_and_infinite_bounds():
    b = ScipSolver()
    v = b.addVar()
    assert (v.LB, v.UB, v.VarName) == (0.0, INFINITY, "x1")  # the engine names an unnamed variable
    assert v.var.getUbOriginal() == engine(b).infinity()  # INFINITY reaches the engine as its infinity
    free = b.addVar(lb=-INFINITY, ub=2 * INFINITY, name="free")
    assert (free.LB, free.UB) == (-INFINITY, INFINITY)
    assert free.var.getLbOriginal() == -engine(b).infinity()
    assert b._num_coutinuous_vars == 2


def test_add_vars_is_a_tupledict_with_keyword_only_options():
    b = ScipSolver()
    x = b.addVars(2, 3, lb=1, ub=4, vtype=Vtype.INTEGER, name="x")
    assert len(x) == 6 and b._num_inter_vars == 6
    assert x[1, 2].VarName == zarn.name_str("x", (1, 2)) and (x[1, 2].LB, x[1, 2].UB) == (1, 4)
    y = b.addVars(2, 3, 1)  # a positional argument after the indices is one more index
    assert len(y) == 2 * 3 * 1 and b._num_coutinuous_vars == 6


def test_wrapper_operators_give_engine_expressions():
    b = ScipSolver()
    v, w = b.addVar(name="a"), b.addVar(name="b")
    a, c = v.var, w.var

    def same(left, right):
        return left.terms == right.terms

    assert same(v + 3, a + 3) and same(3 + v, a + 3) and same(v - 3, a - 3) and same(3 - v, 3 - a)
    assert same(2 * v, a * 2) and same(v * 2, a * 2) and same(v / 2, a / 2) and same(v + w, a + c)
    assert same(-v, -a) and +v is a and repr(v) == repr(a) == "a"
    for row, ref in [(v >= w, a >= c), (v <= 3, a <= 3), (v == w, a == c), (3 <= v, a >= 3)]:
        assert type(row) is pyscipopt.scip.ExprCons and same(row.expr, ref.expr)
        assert (row._lhs, row._rhs) == (ref._lhs, ref._rhs)
    with pytest.raises(TypeError):
        hash(v)
    e = v
    e += 1  # a new expression: the variable's own terms stay as they are
    assert same(e, a + 1) and same(v + 0, a + 0) and v.terms is a.terms


def test_wrapper_is_a_whole_engine_variable():
    b = ScipSolver()
    v = b.addVar(ub=5, name="v")
    eng = engine(b)
    # engine functions and engine arithmetic take the wrapper as the variable itself
    assert v.ptr() == v.var.ptr() and v.name == "v" and v.vtype() == "CONTINUOUS" and v.getUbOriginal() == 5
    assert pyscipopt.quicksum([v, v])[v.var] == 2
    eng.addCons(v + pyscipopt.quicksum([v]) >= 4)
    b.setObjective(v)
    assert b.optimize(MIN) is OPT and eng.getVal(v) == v.X == 2


class Holder:
    pass


@pytest.mark.parametrize(
    "attach",
    [
        lambda v, h: setattr(v, "holder", h),
        lambda v, h: v.__dict__.__setitem__("holder", h),
        lambda v, h: vars(v).update(holder=h),
        lambda v, h: setattr(v, "__dict__", {"holder": h}),
        lambda v, h: setattr(v, "data", h),  # the engine variable's own field
    ],
)
@pytest.mark.parametrize("made_by", ["addVar", "addVars", "getVars"])
def test_cycles_through_wrappers_are_collected(attach, made_by):
    b = ScipSolver()
    v = {"addVar": lambda: b.addVar(name="a"), "addVars": lambda: b.addVars(2, name="f")[1],
         "getVars": lambda: (b.addVar(name="g"), b.getVars()[0])[1]}[made_by]()
    h = Holder()
    h.var = v  # holder -> wrapper -> holder
    attach(v, h)
    assert v.__dict__.get("holder", h) is h
    gone = weakref.ref(h)
    del h, v
    gc.collect()
    assert gone() is None


class BadKey:
    """An index value whose name text fails, after some variables were made."""

    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.addVars(3, 4, name="x"),
        lambda b: b.getVars(),
        lambda b: b.addVars([1, 2, BadKey()], name="x"),  # stops half-way
    ],
)
def test_bulk_variable_creation_leaves_the_collector_as_it_was(enabled, call):
    b = ScipSolver()
    b.addVar(name="first")
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            call(b)
        except RuntimeError:
            pass
        assert gc.isenabled() is enabled
    finally:
        gc.enable()


def test_a_dropped_model_is_freed_with_its_wrappers():
    b = ScipSolver()
    xs = b.addVars(500, name="x")
    b.addConstr(xs.sum() <= 3, "r")
    eng = weakref.ref(engine(b))
    del b, xs
    gc.collect()
    assert eng() is None


def test_wrapper_construction_checks_its_arguments():
    b = ScipSolver()
    v = b.addVar(name="v")
    w = SCIPVar(v.var, engine(b))
    assert w.var is v.var and w.model is engine(b) and w is not v and not hasattr(w, "v_type")
    with pytest.raises(ValueError, match="not a variable"):
        SCIPVar(v.var, pyscipopt.Model())
    with pytest.raises(TypeError):
        SCIPVar(3, engine(b))
    with pytest.raises(TypeError):
        SCIPVar(v.var, "model")


def test_wrappers_of_unbound_or_freed_variables_are_refused():
    # an engine Variable made by Python stands for no SCIP variable: using one crashes the engine
    out = run("""
        import pyscipopt
        from zarn.variable_scip import SCIPVar
        m = pyscipopt.Model()
        for var in (pyscipopt.scip.Variable(), ):
            try:
                SCIPVar(var, m)
            except ValueError as e:
                print("refused")
        m2 = pyscipopt.Model(); v = m2.addVar("v"); m2.free()
        try:
            SCIPVar(v, pyscipopt.Model())
        except ValueError:
            print("refused")
    """)
    assert out.split() == ["refused", "refused"]


def test_get_vars_wraps_anew_and_get_var_type_is_the_real_type():
    b = ScipSolver()
    b.addVar(vtype=Vtype.BINARY, name="b")
    b.addVar(vtype=Vtype.INTEGER, name="i")
    first, second = b.getVars(), b.getVars()
    assert [v.VarName for v in first] == ["b", "i"] and all(p is not q for p, q in zip(first, second))
    assert [b.getVarType(v) for v in first] == [Vtype.BINARY, Vtype.INTEGER]
    with pytest.raises(AttributeError):
        b.getVarType(3)


# ------------------------------------------------------------------------------------------------
# Rows, objectives, sums


def test_rows_ranges_and_objectives():
    b = ScipSolver()
    x = b.addVar(ub=10, name="x")
    y = b.addVar(ub=10, name="y")
    row = b.addConstr(x + y <= 8, "r")
    assert type(row) is _Constr and b.addConstrs((x - y <= k for k in (1, 2)), "s") is None
    assert [c.name for c in b.getConstrs()] == ["r", "s_0", "s_1"] and b.numConstraints() == 3
    b.addRange(x, 2, 5, "rng")
    with pytest.raises(ValueError, match="bigger"):
        b.addRange(x, 5, 2, "bad")
    assert b.numConstraints() == 5
    b.setObjective(x)
    b.setObjectiveN(y, 0, weight=2)
    assert len(b._objective_n_list) == 2
    # max x + 2y: x <= 5, x + y <= 8, x - y <= 1 -> y = 8 - x, objective 16 - x at x = 2 (range) -> 14
    assert b.optimize(MAX) is OPT and b.ObjVal == pytest.approx(14)
    assert (x.X, y.X) == pytest.approx((2, 6))


def test_sum_is_the_built_in_sum_built_in_one_step():
    b = ScipSolver()
    xs = [b.addVar(name=f"x{i}") for i in range(3)]
    assert b.Sum([]) == 0 and type(b.Sum([])) is int and b.Sum([1, 2.5]) == 3.5
    e = b.Sum([xs[0], 2, xs[1], xs[0] * 3, xs[2] - 1])
    assert e.terms == (4 * xs[0].var + xs[1].var + xs[2].var + 1).terms
    assert b.Sum(iter(xs)).terms == sum(xs).terms
    many = b.addVars(20000, name="")
    total = b.Sum(list(many.values()))
    assert len(total.terms) == 20001 and many.sum().terms == total.terms  # tupledict sums are flat too


def engine_sum_of_products(values, coeffs):
    """The engine's own products, added one by one."""
    total = 0
    for v, c in zip(values, coeffs):
        total = total + v * c
    return total


@pytest.mark.parametrize(
    "coeffs",
    [
        [2, 2.5, True, -1, 0, 7],  # ints, floats, a bool; a zero coefficient drops its entry
        [np.float64(0.5), 3, 1e300, 2, 2, 2],  # NumPy floats are floats
        [np.int64(3), 1, 1, 1, 1, 1],  # other numbers: the products themselves
        [0, 0, 0, 0, 0, 0],
    ],
)
def test_tupledict_prod_equals_the_engines_products(coeffs):
    b = ScipSolver()
    x = b.addVars(3, 2, name="x")
    keys = list(x.keys())
    values = [x[k] for k in keys]
    # Values of every kind the engine multiplies: wrappers, engine variables, expressions with a constant.
    values[1], values[4] = x[keys[1]].var, 2 * x[keys[4]] - 3
    td = zarn.tupledict(zip(keys, values))
    got = td.prod(dict(zip(keys, coeffs)))
    kept = [(v, c) for v, c in zip(values, coeffs) if c != 0]
    if not kept:
        assert got == 0
        return
    want = engine_sum_of_products(*zip(*kept))
    assert dict(got.terms) == dict(want.terms)
    assert td.prod(dict(zip(keys, coeffs)), "*", 1).terms == engine_sum_of_products(
        *zip(*[(v, c) for k, v, c in zip(keys, values, coeffs) if k[1] == 1 and c != 0])
    ).terms


def test_tupledict_prod_of_other_values_or_huge_coefficients():
    b = ScipSolver()
    x = b.addVars(2, name="x")
    mixed = zarn.tupledict([(0, x[0]), (1, 5)])  # a number among the values: the products, added
    assert dict(mixed.prod({0: 2, 1: 3}).terms) == dict((x[0] * 2 + 15).terms)
    with pytest.raises(OverflowError):  # as the engine's own product raises it
        x.prod({0: 10**400})


def test_resolving_after_changes_gives_the_new_optimum(m):
    x, y = small_mip(m)
    assert m.optimize(MAX) is OPT and m.ObjVal == 38
    m.addConstr(x <= 3, "cap")  # the engine takes changes only once the solve is freed
    assert m.optimize(MAX) is OPT and (m.ObjVal, x.X, y.X) == (30, 2, 6)
    z = m.addVar(ub=1, name="z")  # a new variable, and a different sense
    assert m.optimize(MIN) is OPT and m.ObjVal == 0


def test_results_are_not_read_from_a_changed_model(m):
    x, y = small_mip(m)
    m.optimize(MAX)
    m.addConstr(x + y <= 100, "loose")
    for read in (lambda: x.X, lambda: m.ObjVal, lambda: m.valueExpression(x + y)):
        with pytest.raises(RuntimeError, match="optimize"):
            read()


# ------------------------------------------------------------------------------------------------
# Solving: statuses, parameters, hints


def status_of(build, sense=MAX, **params):
    m = Model("SCIP_ORI")
    build(m)
    for k, v in params.items():
        setattr(m.Params, k, v)
    return m, m.optimize(sense)


def unbounded_lp(m):
    x = m.addVar(ub=INFINITY, name="x")
    m.addConstr(x >= 1, "c")
    m.setObjective(x)


def unbounded_mip(m):
    x = m.addVar(ub=INFINITY, vtype=Vtype.INTEGER, name="x")
    y = m.addVar(ub=INFINITY, name="y")
    m.addConstr(x - y <= 2, "c")
    m.setObjective(x + y)


def infeasible_lp(m):
    x = m.addVar(ub=3, name="x")
    m.addConstr(x >= 5, "c")


def infeasible_mip(m):
    x = m.addVar(ub=3, vtype=Vtype.INTEGER, name="x")
    y = m.addVar(ub=10, vtype=Vtype.INTEGER, name="y")
    m.addConstr(2 * x + 2 * y == 3, "c")


def infeasible_with_free_direction(m):
    # SCIP's presolve says "infeasible or unbounded"; the model has no solution at all
    x = m.addVar(ub=INFINITY, vtype=Vtype.INTEGER, name="x")
    y = m.addVar(ub=INFINITY, vtype=Vtype.INTEGER, name="y")
    m.addConstr(y <= -1, "c")
    m.setObjective(x)


@pytest.mark.parametrize(
    "build, expected",
    [
        (unbounded_lp, OptimizationStatus.UNBOUNDED),
        (unbounded_mip, OptimizationStatus.UNBOUNDED),
        (infeasible_lp, OptimizationStatus.INFEASIBLE),
        (infeasible_mip, OptimizationStatus.INFEASIBLE),
        (infeasible_with_free_direction, OptimizationStatus.INFEASIBLE),
    ],
)
def test_status_mapping(build, expected):
    assert status_of(build)[1] is expected


def knapsack(m, n=60):
    import random

    rnd = random.Random(1)
    xs = [m.addVar(vtype=Vtype.BINARY, name=f"x{i}") for i in range(n)]
    for k in range(30):
        m.addConstr(m.Sum([rnd.randint(1, 30) * x for x in xs]) <= 300 + k, f"k{k}")
    m.setObjective(m.Sum([rnd.randint(1, 30) * x for x in xs]))
    return xs


def test_a_limit_with_a_solution_is_feasible_and_without_one_an_error():
    m = Model("SCIP_ORI")
    knapsack(m)
    m.setTimeLimit(0)  # stopped before any solution
    assert m.optimize(MAX) is OptimizationStatus.ERROR and engine(m).getNSols() == 0
    m = Model("SCIP_ORI")
    xs = knapsack(m)
    m.setHint([(x, 0) for x in xs])  # a start solution: the stop now has one
    m.setTimeLimit(0)
    assert m.optimize(MAX) is OptimizationStatus.FEASIBLE and m.ObjVal == 0


def test_params_apply_by_truth_value_and_refuse_bad_values(m, capsys):
    x, y = small_mip(m)
    eng = engine(m)
    m.Params.MIPGap, m.Params.Precision = 1e-9, 1e-7
    assert m.optimize(MAX) is OPT
    assert (eng.getParam("limits/gap"), eng.getParam("numerics/feastol"), eng.getParam("numerics/dualfeastol")) == (
        1e-9, 1e-7, 1e-7)
    # 0 and 0.0, like None, leave the engine's settings: a limit of 0 is no limit.
    m.Params.TimeLimit, m.Params.MIPGap, m.Params.Precision = 0, 0.0, 0
    assert m.optimize(MAX) is OPT
    assert (eng.getParam("limits/time"), eng.getParam("limits/gap"), eng.getParam("numerics/feastol")) == (
        1e20, 1e-9, 1e-7)
    assert eng.getParam("display/verblevel") == 0 and capsys.readouterr().out == ""
    m.Params.MIPGap = m.Params.Precision = None  # left as they are
    m.Params.EnableOutput = True
    m.optimize(MAX)
    assert eng.getParam("numerics/feastol") == 1e-7 and eng.getParam("display/verblevel") == 4
    assert "SCIP Status" in capsys.readouterr().out  # the log goes through sys.stdout
    m.Params.EnableOutput = False
    for field, value in [("TimeLimit", NAN), ("TimeLimit", -1), ("MIPGap", NAN), ("Precision", -1e-6)]:
        with pytest.raises(ValueError):  # refused by Params itself or before the engine sees it
            setattr(m.Params, field, value)
            m.optimize(MAX)
        setattr(m.Params, field, None)
    m.Params.Precision = 0.5  # beyond what SCIP takes: its refusal, under the parameter's name
    with pytest.raises(ValueError, match="numerics/feastol"):
        m.optimize(MAX)


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (NAN, ValueError), ("5", TypeError)])
def test_time_limit_and_threads(bad, error):
    b = ScipSolver()
    b.setTimeLimit(7)
    b.setNumThreads(2)
    assert engine(b).getParam("limits/time") == 7 and engine(b).getParam("parallel/maxnthreads") == 2
    b.setTimeLimit(10**30)  # beyond the engine's range: no limit
    assert engine(b).getParam("limits/time") == engine(b).infinity()
    with pytest.raises(error):
        b.setTimeLimit(bad)
    with pytest.raises((TypeError, ValueError)):
        b.setNumThreads(bad)
    with pytest.raises(TypeError):
        b.setNumThreads(True)


def test_hint_lines_and_refusals(m, capsys):
    x, y = small_mip(m)
    m.setHint([(x, 10), (y, 2)])
    m.setHint([(x, 10), (y, 9)])
    assert capsys.readouterr().out.splitlines() == ["✅ 初始解可行！", "❌ 初始解不可行，不会被使用"]
    assert engine(m).getNSols() == 1
    for bad, error in [([(x, 1, 2)], ValueError), ([(3, 1)], AttributeError), ([(x, NAN)], ValueError)]:
        with pytest.raises(error):
            m.setHint(bad)
    assert m.optimize(MAX) is OPT and m.ObjVal == 38


# ------------------------------------------------------------------------------------------------
# Duals


def lp_with_duals(m):
    """max 3a + 4b, a + 2b <= 14, 3a - b >= 0, a - b <= 2: optimum 34 at (6, 4), duals 7/3, 0, 2/3."""
    a, b = m.addVar(name="a"), m.addVar(name="b")
    rows = [m.addConstr(a + 2 * b <= 14, "c1"), m.addConstr(3 * a - b >= 0, "c2"), m.addConstr(a - b <= 2, "c3")]
    m.setObjective(3 * a + 4 * b)
    return rows


def test_duals_of_a_linear_program(m):
    rows = lp_with_duals(m)
    with pytest.raises(RuntimeError, match="not been solved"):
        rows[0].Pi
    assert m.optimize(MAX) is OPT and m.ObjVal == pytest.approx(34)
    assert [r.Pi for r in rows] == pytest.approx([7 / 3, 0, 2 / 3])
    m.addConstr(m.getVars()[0] <= 100, "loose")  # a change: no duals until the next solve
    with pytest.raises(RuntimeError, match="not been solved"):
        rows[0].Pi
    m.optimize(MAX)
    assert rows[2].Pi == pytest.approx(2 / 3)


def test_a_linear_program_is_solved_as_stated_and_a_mip_with_the_defaults(m):
    # Without presolving, SCIP's search for symmetries covers the whole program: minutes for a
    # regular LP of a few thousand columns, which itself solves in milliseconds.
    settings = ("presolving/maxrounds", "heuristics/rounding/freq", "propagating/maxrounds", "misc/usesymmetry")
    defaults = [engine(m).getParam(p) for p in settings]
    lp_with_duals(m)
    assert m.optimize(MAX) is OPT
    assert [engine(m).getParam(p) for p in settings] == [0, -1, 0, 0]
    m.addVar(0, 1, Vtype.BINARY, "z")
    assert m.optimize(MAX) is OPT
    assert [engine(m).getParam(p) for p in settings] == defaults


def test_no_duals_for_integer_or_unsolved_models(m):
    x, y = small_mip(m)
    row = m.addConstr(x <= 9, "r")
    m.optimize(MAX)
    with pytest.raises(RuntimeError, match="integer"):
        row.Pi
    infeasible = Model("SCIP_ORI")
    v = infeasible.addVar(ub=1, name="v")
    r = infeasible.addConstr(v >= 2, "r")
    infeasible.optimize()
    with pytest.raises(RuntimeError, match="infeasible"):
        r.Pi


# ------------------------------------------------------------------------------------------------
# Refusals: nothing reaches the engine, nothing is added


def foreign_vars():
    other = ScipSolver()
    yield "another model", other.addVar(name="o")
    b = ScipSolver()
    old = b.addVar(name="old")
    b.clear()
    yield "before clear", old


@pytest.fixture(params=["another model", "before clear"])
def foreign(request):
    return dict(foreign_vars())[request.param]


def test_variables_of_other_models_are_refused(foreign):
    b = ScipSolver()
    own = b.addVar(name="own")
    calls = [
        lambda: b.addConstr(own + foreign <= 3, "r"),
        lambda: b.addConstrs([own <= 1, foreign <= 1], "r"),
        lambda: b.setObjective(own + 2 * foreign),
        lambda: b.setHint([(foreign, 1)]),
        lambda: b.valueExpression(foreign),
        lambda: b.getVarType(foreign),
        lambda: b.addGenConstrAbs(own, foreign, None, "a"),
        lambda: b.addGenConstrIndicator(own, True, foreign, zarn.LESS_EQUAL, 1, None, "i"),
        lambda: b.addSOS(zarn.SOS1, [own, foreign]),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="not a variable of this model"):
            call()
    assert b.numVars() == 1 and engine(b).getNVars() == 1 and b.numConstraints() == 0


def test_ownership_holds_across_many_variables_and_engine_additions():
    b, other = ScipSolver(), ScipSolver()
    many = list(b.addVars(3000, name="v").values()) + b.getVars()  # wrappers made both ways
    strangers = list(other.addVars(3000, name="s").values())
    b.addConstrs((v <= 1 for v in many), "r")  # every one of its own is accepted
    direct = engine(b).addVar("direct")  # made through the engine model itself
    b.addConstr(direct + many[-1] <= 2, "d")
    for s in strangers[::97]:
        with pytest.raises(ValueError, match="not a variable of this model"):
            b.addConstr(many[0] + s <= 1, "x")
    assert b.numConstraints() == len(many) + 1


@pytest.mark.parametrize(
    "call, match",
    [
        (lambda b, x: b.addVar(lb=NAN), "nan"),
        (lambda b, x: b.addVar(ub=NAN), "nan"),
        (lambda b, x: b.addVar(name="a\0b"), "NUL"),
        (lambda b, x: b.addConstr(x <= NAN, "r"), "nan"),
        (lambda b, x: b.addConstr(NAN * x <= 1, "r"), "finite"),
        (lambda b, x: b.addConstr(x <= 1, "r\0"), "NUL"),
        (lambda b, x: b.setObjective(x * float("inf")), "finite"),
        (lambda b, x: b.setObjectiveN(x, 0, weight=NAN), "nan"),
        (lambda b, x: b.addGenConstrIndicator(x, True, x, zarn.LESS_EQUAL, NAN, None, "i"), "nan"),
    ],
)
def test_nan_and_nul_are_refused_before_the_engine(call, match):
    b = ScipSolver()
    x = b.addVar(vtype=Vtype.BINARY, name="x")
    with pytest.raises(ValueError, match=match):
        call(b, x)
    assert (b.numVars(), engine(b).getNVars(), b.numConstraints(), b._objective_n_list) == (1, 1, 0, [])


def test_huge_row_sides_are_the_engines_infinity():
    b = ScipSolver()
    x = b.addVar(ub=5, name="x")
    b.addConstr(x <= INFINITY, "free")
    b.setObjective(x)
    assert b.optimize(MAX) is OPT and b.ObjVal == 5
    (row,) = b.getConstrs()
    assert engine(b).getRhs(row) == engine(b).infinity()


class Shown(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize("name", ["s", "", "行 (a)", Shown("plain")], ids=["ascii", "empty", "unicode", "str-subclass"])
def test_rows_of_a_batch_are_named_as_the_engines_addconss_names_them(name):
    # 12 rows so that two-digit indices appear; a row before them makes the engine's own names differ
    b = ScipSolver()
    x = b.addVar(ub=10, name="x")
    b.addConstr(x <= 9, "first")
    b.addConstrs([x <= k for k in range(12)], name)
    raw = pyscipopt.Model()
    v = raw.addVar("x", ub=10)
    raw.addCons(v <= 9, name="first")
    raw.addConss([v <= k for k in range(12)], name=name)
    assert [c.name for c in engine(b).getConss()] == [c.name for c in raw.getConss()]
    assert [engine(b).getRhs(c) for c in engine(b).getConss()] == [9.0] + [float(k) for k in range(12)]


# ------------------------------------------------------------------------------------------------
# Model files, clear and close


@pytest.mark.parametrize("suffix", [".lp", ".mps", ".cip", ".LP"])
def test_write_and_read_round_trip(tmp_path, suffix):
    m = Model("SCIP_ORI")
    x = m.addVars(2, 2, ub=5, vtype=Vtype.INTEGER, name="x")  # names such as x_(0, 1)
    twin = m.addVar(ub=1, name="x_(0, 0)")  # a repeated name must stay a variable of its own
    m.addConstrs((x.sum(i, "*") <= 7 for i in range(2)), "row (a)")
    m.addConstr(twin + x[0, 0] <= 5, "row (a)")
    m.setObjective(x.sum() + 10 * twin)
    assert m.optimize(MAX) is OPT and m.ObjVal == 24
    path = str(tmp_path / f"model{suffix}")
    m.write(path, obfuscated=True)
    back = Model("SCIP_ORI")
    back.read(path)
    assert len(back.getVars()) == 5 and back.numConstraints() == 3 and back.numVars() == 0
    assert back.optimize(MAX) is OPT and back.ObjVal == 24  # the file's objective is solved


def test_failed_write_leaves_no_file_and_bad_paths_are_refused(tmp_path):
    b = ScipSolver()
    b.addVar(name="x")
    with pytest.raises(Exception):
        b.write(str(tmp_path / "model.unknown"))
    assert os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match="NUL"):
        b.write(str(tmp_path / "a\0.lp"))
    with pytest.raises(OSError):
        b.read(str(tmp_path / "missing.lp"))
    assert b.numVars() == 1 and len(b.getVars()) == 1  # a failed read keeps the model


def test_clear_and_close_start_a_fresh_model_and_old_objects_keep_theirs():
    b = ScipSolver()
    x, y = small_mip(b)
    row = b.addConstr(x <= 100, "loose")
    b.optimize(MAX)
    first = before = engine(b)
    for reset in (b.clear, b.close):
        reset()
        assert engine(b) is not before and b.numVars() == 0 and b.numConstraints() == 0
        assert b._objective_n_list == [] and b.Params.TimeLimit is None
        assert x.X == 10 and x.model is first  # still read from the model it was made in
        with pytest.raises(RuntimeError, match="integer"):
            row.Pi  # asks its own model
        v = b.addVar(ub=3, name="v")
        b.setObjective(v)
        assert b.optimize(MAX) is OPT and b.ObjVal == 3
        before = engine(b)
