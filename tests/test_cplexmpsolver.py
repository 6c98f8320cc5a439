"""The CPLEX linear backend end to end on the installed docplex and CPLEX (Community Edition:
every model here stays within 1000 variables and 1000 rows). Optima are worked out by hand."""
import contextlib
import inspect
import io
import math
import os
import random
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("docplex.mp.model")
pytest.importorskip("cplex")

import zarn
from zarn import INFINITY
from zarn.constants import CmpType, ObjType, OptimizationStatus as S, SOSType, Vtype

from signatures import check_signature

from docplex.mp.constr import LinearConstraint
from docplex.mp.model import Model as DocplexModel
from docplex.mp.utils import DOcplexException


def backend(m):
    return m._Model__model


def engine(m):
    return backend(m)._CplexMpSolver__model


@pytest.fixture
def m():
    model = zarn.Model("CPLEX", name="t")
    yield model


def two_vars(m, vtype=Vtype.CONTINUOUS, lb=0, ub=10):
    return (m.addVar(lb=lb, ub=ub, vtype=vtype, name="x"), m.addVar(lb=lb, ub=ub, vtype=vtype, name="y"))


# ---------------------------------------------------------------------------------------------
# Construction and module set-up.


def test_construction_and_grafts():
    from zarn.cplexmpsolver import CplexMpSolver, _Constr
    from zarn.interface_ import IModel

    b = CplexMpSolver()
    assert isinstance(b, IModel)
    assert (b.name, b.solver_id) == ("", "CPLEX")
    assert b._CplexMpSolver__model.name == ""
    assert b._CplexMpSolver__expr_simple_object is None and b._flag_objective_n is None
    assert dict(b._CplexMpSolver__line_expr_object) == {}
    assert b.has_cplex_env
    named = CplexMpSolver(name="plan")
    assert named.name == "plan" and named._CplexMpSolver__model.name == "plan"
    assert LinearConstraint.__dict__["Pi"] is _Constr.__dict__["Pi"]
    assert CplexMpSolver.__doc__ is None and zarn.cplexmpsolver.__doc__ == "\n约束规划\n"
    with pytest.raises(ValueError, match="NUL"):
        CplexMpSolver(name="a\0b")


# Every operation but the constructor and addVars: parameters after self, with their defaults, in
# definition order; the docstring's first line where there is one.
OPERATIONS = [
    ("Sum", "expr_array", None), ("setHint", "start", None), ("setTimeLimit", "time_limit_seconds", None),
    ("wall_time", "", None), ("iterations", "", None), ("nodes", "", None),
    ("addVar", "lb=0.0 ub=INFINITY vtype=Vtype.CONTINUOUS name=''", "Add a decision variable to a model."),
    ("getVars", "", None), ("getConstrs", "", None), ("addConstr", "lin_expr name", None),
    ("addConstrs", "lin_exprs name", None), ("setObjective", "expr", None),
    ("setObjectiveN", "expr index priority=None weight=1 name=''", ":param expr:"),
    ("addGenConstrAnd", "resvar varList name", "和 addGenConstrAnd(y, [x1,x2])"),
    ("addGenConstrOr", "resvar varList name", None), ("addGenConstrXOr", "resvar varList name", None),
    ("addGenConstrPWL", "var_x var_y x_range y_range cmp_type M name", None),
    ("addGenConstrIndicator", "binvar binval lhs sense rhs M name", "若 binvar 为binval ,则 lhs 与 rhs 之间有sense 的关系"),
    ("addIndicator", "binvar binval constr name", None), ("addGenConstrAbs", "resvar var_abs M name", None),
    ("addGenConstrMultiply", "z l name", "x * y = z"), ("addRange", "expr min_value max_value name", None),
    ("calc_lbub_and_expr", "constr", None),
    ("addConstrOr", "constrs ok_num=1 cmp_type=CmpType.EQUAL M=None name=''", "约束的满足情况"),
    ("numVars", "vtype=None", None), ("numConstraints", "", None), ("write", "filename obfuscated=False", None),
    ("read", "path", None), ("optimize", "obj_type=ObjType.MINIMIZE", None), ("clear", "", None), ("close", "", None),
    ("addNoOverlap", "interval_vars M name", "相邻不重复。"), ("newIntervalVar", "start size end name", None),
    ("valueExpression", "expression", None), ("setNumThreads", "num_theads", None),
    ("addSOS", "type vars wts=None name=None", None), ("getVarType", "var", None),
]


def test_operation_table():
    from zarn.cplexmpsolver import CplexMpSolver

    names = [k for k, v in vars(CplexMpSolver).items() if not k.startswith("_") and not isinstance(v, property)]
    # The contract's maximum and minimum follow the table: this backend builds them natively.
    assert names == [op for op, _, _ in OPERATIONS[:7]] + ["addVars"] + [op for op, _, _ in OPERATIONS[7:]] + [
        "addGenConstrMax", "addGenConstrMin"]
    for op, signature, doc in OPERATIONS:
        fn = vars(CplexMpSolver)[op]
        check_signature(fn, signature, globals())
        assert (fn.__doc__ or "").strip().startswith(doc or ""), op
        assert doc is not None or fn.__doc__ is None, op


# What inspect.signature shows of every operation (annotations as the typing module prints them,
# without their module prefixes).
SIGNATURES = [
    ('__init__', "(self, name='')"),
    ('Sum', "(self, expr_array) -> 'IVar'"),
    ('setHint', '(self, start: List[Tuple[IVar, Union[float, int]]])'),
    ('setTimeLimit', '(self, time_limit_seconds: int)'),
    ('wall_time', '(self) -> int'),
    ('iterations', '(self) -> Union[float, int]'),
    ('nodes', '(self) -> Union[float, int]'),
    ('addVar', "(self, lb: Union[float, int] = 0.0, ub: Union[float, int] = 1000000000000, vtype: Vtype = <Vtype.CONTINUOUS: 'C'>, name: str = '') -> IVar"),
    ('addVars', "(self, *indices, lb: Union[float, int] = 0.0, ub: Union[float, int] = 1000000000000, vtype: Vtype = <Vtype.CONTINUOUS: 'C'>, name: str = '')"),
    ('getVars', '(self) -> List[IVar]'),
    ('getConstrs', '(self) -> List'),
    ('addConstr', '(self, lin_expr, name: str) -> IConstraint'),
    ('addConstrs', '(self, lin_exprs, name: str)'),
    ('setObjective', '(self, expr)'),
    ('setObjectiveN', "(self, expr, index: int, priority=None, weight: float = 1, name: str = '')"),
    ('addGenConstrAnd', '(self, resvar, varList: List[IVar], name: str)'),
    ('addGenConstrOr', '(self, resvar: IVar, varList: List[IVar], name: str)'),
    ('addGenConstrXOr', '(self, resvar: IVar, varList: List[IVar], name: str)'),
    ('addGenConstrPWL', '(self, var_x: IVar, var_y: IVar, x_range: List, y_range: List, cmp_type: Union[List[CmpType], CmpType], M, name: str)'),
    ('addGenConstrIndicator', '(self, binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: float, M: float, name: str)'),
    ('addIndicator', '(self, binvar: IVar, binval: bool, constr, name: str)'),
    ('addGenConstrAbs', '(self, resvar, var_abs: IVar, M, name: str)'),
    ('addGenConstrMultiply', '(self, z: IVar, l: Tuple[IVar, IVar], name: str)'),
    ('addRange', '(self, expr, min_value: Union[float, int], max_value: Union[float, int], name: str)'),
    ('calc_lbub_and_expr', '(self, constr) -> Tuple[Union[float, int], Union[float, int], Any]'),
    ('addConstrOr', "(self, constrs: List, ok_num: int = 1, cmp_type: CmpType = <CmpType.EQUAL: 1>, M=None, name='')"),
    ('numVars', '(self, vtype: Optional[Vtype] = None) -> int'),
    ('numConstraints', '(self) -> int'),
    ('write', '(self, filename: str, obfuscated=False)'),
    ('read', '(self, path: str)'),
    ('ObjVal', '(self) -> Union[float, int]'),
    ('has_cplex_env', '(self)'),
    ('optimize', "(self, obj_type: ObjType = <ObjType.MINIMIZE: 'MIN'>) -> OptimizationStatus"),
    ('clear', '(self)'),
    ('close', '(self)'),
    ('addNoOverlap', '(self, interval_vars, M, name: str)'),
    ('newIntervalVar', '(self, start, size, end, name: str)'),
    ('valueExpression', '(self, expression)'),
    ('setNumThreads', '(self, num_theads: int)'),
    ('addSOS', '(self, type: SOSType, vars: Sequence[IVar], wts=None, name=None)'),
    ('getVarType', '(self, var: IVar) -> Vtype'),
    ('addGenConstrMax', "(self, target_expr, cmp_type, max_array, name='', M=None)"),
    ('addGenConstrMin', "(self, target_expr, cmp_type, min_array, name='', M=None)"),
]


def shown(fn):
    return str(inspect.signature(fn)).replace("zarn.interface_.", "").replace("zarn.constants.", "")


def test_every_operation_shows_its_signature():
    from zarn.analysis import consConflictAnalysis
    from zarn.cplexmpsolver import CplexMpSolver, _Constr
    from zarn.variable_cplex import CPlexVar

    body = {k: v for k, v in vars(CplexMpSolver).items() if k == "__init__" or not k.startswith("_")}
    got = [(k, shown(v.fget if isinstance(v, property) else v)) for k, v in body.items()]
    assert got == SIGNATURES
    assert shown(_Constr.Pi.fget) == "(self)"
    assert [shown(getattr(CPlexVar, n).fget) for n in ("X", "VarName", "LB", "UB")] == ["(self)", "(self) -> str",
                                                                                         "(self)", "(self)"]
    assert shown(CPlexVar.__init__) == "(self, *args, **kwargs)"
    assert shown(consConflictAnalysis) == "(model)" and consConflictAnalysis.__doc__ == "\n    冲突分析\n    "
    # The methods behave as their signatures say.
    m = CplexMpSolver(name="s")
    with pytest.raises(TypeError, match="unexpected keyword"):
        m.addVars(2, ub=3, upper=4)
    assert len(m.addVars(2, 3, ub=3, name="v")) == 6
    with pytest.raises(TypeError, match="missing required argument: 'model'"):
        consConflictAnalysis()


def test_pi_reads_the_dual_of_a_row_made_by_docplex_directly():
    raw = DocplexModel("raw")
    x = raw.continuous_var(name="x")
    c = raw.add_constraint(x >= 3)
    raw.minimize(2 * x)
    raw.solve()
    assert c.Pi == pytest.approx(2.0)


def test_linear_backend_does_not_load_the_cp_layer(tmp_path):
    # The CP layer executes a cpo_config.py of the working directory when it is imported.
    marker = tmp_path / "ran"
    (tmp_path / "cpo_config.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    code = textwrap.dedent(
        """
        import sys, zarn
        m = zarn.Model("CPLEX")
        x = m.addVar(ub=3, name="x")
        m.setObjective(x)
        assert m.optimize(zarn.MAXIMIZE) == zarn.OPTIMAL and x.X == 3
        zarn.consConflictAnalysis(m)
        assert not any(k.startswith("docplex.cp") for k in sys.modules), "CP layer loaded"
        print("ok")
        """
    )
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "ok" in r.stdout and not marker.exists()


# ---------------------------------------------------------------------------------------------
# Variables.


@pytest.mark.parametrize(
    "vtype, lb, ub, kind, LB, UB",
    [
        (Vtype.CONTINUOUS, -2.5, 7, Vtype.CONTINUOUS, -2.5, 7),
        (Vtype.INTEGER, 1, 9, Vtype.INTEGER, 1, 9),
        (Vtype.BINARY, 5, 7, Vtype.BINARY, 0, 1),  # the engine's 0-1 bounds hold
        (Vtype.CONTINUOUS, -INFINITY, INFINITY, Vtype.CONTINUOUS, -INFINITY, INFINITY),
        (Vtype.INTEGER, 0, 5 * INFINITY, Vtype.INTEGER, 0, INFINITY),
        (Vtype.CONTINUOUS, -math.inf, math.inf, Vtype.CONTINUOUS, -INFINITY, INFINITY),
    ],
)
def test_add_var_types_and_bounds(m, vtype, lb, ub, kind, LB, UB):
    v = m.addVar(lb=lb, ub=ub, vtype=vtype, name="v")
    assert (v.LB, v.UB, v.VarName) == (LB, UB, "v")
    assert m.getVarType(v) == kind
    assert v._solver is backend(m)
    # The package's infinity reaches the engine as the engine's own.
    assert (v.ub >= 1e20) == (UB == INFINITY) and (v.lb <= -1e20) == (LB == -INFINITY)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        (dict(vtype="I"), ValueError, "vtype"),
        (dict(lb=math.nan), ValueError, "nan"),
        (dict(ub=math.nan), ValueError, "nan"),
        (dict(name="a\0b"), ValueError, "NUL"),
    ],
)
def test_add_var_refusals(m, kwargs, error, text):
    with pytest.raises(error, match=text):
        backend(m).addVar(**kwargs)
    assert m.numVars() == 0


def test_add_vars_counts_and_lists(m):
    xs = m.addVars(2, 3, vtype=Vtype.INTEGER, ub=4, name="x")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    c = m.addVar(name="c")
    assert xs[1, 2].VarName == zarn.name_str("x", (1, 2)) and all(v._solver is backend(m) for v in xs.values())
    assert (m.numVars(), m.numVars(Vtype.INTEGER), m.numVars(Vtype.BINARY), m.numVars(Vtype.CONTINUOUS)) == (8, 6, 1, 1)
    assert [v.name for v in m.getVars()][-2:] == ["b", "c"]
    r = m.addConstr(b + c <= 1, name="r")
    assert m.addConstrs((xs[i, 0] <= c for i in range(2)), name="") is None
    assert m.numConstraints() == 3 and m.getConstrs()[0].name == "r"
    assert r.name == "r"


def _family_snapshot(solver, args, kwargs, twice):
    """What an addVars call leaves behind: its variables as docplex holds them, the engine's columns, the
    names docplex registered and the warnings it printed, or the error."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            fam = solver.addVars(*args, **kwargs)
            if twice:
                solver.addVars(*args, **kwargs)
        except Exception as e:  # noqa: BLE001  the error is part of what is compared
            return (type(e), str(e), solver._CplexMpSolver__model.number_of_variables), out.getvalue()
    dm = solver._CplexMpSolver__model
    cols = dm.get_cplex().variables
    n = cols.get_num()
    variables = [(k, type(v), v.name, v.index, repr(v._lb), repr(v._ub), v.vartype.short_name, v._solver is solver,
                  v.LB, v.UB) for k, v in fam.items()]
    columns = (n, cols.get_names() if n else [], cols.get_lower_bounds(), cols.get_upper_bounds(),
               dm.get_cplex().get_problem_type(), sorted(dm._vars_by_name))
    return variables, columns, out.getvalue()


@pytest.mark.parametrize("twice", [False, True])  # twice: the second family repeats every name
@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((3, 4), dict(name="x")),
        ((3,), dict(lb=-5, ub=7, name="y")),
        ((2,), dict(lb=2.5, ub=INFINITY, vtype=Vtype.INTEGER, name="z")),
        ((2,), dict(lb=-INFINITY, name="w")),
        ((2,), dict(lb=-1e25, ub=1e30, name="huge")),
        ((["a", "b"], [1, 2]), dict(vtype=Vtype.BINARY, name="b")),
        ((2,), dict(lb=1, ub=1, vtype=Vtype.BINARY, name="bb")),
        ((3,), dict(name="")),
        ((0,), dict(name="e")),
        ((2,), dict(lb=5, ub=3, name="bad")),  # docplex's error names the first variable
    ],
)
def test_add_vars_family_matches_one_add_var_per_key(args, kwargs, twice):
    # The backend makes a family with one engine call; a subclass's own addVar makes it one variable
    # at a time. Both leave the same variables, columns, names, warnings and errors.
    from zarn.cplexmpsolver import CplexMpSolver

    class OneByOne(CplexMpSolver):
        def addVar(self, *a, **k):
            return super().addVar(*a, **k)

    fast = _family_snapshot(CplexMpSolver(""), args, kwargs, twice)
    assert fast == _family_snapshot(OneByOne(""), args, kwargs, twice)
    if kwargs.get("name") == "bad":
        assert fast[0][0] is DOcplexException and "bad" in fast[0][1] and fast[0][2] == 0


def test_add_vars_goes_through_a_replaced_add_var():
    # An addVar set on the instance, or a docplex model of a subclass, makes every variable itself.
    calls = []
    m = zarn.Model("CPLEX")
    b = backend(m)
    own = b.addVar
    b.addVar = lambda lb, ub, vtype, name: calls.append(name) or own(lb, ub, vtype, name)
    xs = m.addVars(2, name="x")
    assert calls == [xs[0].VarName, xs[1].VarName] and all(v._solver is b for v in xs.values())

    class Mine(DocplexModel):
        def continuous_var(self, *a, **k):
            calls.append("mine")
            return super().continuous_var(*a, **k)

    b2 = backend(zarn.Model("CPLEX"))
    b2._CplexMpSolver__model = Mine("")
    calls.clear()
    assert len(b2.addVars(3)) == 3 and calls == ["mine"] * 3


# ---------------------------------------------------------------------------------------------
# Solving and statuses.


def test_lp_optimum_duals_and_results(m):
    # max 3x + 2y st x + y <= 4, x + 3y <= 12, x <= 3: optimum x=3, y=1, 11; duals 2, 0 and 1.
    x, y = m.addVar(name="x"), m.addVar(name="y")
    c1 = m.addConstr(x + y <= 4, name="c1")
    c2 = m.addConstr(x + 3 * y <= 12, name="c2")
    c3 = m.addConstr(x <= 3, name="c3")
    m.setObjective(3 * x + 2 * y)
    assert m.wall_time() == 0 and m.nodes() == -1  # nothing solved yet
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (m.ObjVal, x.X, y.X) == pytest.approx((11, 3, 1))
    assert (c1.Pi, c2.Pi, c3.Pi) == pytest.approx((2, 0, 1))
    assert m.valueExpression(x + y) == pytest.approx(4) and m.valueExpression(5) == 5
    assert m.wall_time() >= 0 and m.iterations() >= 0
    assert m.WallTime == m.wall_time()


def test_mip_optimum(m):
    # max 3x + 4y st x + 2y <= 14, 3x - y >= 0, x, y integer in [0, 10]: x=10, y=2, 38.
    x, y = two_vars(m, Vtype.INTEGER)
    m.addConstr(x + 2 * y <= 14)
    m.addConstr(3 * x - y >= 0)
    m.setObjective(3 * x + 4 * y)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (m.ObjVal, x.X, y.X) == pytest.approx((38, 10, 2))
    assert m.optimize() == S.OPTIMAL and m.ObjVal == pytest.approx(0)  # minimising the same objective


def _infeasible(m, vt):
    x, y = two_vars(m, vt, ub=INFINITY)
    m.addConstr(x - y <= -1)
    m.addConstr(y - x <= -1)  # with the row above: no point at all (and no dual point either)
    m.setObjective(x + y)


def _unbounded(m, vt):
    x, y = two_vars(m, vt, ub=INFINITY)
    m.addConstr(x - y <= 1)
    m.setObjective(x + y)


def _bounded_infeasible(m, vt):
    x, y = two_vars(m, vt, ub=5)
    m.addConstr(x + y >= 20)
    m.setObjective(x)


@pytest.mark.parametrize("vt", [Vtype.CONTINUOUS, Vtype.INTEGER])
@pytest.mark.parametrize(
    "build, expected",
    [(_infeasible, S.INFEASIBLE), (_unbounded, S.UNBOUNDED), (_bounded_infeasible, S.INFEASIBLE)],
)
def test_status_of_infeasible_and_unbounded_models(m, vt, build, expected):
    build(m, vt)
    assert m.optimize(ObjType.MAXIMIZE) == expected
    # The engine's objective is the recorded one again after telling the two cases apart.
    assert str(engine(m).objective_expr) == ("x" if build is _bounded_infeasible else "x+y")


def hard_knapsack(m, n=60, rows=30):
    rnd = random.Random(1)
    xs = [m.addVar(vtype=Vtype.BINARY, name=f"x{i}") for i in range(n)]
    for _ in range(rows):
        m.addConstr(m.Sum([rnd.randint(1, 100) * v for v in xs]) <= 25 * n)
    m.setObjective(m.Sum([rnd.randint(1, 100) * v for v in xs]))
    return xs


def test_time_limit_zero_is_applied_and_not_reported_optimal(m):
    hard_knapsack(m)
    m.Params.TimeLimit = 0
    st = m.optimize(ObjType.MAXIMIZE)
    assert engine(m).parameters.timelimit.get() == 0
    assert st in (S.FEASIBLE, S.NO_SOLUTION_FOUND)
    if st == S.FEASIBLE:
        assert m.ObjVal >= 0
    # Without the limit the same model is solved to optimality.
    m.Params.TimeLimit = 1000
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL


def test_over_the_size_limit_fails_with_the_engines_message(m):
    xs = m.addVars(1001, name="x")
    m.setObjective(m.Sum(list(xs.values())))
    with pytest.raises(Exception, match="1000"):
        m.optimize()


# ---------------------------------------------------------------------------------------------
# Parameters.


def test_parameters_apply_by_presence(m):
    x = m.addVar(vtype=Vtype.INTEGER, ub=3, name="x")
    m.setObjective(x)
    p = engine(m).parameters
    default_gap, default_tol = p.mip.tolerances.mipgap.get(), p.simplex.tolerances.feasibility.get()
    m.optimize()
    assert (p.mip.tolerances.mipgap.get(), p.simplex.tolerances.feasibility.get()) == (default_gap, default_tol)
    m.Params.MIPGap, m.Params.Precision, m.Params.TimeLimit = 0, 1e-7, 7
    m.optimize()
    assert (p.mip.tolerances.mipgap.get(), p.simplex.tolerances.feasibility.get(), p.timelimit.get()) == (0, 1e-7, 7)
    m.Params.Precision = 0  # as precise as the engine allows
    m.optimize()
    assert p.simplex.tolerances.feasibility.get() == pytest.approx(1e-9)
    m.Params.MIPGap = m.Params.TimeLimit = m.Params.Precision = None  # the engine keeps what it has
    m.optimize()
    assert (p.mip.tolerances.mipgap.get(), p.timelimit.get()) == (0, 7)
    m.setTimeLimit(0.25)  # below a second, as given
    assert p.timelimit.get() == 0.25


@pytest.mark.parametrize("field", ["TimeLimit", "MIPGap", "Precision"])
@pytest.mark.parametrize("value", [math.nan, -1])
def test_bad_parameters_are_refused(m, field, value):
    m.setObjective(m.addVar(name="x"))
    with pytest.raises(ValueError, match=field):  # the record refuses the value when it is set
        setattr(m.Params, field, value)
        m.optimize()


def test_enable_output_goes_to_sys_stdout(m, capsys):
    m.setObjective(m.addVar(ub=2, name="x"))
    m.optimize()
    assert capsys.readouterr().out == ""
    m.Params.EnableOutput = True
    m.optimize()
    assert "Version identifier" in capsys.readouterr().out


def test_threads(m):
    m.setNumThreads(2)
    assert engine(m).context.cplex_parameters.threads.get() == 2
    with pytest.raises(ValueError, match="negative"):
        m.setNumThreads(-1)
    with pytest.raises(TypeError):
        m.setNumThreads(1.5)


def test_hints(m):
    x, y = two_vars(m, Vtype.INTEGER)
    m.setHint([(x, 1), (y, 2)])
    m.setHint(iter([(x, 3)]))
    m.setHint([])  # nothing to hint: no start is added
    assert engine(m).number_of_mip_starts == 2
    with pytest.raises(ValueError, match="start value"):
        m.setHint([(x, math.nan)])
    with pytest.raises(ValueError, match="unpack"):
        m.setHint([(x,)])
    assert engine(m).number_of_mip_starts == 2


# ---------------------------------------------------------------------------------------------
# Objectives.


@pytest.mark.parametrize(
    "priorities, xy, objval",
    [
        ([2, 1], (10, 0), 20),  # x first: the top priority's weighted value, 2 * 10
        ([1, 1], (0, 10), 30),  # one level: the weighted sum 2x + 3y
        ([1, 2], (0, 10), 30),  # y first: 3 * 10
    ],
)
def test_multi_objective(m, priorities, xy, objval):
    x, y = two_vars(m)
    m.addConstr(x + y <= 10)
    m.setObjectiveN(x, 0, priority=priorities[0], weight=2)
    m.setObjectiveN(y, 1, priority=priorities[1], weight=3)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (x.X, y.X) == pytest.approx(xy)
    assert m.ObjVal == pytest.approx(objval)


@pytest.mark.parametrize("weight, sense, x_value, objval", [
    (-1, ObjType.MINIMIZE, 10, -31),  # minimise -(3x + 1): the weight turns the objective round
    (2, ObjType.MAXIMIZE, 10, 62),
    (0.5, ObjType.MINIMIZE, 0, 0.5),
])
def test_a_single_weighted_objective_keeps_its_weight(m, weight, sense, x_value, objval):
    # docplex makes one objective a plain one and drops its weight on the way.
    x, y = two_vars(m)
    m.setObjectiveN(3 * x + 1, 0, weight=weight)
    assert m.optimize(sense) == S.OPTIMAL
    assert (x.X, m.ObjVal) == pytest.approx((x_value, objval))


def test_numpy_numbers_reach_the_engine_as_pythons():
    np = pytest.importorskip("numpy")
    m = zarn.Model("CPLEX")
    x, y = two_vars(m, Vtype.INTEGER)
    m.addRange(x + y, np.uint8(1), np.uint8(12))  # docplex alone calls this range infeasible
    m.addConstr(x <= 7)
    m.setHint([(x, np.int64(3)), (y, np.float32(2))])  # docplex alone fails the solve on these
    m.setObjectiveN(x, 0, priority=np.int64(2), weight=np.int64(2))
    m.setObjectiveN(y, 1, priority=np.int8(1), weight=np.float32(1))
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (x.X, y.X) == pytest.approx((7, 5))


def test_multi_objective_with_the_backends_default_priority():
    from zarn.cplexmpsolver import CplexMpSolver

    b = CplexMpSolver()
    x, y = b.addVar(ub=10, name="x"), b.addVar(ub=10, name="y")
    b.addConstr(x + y <= 10, "cap")
    b.setObjectiveN(x, 0, weight=2)
    b.setObjectiveN(y, 1, priority=1)
    assert b._CplexMpSolver__line_expr_object["priority"] == [None, 1]
    assert b.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (x.X, y.X) == pytest.approx((0, 10))  # y first: the omitted priority ranks as 0
    with pytest.raises(AttributeError):
        b.valueExpression(5)  # plain numbers are the facade's to answer


def test_multi_objective_entries_accumulate_and_nan_weight_is_refused(m):
    x, y = two_vars(m)
    m.addConstr(x + y <= 10)
    m.setObjectiveN(x, 0, priority=1, weight=1)
    m.optimize(ObjType.MAXIMIZE)
    m.setObjectiveN(y, 1, priority=1, weight=2)
    m.optimize(ObjType.MAXIMIZE)
    assert (x.X, y.X, m.ObjVal) == pytest.approx((0, 10, 20))
    with pytest.raises(ValueError, match="weight"):
        backend(m).setObjectiveN(x, 2, priority=0, weight=math.nan)
    assert len(backend(m)._CplexMpSolver__line_expr_object["exprs"]) == 2


@pytest.mark.parametrize("text", ["x", b"x", "2*x"])
def test_an_objective_text_is_refused_at_once(m, text):
    x, _ = two_vars(m)
    for set_objective in (m.setObjective, lambda e: m.setObjectiveN(e, 0)):
        with pytest.raises(TypeError, match="the objective must be a number, a variable or an expression"):
            set_objective(text)
    m.setObjective(x)  # the model is as it was
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL


def test_clear_drops_recorded_objectives_and_the_model(m):
    x = m.addVar(ub=5, name="x")
    m.addConstr(x >= 1)
    m.setObjective(x)
    m.optimize(ObjType.MAXIMIZE)
    m.clear()
    assert (m.numVars(), m.numConstraints()) == (0, 0)
    y = m.addVar(ub=4, name="y")
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == 0  # no stale objective
    m.setObjectiveN(y, 0)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(4)
    m.clear()
    m.setObjective(m.addVar(ub=2, name="z"))  # a single objective after multi-objectives
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(2)


def test_close_releases_the_engine_model(m):
    x = m.addVar(ub=5, name="x")
    m.setObjective(x)
    m.optimize(ObjType.MAXIMIZE)
    m.close()
    for op in (lambda: m.addVar(name="y"), lambda: m.optimize(), lambda: m.clear(), lambda: m.numVars()):
        with pytest.raises(RuntimeError, match="close"):
            op()
    m.close()  # a second close does nothing


# ---------------------------------------------------------------------------------------------
# Model files.


def small_model(m):
    # min 2x + y st x + y >= 6.5, x integer in [0, 5], y in [0, 4]: x=3, y=3.5, 9.5.
    x = m.addVar(vtype=Vtype.INTEGER, ub=5, name="x")
    y = m.addVar(ub=4, name="y")
    m.addConstr(x + y >= 6.5, name="cap")
    m.setObjective(2 * x + y)
    return x, y


@pytest.mark.parametrize("fname, marker", [("Model.LP", "Minimize"), ("model.lp", "Minimize"), ("Plan.MPS", "ROWS")])
def test_write_keeps_the_path(m, tmp_path, fname, marker):
    small_model(m)
    m.optimize()
    path = tmp_path / fname
    m.write(str(path))
    assert os.listdir(tmp_path) == [fname]
    assert marker in path.read_text()


@pytest.mark.parametrize("fname, error", [("model.txt", ValueError), ("model.proto", TypeError), ("model", ValueError)])
def test_write_refuses_unknown_suffixes_before_writing(m, tmp_path, fname, error):
    small_model(m)
    with pytest.raises(error):
        m.write(str(tmp_path / fname))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_read_round_trip(tmp_path, suffix):
    src = zarn.Model("CPLEX")
    small_model(src)
    src.optimize()
    path = str(tmp_path / ("m" + suffix))
    src.write(path)
    dst = zarn.Model("CPLEX")
    dst.addVar(name="old")
    dst.read(path)
    assert dst.numVars() == 2 and dst.numConstraints() == 1
    # The objective read from the file is the one solved.
    assert dst.optimize() == S.OPTIMAL
    assert dst.ObjVal == pytest.approx(src.ObjVal) == pytest.approx(9.5)


def test_failed_read_keeps_the_model(m, tmp_path):
    x, _ = small_model(m)
    junk = tmp_path / "junk.lp"
    junk.write_text("this is not a model\n")
    for bad in (junk, tmp_path / "missing.lp"):
        with pytest.raises(Exception):
            m.read(str(bad))
    assert m.numVars() == 2
    assert m.optimize() == S.OPTIMAL and m.ObjVal == pytest.approx(9.5) and x.X == 3


# ---------------------------------------------------------------------------------------------
# General constraints, each against a hand-worked optimum.


def test_logical_constraints(m):
    a, b, c = (m.addVar(vtype=Vtype.BINARY, name=n) for n in "abc")
    r_and, r_or, r_xor = (m.addVar(vtype=Vtype.BINARY, name=n) for n in ("rand", "ror", "rxor"))
    m.addGenConstrAnd(r_and, [a, b], name="and")
    m.addGenConstrOr(r_or, [b, c], name="or")
    m.addGenConstrXOr(r_xor, [a, c], name="xor")
    m.addConstr(a == 1)
    m.addConstr(b == 1)
    m.addConstr(c == 0)
    m.setObjective(r_and + r_or + r_xor)
    assert m.optimize(ObjType.MINIMIZE) == S.OPTIMAL
    assert (r_and.X, r_or.X, r_xor.X) == (1, 1, 1)
    m.clear()
    a, b = (m.addVar(vtype=Vtype.BINARY, name=n) for n in "ab")
    r = m.addVar(vtype=Vtype.BINARY, name="r")
    m.addGenConstrAnd(r, (v for v in (a, b)), name="and")  # any iterable of operands
    m.addConstr(b == 0)
    m.setObjective(r)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and r.X == 0


@pytest.mark.parametrize("binval, forced, expect", [(True, 1, 3), (True, 0, 10), (False, 0, 3), (False, 1, 10)])
def test_indicators(m, binval, forced, expect):
    # binvar == binval forces x <= 3, otherwise x may reach its bound 10; maximise x.
    for how in ("gen", "native"):
        m.clear()
        b = m.addVar(vtype=Vtype.BINARY, name="b")
        x = m.addVar(ub=10, name="x")
        if how == "gen":
            m.addGenConstrIndicator(b, binval, x, CmpType.LESS_EQUAL, 3, name="ind")
        else:
            m.addIndicator(b, binval, x <= 3, name="ind")
        m.addConstr(b == forced)
        m.setObjective(x)
        assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
        assert x.X == pytest.approx(expect), how


@pytest.mark.parametrize(
    "lo, hi, lowest, highest",
    [
        (-3, 4, -3, 4),
        (-INFINITY, 4, -5, 4),
        (2, INFINITY, 2, 5),  # no upper end: CPLEX must not see its infinity as the range's side
        (2, math.inf, 2, 5),
        (-INFINITY, INFINITY, -5, 5),
        (-math.inf, math.inf, -5, 5),
    ],
)
def test_range_ends(m, lo, hi, lowest, highest):
    x = m.addVar(lb=-5, ub=5, name="x")
    assert m.addRange(x + 0, lo, hi, name="rg") is None
    m.setObjective(x)
    assert m.optimize(ObjType.MINIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(lowest)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(highest)
    assert m.numConstraints() == 1


def test_abs_and_range(m):
    x = m.addVar(lb=-5, ub=5, name="x")
    r = m.addVar(lb=0, ub=10, name="r")
    m.addGenConstrAbs(r, x, name="abs")
    m.addRange(x, -3, 2, name="rng")
    m.setObjective(r)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert (r.X, x.X) == pytest.approx((3, -3))
    with pytest.raises(ValueError, match="nan"):
        m.addRange(x, math.nan, 1, name="bad")
    m.addRange(x, -INFINITY, INFINITY, name="free")  # the package's infinity: no bound at all
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL


@pytest.mark.parametrize(
    "bval, sense, expect_z",
    [
        (1, ObjType.MINIMIZE, -4),  # z = y, y down to -4
        (1, ObjType.MAXIMIZE, 6),
        (0, ObjType.MINIMIZE, 0),  # z = 0 although z and y may be negative
        (0, ObjType.MAXIMIZE, 0),
    ],
)
@pytest.mark.parametrize("order", ["by", "yb"])
def test_multiply(m, bval, sense, expect_z, order):
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    y = m.addVar(lb=-4, ub=6, name="y")
    z = m.addVar(lb=-10, ub=10, name="z")
    m.addGenConstrMultiply(z, (b, y) if order == "by" else (y, b), name="prod")
    m.addConstr(b == bval)
    m.setObjective(z)
    assert m.optimize(sense) == S.OPTIMAL
    assert z.X == pytest.approx(expect_z)
    text = engine(m).export_as_lp_string()
    assert "1000000000000" not in text and "e+12" not in text


def test_multiply_refusals(m):
    x, y = two_vars(m)
    z = m.addVar(name="z")
    with pytest.raises(RuntimeError, match="Only need two variables"):
        m.addGenConstrMultiply(z, (x, y, z))
    with pytest.raises(RuntimeError, match="At least one binary variable is required."):
        m.addGenConstrMultiply(z, (x, y))
    assert m.numConstraints() == 0


def test_pwl_step_function(m):
    # y = 1 for x < 2, 5 for 2 <= x < 4, 3 beyond; x in [0, 6]: the largest y is 5.
    x = m.addVar(ub=6, name="x")
    y = m.addVar(ub=10, name="y")
    m.addGenConstrPWL(x, y, [2, 4], [1, 5, 3], CmpType.EQUAL, name="pwl")
    m.setObjective(y)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert y.X == pytest.approx(5) and 2 <= x.X <= 4


def test_max_and_min_from_the_shared_bodies(m):
    x, y = two_vars(m)
    t = m.addVar(ub=20, name="t")
    m.addConstr(x == 3)
    m.addConstr(y == 7)
    m.addGenConstrMax(t, CmpType.EQUAL, [x, y], name="max")
    m.setObjective(t)
    assert m.optimize(ObjType.MINIMIZE) == S.OPTIMAL and t.X == pytest.approx(7)


def test_calc_lbub_and_expr(m):
    x, y = two_vars(m)
    for row, (lb, ub, const) in [
        (x + y <= 3, (-INFINITY, 0, -3)),
        (x >= 2, (0, INFINITY, -2)),
        (x + 1 == y, (0, 0, 1)),
    ]:
        got = m.calc_lbub_and_expr(row)
        assert got[:2] == (lb, ub) and type(got[0]) is int and got[2].constant == const


@pytest.mark.parametrize(
    "cmp_type, ok_num, sense, expected",
    [
        (CmpType.EQUAL, 1, ObjType.MINIMIZE, 8),  # exactly one of x >= 8, y >= 8 holds
        (CmpType.EQUAL, 1, ObjType.MAXIMIZE, 17),  # ... and the other fails: 10 + 7
        (CmpType.GREATER_EQUAL, 2, ObjType.MINIMIZE, 16),  # both hold
        (CmpType.LESS_EQUAL, 0, ObjType.MAXIMIZE, 14),  # none holds: 7 + 7
    ],
)
def test_constr_or(m, cmp_type, ok_num, sense, expected):
    x, y = two_vars(m, Vtype.INTEGER)
    m.addConstrOr([x >= 8, y >= 8], ok_num=ok_num, cmp_type=cmp_type, name="or")
    m.setObjective(x + y)
    assert m.optimize(sense) == S.OPTIMAL
    assert m.ObjVal == pytest.approx(expected)
    # No big-M: the package's 10**12 never reaches the engine.
    text = engine(m).export_as_lp_string()
    assert "1000000000000" not in text and "e+12" not in text


def test_constr_or_equality_and_given_m(m):
    x, y = two_vars(m, Vtype.INTEGER)
    m.addConstrOr([x == 4, y == 6], ok_num=2, M=100, name="or")
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and (x.X, y.X) == pytest.approx((4, 6))


def test_constr_or_bad_cmp_type_adds_nothing(m):
    x, y = two_vars(m)
    with pytest.raises(Exception, match="error value of cmpType"):
        m.addConstrOr([x >= 1], cmp_type=1)
    assert (m.numVars(), m.numConstraints()) == (2, 0)


def test_constr_or_bad_constraint_after_good_ones_adds_nothing(m):
    x, y = two_vars(m)
    with pytest.raises(Exception):
        m.addConstrOr([x >= 1, y <= 3, "not a constraint"])
    assert (m.numVars(), m.numConstraints()) == (2, 0)


@pytest.mark.parametrize("typ, engine_type", [(SOSType.SOS1, 1), (1, 1), (SOSType.SOS2, 2), (2, 2)])
def test_sos_types(m, typ, engine_type):
    xs = [m.addVar(ub=1, name=f"x{i}") for i in range(3)]
    m.addSOS(typ, xs, [1, 2, 3])
    (sos,) = list(engine(m).iter_sos())
    assert sos.sos_type.value == engine_type
    m.setObjective(m.Sum(xs))
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    assert m.ObjVal == pytest.approx(engine_type)  # SOS1: one member non-zero, SOS2: two adjacent


@pytest.mark.parametrize("typ, wts", [(3, None), ("SOS1", None), (SOSType.SOS1, [1, math.nan])])
def test_sos_refusals(m, typ, wts):
    xs = [m.addVar(name=f"x{i}") for i in range(2)]
    with pytest.raises(ValueError):
        m.addSOS(typ, xs, wts)
    assert list(engine(m).iter_sos()) == []


def test_interval_operations_are_refused(m):
    with pytest.raises(RuntimeError, match="not implemented"):
        m.newIntervalVar(0, 1, 1, name="i")
    with pytest.raises(RuntimeError, match="not implemented"):
        m.addNoOverlap([], None, name="n")


@pytest.mark.parametrize(
    "total, expected",
    [
        (lambda xs: xs.sum(), [1, 1, 1, 1, 1]),
        (lambda xs: xs.sum("*"), [1, 1, 1, 1, 1]),
        (lambda xs: xs.prod({i: i + 1 for i in range(5)}), [1, 2, 3, 4, 5]),
        (lambda xs: xs.quickprod({0: 2.5, 3: -1}), [2.5, 0, 0, -1, 0]),
    ],
)
def test_container_sums_use_the_engines_bulk_sum(m, total, expected):
    # Adding docplex expressions one `+` at a time copies the growing expression at every step.
    xs = m.addVars(5, ub=1, name="x")
    calls = []
    bulk = engine(m).sum
    engine(m).sum = lambda items: calls.append(len(items)) or bulk(items)
    e = total(xs)
    assert calls == [sum(1 for c in expected if c)]
    assert [e.get_coef(xs[i]) for i in range(5)] == expected


@pytest.mark.parametrize(
    "items, expected",
    [
        (lambda x, y: [x, y, x], ({"x": 2, "y": 1}, 0)),  # a variable twice
        (lambda x, y: [], ({}, 0)),
        (lambda x, y: [x, 2 * y, 3], ({"x": 1, "y": 2}, 3)),
        (lambda x, y: [x + y, x, 1.5], ({"x": 2, "y": 1}, 1.5)),
    ],
)
def test_sum_of_a_list(m, items, expected):
    x, y = m.addVar(name="x"), m.addVar(name="y")
    e = m.Sum(items(x, y))
    coefs, constant = expected
    assert {v.name: c for v, c in e.iter_terms()} == coefs and e.get_constant() == constant


def test_sum_takes_any_iterable(m):
    xs = m.addVars(5, ub=1, name="x")
    m.setObjective(m.Sum(v for v in xs.values()) + m.sum(list(xs.values())))
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(10)


# ---------------------------------------------------------------------------------------------
# Every operation of the facade, each argument under its parameter name, reaches this backend in a
# shape it accepts (the same table as for the OR-Tools backend).

from test_model_engines import E2E, Built, check_operation  # noqa: E402

REFUSED = {"newIntervalVar", "addNoOverlap"}
# Values exist only after a solve: before one the engine says so.
UNSOLVED = {"valueExpression"}


@pytest.mark.parametrize("op, call, hands_back", E2E, ids=[row[0] for row in E2E])
def test_each_operation_reaches_the_cplex_backend(tmp_path, op, call, hands_back):
    v = Built("CPLEX")
    if op in REFUSED:
        with pytest.raises(RuntimeError, match="not implemented"):
            call(v, tmp_path)
        return
    if op in UNSOLVED:
        with pytest.raises(Exception, match="not been solved"):
            call(v, tmp_path)
        v.m.setObjective(v.x)
        v.m.optimize()
    check_operation(v, tmp_path, op, call, hands_back)


def test_read_through_the_facade(tmp_path):
    v = Built("CPLEX")
    v.m.addConstr(v.x + v.y <= 7.5)
    v.m.setObjective(v.x + 2 * v.y)
    path = str(tmp_path / "m.lp")
    v.m.write(path)  # before any solve: the recorded objective is written, to be minimised
    m = zarn.Model("CPLEX")
    assert m.read(path=path) is None
    assert m.numVars() == v.m.numVars()  # every variable, also those no row uses
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(3 + 2 * 4)  # x integer


# ---------------------------------------------------------------------------------------------
# docplex writes an infinite coefficient (or any of 1e20 or more) as 1e20, which CPLEX would take
# for a finite number: max inf * x would be "optimal" at 1e21. Such terms never reach the engine.

INFINITE_TERMS = {
    "row": lambda m, x, y: m.addConstr(math.inf * x <= 5, name="r"),
    "row beyond range": lambda m, x, y: m.addConstr(y + 1e25 * x >= 1, name="r"),
    "row, right side": lambda m, x, y: m.addConstr(y <= x * math.inf, name="r"),
    "row, term against a constant": lambda m, x, y: m.addConstr(5 >= math.inf * x, name="r"),
    "rows": lambda m, x, y: m.addConstrs((c * x <= 5 for c in (1, -math.inf)), name="r"),
    "objective": lambda m, x, y: m.setObjective(y + math.inf * x),
    "objective term": lambda m, x, y: m.setObjective(math.inf * x),
    "objective constant": lambda m, x, y: m.setObjective(x + math.inf),
    "quadratic objective": lambda m, x, y: m.setObjective(math.inf * x * y),
    "objectiveN": lambda m, x, y: m.setObjectiveN(math.inf * x, 0),
    "indicator": lambda m, x, y: m.addIndicator(y, 1, math.inf * x <= 3, name="r"),
    "gen indicator": lambda m, x, y: m.addGenConstrIndicator(y, True, math.inf * x, CmpType.LESS_EQUAL, 3, name="r"),
    "abs": lambda m, x, y: m.addGenConstrAbs(y, math.inf * x, name="r"),
    "range": lambda m, x, y: m.addRange(math.inf * x, 0, 3, name="r"),
    "constr or": lambda m, x, y: m.addConstrOr([x <= 3, math.inf * x >= 1], cmp_type=CmpType.GREATER_EQUAL, name="r"),
    "max": lambda m, x, y: m.addGenConstrMax(y, CmpType.EQUAL, [math.inf * x, x], name="r"),
}


@pytest.mark.parametrize("use", list(INFINITE_TERMS))
def test_infinite_coefficients_are_refused(m, use):
    x = m.addVar(ub=10, name="x")
    y = m.addVar(vtype=Vtype.BINARY, name="y")
    with pytest.raises(ValueError, match="(coefficient of 'x\\*?y?'|constant term of the objective is) .*"):
        INFINITE_TERMS[use](m, x, y)
    assert (m.numVars(), m.numConstraints()) == (2, 0)
    # The model itself still solves, and a large but finite coefficient is taken.
    m.addConstr(1e15 * x <= 5e15)
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(5)


# ---------------------------------------------------------------------------------------------
# Variables of another model, or of this model before clear() or read(), never reach the engine
# as columns of this model (the engine would read their index as one of its own columns).


def _stale_from_other_model(m):
    other = zarn.Model("CPLEX")
    return other.addVar(vtype=Vtype.BINARY, name="o")


def _stale_from_before_clear(m):
    old = m.addVar(vtype=Vtype.BINARY, name="old")
    m.clear()
    return old


def _stale_from_before_read(m, tmp_path):
    old = m.addVar(vtype=Vtype.BINARY, name="old")
    m.addConstr(old <= 1, name="r")
    path = str(tmp_path / "m.lp")
    m.write(path)
    m.read(path)
    return old


# Every operation that takes variables, expressions or rows, with the stale variable `v` in the
# place named; `x` (integer, 0..5) and `b` (binary) are this model's own.
FOREIGN_USES = {
    "row, left": lambda m, v, x, b: m.addConstr(x - 4 * (1 - v) <= 1, name="r2"),
    "row, right": lambda m, v, x, b: m.addConstr(x <= 3 + v, name="r2"),
    "row, alone": lambda m, v, x, b: m.addConstr(v + 0 <= 1, name="r2"),
    "quadratic row": lambda m, v, x, b: m.addConstr(x * v <= 1, name="r2"),
    "rows, last": lambda m, v, x, b: m.addConstrs([x <= 4, x + v <= 5], name="r"),
    "range": lambda m, v, x, b: m.addRange(v, 0, 1, name="rg"),
    "range of a sum": lambda m, v, x, b: m.addRange(x + v, 0, 1, name="rg"),
    "objective": lambda m, v, x, b: m.setObjective(v + x),
    "objective variable": lambda m, v, x, b: m.setObjective(v),
    "objective term": lambda m, v, x, b: m.setObjective(3 * v),
    "quadratic objective": lambda m, v, x, b: m.setObjective(x * v),
    "objectiveN": lambda m, v, x, b: m.setObjectiveN(2 * v, 0),
    "hint": lambda m, v, x, b: m.setHint([(x, 1), (v, 1)]),
    "sos": lambda m, v, x, b: m.addSOS(SOSType.SOS1, [x, v]),
    "indicator switch": lambda m, v, x, b: m.addIndicator(v, 1, x <= 2, name="i"),
    "indicator row": lambda m, v, x, b: m.addIndicator(b, 1, x + v <= 2, name="i"),
    "gen indicator switch": lambda m, v, x, b: m.addGenConstrIndicator(v, True, x, CmpType.LESS_EQUAL, 3),
    "gen indicator lhs": lambda m, v, x, b: m.addGenConstrIndicator(b, True, x + v, CmpType.LESS_EQUAL, 3),
    "gen indicator rhs": lambda m, v, x, b: m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, v),
    "and result": lambda m, v, x, b: m.addGenConstrAnd(v, [b], name="a"),
    "and operand": lambda m, v, x, b: m.addGenConstrAnd(b, [b, v], name="a"),
    "or operand": lambda m, v, x, b: m.addGenConstrOr(b, [v], name="a"),
    "xor operand": lambda m, v, x, b: m.addGenConstrXOr(b, [b, v], name="a"),
    "pwl x": lambda m, v, x, b: m.addGenConstrPWL(v, x, [0, 1], [0, 1, 2], CmpType.EQUAL, name="p"),
    "pwl y": lambda m, v, x, b: m.addGenConstrPWL(x, v, [0, 1], [0, 1, 2], CmpType.EQUAL, name="p"),
    "abs result": lambda m, v, x, b: m.addGenConstrAbs(v, x, name="a"),
    "abs argument": lambda m, v, x, b: m.addGenConstrAbs(x, x - v, name="a"),
    "product result": lambda m, v, x, b: m.addGenConstrMultiply(v, (b, x), name="p"),
    "product factor": lambda m, v, x, b: m.addGenConstrMultiply(x, (v, x), name="p"),
    "k of n": lambda m, v, x, b: m.addConstrOr([x <= 3, v >= 1], name="o"),
    "max target": lambda m, v, x, b: m.addGenConstrMax(v, CmpType.EQUAL, [x, 2], name="mx"),
    "max element": lambda m, v, x, b: m.addGenConstrMax(x, CmpType.EQUAL, [2, v], name="mx"),
    "min element": lambda m, v, x, b: m.addGenConstrMin(x, CmpType.GREATER_EQUAL, [v], name="mn"),
    "variable type": lambda m, v, x, b: m.getVarType(v),
    "value": lambda m, v, x, b: m.X(v),
    "row split": lambda m, v, x, b: m.calc_lbub_and_expr(x + v <= 3),
}


def counts(m):
    e = engine(m)
    return (m.numVars(), m.numConstraints(), len(list(e.iter_sos())), e.number_of_mip_starts)


@pytest.mark.parametrize("use", list(FOREIGN_USES))
@pytest.mark.parametrize("origin", ["other model", "before clear", "before read"])
def test_variables_of_another_model_are_refused(m, tmp_path, use, origin):
    if origin == "other model":
        stale = _stale_from_other_model(m)
    elif origin == "before clear":
        stale = _stale_from_before_clear(m)
    else:
        stale = _stale_from_before_read(m, tmp_path)
    x = m.addVar(vtype=Vtype.INTEGER, ub=5, name="x")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    before = counts(m)
    # docplex's own arithmetic refuses some mixes while it builds the argument; the rest reach the
    # backend's check. Either way the engine sees nothing of it.
    with pytest.raises((ValueError, DOcplexException),
                       match="variable .*'(o|old)'.* is not a variable of this model|Cannot mix objects"):
        FOREIGN_USES[use](m, stale, x, b)
    assert counts(m) == before
    # The model still solves, with nothing of the stale variable in it; a refused objective left
    # the facade's record as it was, so the facade takes a new one.
    m.setObjective(x + b)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(6)


def test_rows_mixing_models_that_docplex_builds_are_refused():
    m, o = zarn.Model("CPLEX"), zarn.Model("CPLEX")
    xb, bb = (o.addVar(vtype=Vtype.BINARY, name=n) for n in ("xb", "bb"))
    xa = m.addVar(ub=10, name="xa")
    for call in (lambda: m.addRange(xb, 0, 1, name="r"),
                 lambda: m.addGenConstrIndicator(bb, True, xa, CmpType.LESS_EQUAL, 3, name="g"),
                 lambda: m.addConstr(xa - 4 * (1 - bb) <= 1, name="q")):
        with pytest.raises(ValueError, match="'(xb|bb)'.* is not a variable of this model"):
            call()
    assert (m.numVars(), m.numConstraints(), m.getConstrs()) == (1, 0, [])


# A call that raises leaves the model as it was: the bad argument comes last, after good ones.
def _other_var(m):
    return zarn.Model("CPLEX").addVar(name="o")


BAD_LAST = {
    "addVars, a name with NUL": lambda m, x, y, b: m.addVars(["a", "b", "c\0"], name="f"),
    "addVars, a bad bound": lambda m, x, y, b: m.addVars(3, lb=math.nan),
    "addConstrs, a foreign row": lambda m, x, y, b: m.addConstrs([x <= 1, y <= 2, _other_var(m) <= 1]),
    "addConstrs, an infinite coefficient": lambda m, x, y, b: m.addConstrs([x <= 1, math.inf * y <= 2]),
    "addSOS, a foreign member": lambda m, x, y, b: m.addSOS(SOSType.SOS1, [x, y, _other_var(m)]),
    "addSOS, a NaN weight": lambda m, x, y, b: m.addSOS(SOSType.SOS2, [x, y], [1, math.nan]),
    "addSOS, equal weights": lambda m, x, y, b: m.addSOS(SOSType.SOS2, [x, y], [1, 1]),
    "setHint, a bad value": lambda m, x, y, b: m.setHint([(x, 1), (y, math.inf)]),
    "setHint, a foreign variable": lambda m, x, y, b: m.setHint([(x, 1), (_other_var(m), 1)]),
    "and, an integer operand": lambda m, x, y, b: m.addGenConstrAnd(b, [b, x]),
    "or, a continuous 0-1 operand": lambda m, x, y, b: m.addGenConstrOr(b, [b, m.addVar(ub=1, name="c")]),
    "pwl, a bad sense last": lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, 2], [CmpType.EQUAL] * 2 + [1]),
    "pwl, breakpoints out of order": lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 3, 2], [0, 1, 2, 3], CmpType.EQUAL),
    "pwl, a NaN level": lambda m, x, y, b: m.addGenConstrPWL(x, y, [1], [0, math.nan], CmpType.EQUAL),
    "k of n, a bad row last": lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2, "x <= 3"], cmp_type=CmpType.GREATER_EQUAL),
    "k of n, a continuous row last": lambda m, x, y, b: m.addConstrOr([x <= 1, x >= 2, y >= 1.5]),
    "k of n, a NaN count": lambda m, x, y, b: m.addConstrOr([x <= 1, x >= 2], ok_num=math.nan),
    "k of n, a row of the model": lambda m, x, y, b: m.addConstrOr([x <= 1, m.getConstrs()[0]]),
    "max, a NaN element": lambda m, x, y, b: m.addGenConstrMax(x, CmpType.EQUAL, [y, 1, math.nan]),
    "min, a foreign element": lambda m, x, y, b: m.addGenConstrMin(x, CmpType.EQUAL, [y, _other_var(m)]),
    "product, a continuous 0-1 factor": lambda m, x, y, b: m.addGenConstrMultiply(x, (y, m.addVar(ub=1, name="c"))),
    "indicator, a row of the model": lambda m, x, y, b: m.addIndicator(b, 1, m.getConstrs()[0]),
    "indicator, a continuous switch": lambda m, x, y, b: m.addGenConstrIndicator(y, 1, x, CmpType.EQUAL, 1),
    "gen indicator, a NaN right side": lambda m, x, y, b: m.addGenConstrIndicator(b, 1, x, CmpType.EQUAL, math.nan),
    "range, reversed": lambda m, x, y, b: m.addRange(x + y, 5, 3),
}


@pytest.mark.parametrize("use", list(BAD_LAST))
def test_a_refused_call_leaves_the_model_as_it_was(m, use):
    x = m.addVar(ub=5, vtype=Vtype.INTEGER, name="x")
    y = m.addVar(ub=4, name="y")
    b = m.addVar(vtype=Vtype.BINARY, name="b")
    m.addConstr(x + y <= 7, name="cap")
    m.setObjective(x + y + b)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(8)
    before = counts(m)
    with pytest.raises((ValueError, TypeError, RuntimeError, AssertionError)):
        BAD_LAST[use](m, x, y, b)
    made = 1 if "continuous 0-1" in use else 0  # the argument itself is a new variable
    assert counts(m) == (before[0] + made,) + before[1:]
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == pytest.approx(8)


def test_clear_keeps_settings_and_old_values(m):
    x = m.addVar(ub=5, name="x")
    m.setObjective(x)
    m.setNumThreads(1)
    m.setTimeLimit(30)
    m.optimize(ObjType.MAXIMIZE)
    m.clear()
    assert x.X == 5  # objects made before keep their own (old) model
    p = engine(m).parameters
    assert (p.threads.get(), p.timelimit.get()) == (1, 30)


# ---------------------------------------------------------------------------------------------
# The backend's private fields overwritten from Python: every operation raises an ordinary
# exception (the engine model's field a TypeError naming it), none takes the interpreter down.

PRIVATE_STATE = r'''
import zarn, tempfile, os
from zarn.constants import ObjType, Vtype
FIELDS = ["_CplexMpSolver__model", "_CplexMpSolver__line_expr_object", "_CplexMpSolver__expr_simple_object",
          "_flag_objective_n", "_params"]
VALUES = [(1,), None, 5, "text", [], {"exprs": 5, "priority": [], "weight": []}, object()]
path = os.path.join(tempfile.mkdtemp(), "m.lp")
for field in FIELDS:
    for value in VALUES:
        m = zarn.Model("CPLEX")
        x = m.addVar(ub=3, name="x")
        m.setObjectiveN(x, 0) if field == "_CplexMpSolver__line_expr_object" else m.setObjective(x)
        setattr(m._Model__model, field, value)
        for op, call in [("addVar", lambda: m.addVar(name="y")), ("addConstr", lambda: m.addConstr(x <= 2)),
                         ("setObjectiveN", lambda: m._Model__model.setObjectiveN(x, 1)),
                         ("optimize", lambda: m.optimize(ObjType.MAXIMIZE)), ("ObjVal", lambda: m.ObjVal),
                         ("write", lambda: m.write(path)), ("numVars", lambda: m.numVars()),
                         ("clear", lambda: m.clear())]:
            attempt(f"{field} {value!r:.20} {op}", call)
print("survived")
'''


def test_overwritten_private_fields_raise_and_never_crash():
    from child import ATTEMPT, run_child

    out = run_child(PRIVATE_STATE, prelude=ATTEMPT)
    assert out.rstrip().endswith("survived")
    lines = out.splitlines()
    assert any(line.startswith("_CplexMpSolver__model (1,)") and line.endswith("TypeError") for line in lines)
    assert any(line.startswith("_CplexMpSolver__line_expr_object 5 optimize") and line.endswith("TypeError")
               for line in lines)
