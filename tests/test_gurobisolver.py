"""GurobiSolver, the Gurobi backend: module set-up, variables, rows, objectives, solving, results,
model files and the lifecycle of its engine model, end to end on the installed gurobipy."""
import inspect
import math
import random
import subprocess
import sys
import typing

import pytest

gp = pytest.importorskip("gurobipy")
GRB = gp.GRB

import zarn  # noqa: E402
from zarn import CmpType, Model, ObjType, OptimizationStatus as S, Vtype  # noqa: E402
from zarn import gurobisolver  # noqa: E402
from zarn.gurobisolver import GurobiSolver  # noqa: E402

INF = 10**12
B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS


def engine(m):
    return getattr(m, "_Model__model", m)._GurobiSolver__model


def refreshed(m):
    e = engine(m)
    e.update()
    return e


@pytest.fixture
def g():
    return GurobiSolver("g")


def knapsack(m, n=60, rows=40, seed=1):
    """A 0-1 model that takes Gurobi a while: stopped early by a limit."""
    rnd = random.Random(seed)
    x = m.addVars(n, vtype=B, name="b")
    for _ in range(rows):
        m.addConstr(gp.quicksum(rnd.randint(1, 50) * x[i] for i in range(n)) <= 600, name="")
    m.setObjective(gp.quicksum(rnd.randint(1, 50) * x[i] for i in range(n)))
    return x


# ------------------------------------------------------------------------------------------------
# Module set-up


def test_module_namespace():
    ns = vars(gurobisolver)
    assert ns["gp"] is gp and ns["INFINITY"] == INF and ns["IModel"] is zarn.interface_.IModel
    assert ns["tupledict"] is sys.modules["zarn.tupledict"].tupledict and ns["Real"] == typing.Union[float, int]
    for name in ("warnings", "Any", "Generator", "List", "Optional", "Sequence", "Tuple", "Union", "CmpType",
                 "ObjType", "OptimizationStatus", "SOSType", "Vtype", "IConstraint", "ITupledict", "IVar",
                 "override", "is_bool_var", "_get_gb_type", "_get_type", "GurobiSolver"):
        assert name in ns


@pytest.mark.parametrize("vtype, code", [(B, GRB.BINARY), (I, GRB.INTEGER), (C, GRB.CONTINUOUS), (None, GRB.CONTINUOUS),
                                         ("I", GRB.CONTINUOUS), (2, GRB.CONTINUOUS)])
def test_type_mapping(vtype, code):
    assert gurobisolver._get_gb_type(vtype) == code
    if vtype in (B, I, C):
        assert gurobisolver._get_type(code) is vtype
    assert gurobisolver._get_type("S") is C and gurobisolver._get_type(None) is C


def test_tupledict_additions():
    td = gp.tupledict
    assert (td.quicksum, td.quickprod, td.quickselect) == (td.sum, td.prod, td.select)
    d = gp.tupledict({(1, 1): 10, (1, 2): 20, (2, 1): 30})
    assert d.keyset(1, "*") == [[1, 1], [1, 2]]
    assert d.keyset("*", "-") == [[1], [2]]
    assert d.keyPatternSet("*", "-") == [[1, "*"], [2, "*"]]
    assert d.quicksum(1, "*").getValue() == 30 and d.quickselect("*", 1) == [10, 30]
    # the additions are made once: a second import changes nothing
    code = ("import gurobipy as gp, importlib, zarn.gurobisolver as m; before = dict(vars(gp.tupledict)); "
            "importlib.import_module('zarn.gurobisolver'); assert dict(vars(gp.tupledict)) == before; "
            "print(gp.tupledict.keyset is not None)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip().endswith("True"), out.stderr


def test_tupledict_of_addvars_serves_the_shared_bodies(g):
    z = g.addVars(4, vtype=B, lb=0, ub=1)
    assert isinstance(z, gp.tupledict) and list(z) == [0, 1, 2, 3]
    e = z.quickprod({0: 1, 1: 2, 2: 3, 3: 4}, "*")
    refreshed(g)
    assert e.size() == 4 and sorted(e.getCoeff(i) for i in range(4)) == [1, 2, 3, 4]


# The operations in the order of the class, each with its parameters (name, default, annotation) and
# result annotation; E marks a required parameter, N no annotation.
E, N = inspect.Parameter.empty, inspect.Parameter.empty
IVar, IConstraint, ITupledict = zarn.interface_.IVar, zarn.interface_.IConstraint, zarn.interface_.ITupledict
Real = typing.Union[float, int]
L, T, U = typing.List, typing.Tuple, typing.Union
SIGNATURES = [
    ("__init__", [("name", "", N)], N),
    ("Sum", [("expr_array", E, N)], N),
    ("setHint", [("start", E, L[T[IVar, Real]])], N),
    ("setTimeLimit", [("time_limit_seconds", E, int)], N),
    ("wall_time", [], float),
    ("iterations", [], Real),
    ("nodes", [], Real),
    ("addVar", [("lb", 0.0, Real), ("ub", INF, Real), ("vtype", C, Vtype), ("name", "", str)], IVar),
    ("addVars", [("*indices", E, N), ("lb", 0.0, Real), ("ub", INF, Real), ("vtype", C, Vtype), ("name", "", str)],
     ITupledict),
    ("getVars", [], L[IVar]),
    ("getConstrs", [], L),
    ("addConstr", [("lin_expr", E, N), ("name", E, str)], IConstraint),
    ("addConstrs", [("lin_exprs", E, U[L, typing.Generator, T]), ("name", E, str)], N),
    ("setObjective", [("expr", E, N)], N),
    ("setObjectiveN", [("expr", E, N), ("index", E, int), ("priority", None, N), ("weight", 1, float),
                       ("name", "", str)], N),
    ("addGenConstrAnd", [("resvar", E, N), ("varList", E, L[IVar]), ("name", E, str)], N),
    ("addGenConstrOr", [("resvar", E, IVar), ("varList", E, L[IVar]), ("name", E, str)], N),
    ("addGenConstrXOr", [("resvar", E, IVar), ("varList", E, L[IVar]), ("name", E, str)], N),
    ("addGenConstrPWL", [("var_x", E, IVar), ("var_y", E, IVar), ("x_range", E, L[float]), ("y_range", E, L),
                         ("cmp_type", E, N), ("M", E, N), ("name", E, str)], N),
    ("addGenConstrIndicator", [("binvar", E, IVar), ("binval", E, bool), ("lhs", E, IVar), ("sense", E, CmpType),
                               ("rhs", E, float), ("M", None, N), ("name", "", N)], N),
    ("addIndicator", [("binvar", E, IVar), ("binval", E, bool), ("constr", E, N), ("name", E, str)], N),
    ("addGenConstrAbs", [("resvar", E, N), ("var_abs", E, IVar), ("M", E, N), ("name", E, str)], N),
    ("addGenConstrMultiply", [("z", E, IVar), ("l", E, T[IVar, IVar]), ("name", E, str)], N),
    ("addRange", [("expr", E, N), ("min_value", E, Real), ("max_value", E, Real), ("name", E, str)], N),
    ("calc_lbub_and_expr", [("constr", E, N)], T[Real, Real, typing.Any]),
    ("addConstrOr", [("constrs", E, L), ("ok_num", 1, int), ("cmp_type", CmpType.EQUAL, CmpType), ("M", None, N),
                     ("name", "", N)], N),
    ("numVars", [("vtype", None, typing.Optional[Vtype])], int),
    ("numConstraints", [], int),
    ("write", [("filename", E, str), ("obfuscated", False, N)], N),
    ("read", [("path", E, str)], N),
    ("ObjVal", [], Real),
    ("optimize", [("obj_type", ObjType.MINIMIZE, ObjType)], S),
    ("clear", [], N),
    ("close", [], N),
    ("addNoOverlap", [("interval_vars", E, N), ("M", E, N), ("name", E, str)], N),
    ("newIntervalVar", [("start", E, N), ("size", E, N), ("end", E, N), ("name", E, str)], N),
    ("valueExpression", [("expression", E, N)], N),
    ("setNumThreads", [("num_theads", E, int)], N),
    ("addGenConstrMax", [("target_expr", E, N), ("cmp_type", E, CmpType), ("max_array", E, L), ("name", "", str),
                         ("M", None, typing.Optional[Real])], N),
    ("addGenConstrMin", [("target_expr", E, N), ("cmp_type", E, CmpType), ("min_array", E, L), ("name", "", str),
                         ("M", None, typing.Optional[Real])], N),
    ("addSOS", [("type", E, zarn.SOSType), ("vars", E, typing.Sequence[IVar]), ("wts", None, N), ("name", None, N)],
     N),
    ("getVarType", [("var", E, IVar)], Vtype),
]
DOCUMENTED = {"addVar", "setObjectiveN", "addGenConstrAnd", "addGenConstrIndicator", "addGenConstrMultiply",
              "addConstrOr", "addNoOverlap", "addGenConstrMax", "addGenConstrMin"}


def test_every_operation_shows_its_signature():
    own = [n for n in vars(GurobiSolver) if not n.startswith("_") or n == "__init__"]
    assert own == [name for name, _, _ in SIGNATURES]  # in the order of the class
    for name, params, result in SIGNATURES:
        attr = vars(GurobiSolver)[name]
        fn = attr.fget if isinstance(attr, property) else attr
        sig = inspect.signature(fn)
        got = list(sig.parameters.values())
        assert got[0].name == "self", name
        shown = [("*" + p.name if p.kind is p.VAR_POSITIONAL else p.name, p.default, p.annotation) for p in got[1:]]
        assert shown == params, name
        assert all(type(p.default) is type(want[1]) for p, want in zip(got[1:], params)), name
        keyword_only = name == "addVars"
        assert all((p.kind is p.KEYWORD_ONLY) == keyword_only for p in got[2:]), name
        assert sig.return_annotation == result, name
        assert (fn.__doc__ is not None) == (name in DOCUMENTED), name
    assert GurobiSolver.addGenConstrMultiply.__doc__ == "x * y = z"
    assert GurobiSolver.addVar.__doc__.startswith("\n            Add a decision variable to a model.\n")


@pytest.mark.parametrize("op, args", [
    ("addConstr", 1), ("addConstrs", 1), ("addGenConstrAnd", 2), ("addGenConstrOr", 2), ("addGenConstrXOr", 2),
    ("addGenConstrPWL", 6), ("addIndicator", 3), ("addGenConstrAbs", 3), ("addGenConstrMultiply", 2),
    ("addRange", 3), ("addNoOverlap", 2), ("newIntervalVar", 3),
])
def test_operations_need_their_name(g, op, args):
    with pytest.raises(TypeError):
        getattr(g, op)(*([None] * args))
    assert g.numVars() == 0 and g.numConstraints() == 0


# ------------------------------------------------------------------------------------------------
# Construction and lifecycle


@pytest.mark.parametrize("args, kwargs, name", [((), {}, ""), (("m1",), {}, "m1"), ((), {"name": "m1"}, "m1")])
def test_construction(args, kwargs, name):
    m = GurobiSolver(*args, **kwargs)
    assert m.solver_id == "GUROBI" and m.name == name and m._name == name
    assert isinstance(engine(m), gp.Model) and engine(m).ModelName == name
    assert m._allkpis == {} and m._multi_object_expr == [] and m._flag_objective_n is None
    assert m.Params.TimeLimit is None and m.INFINITY == INF


def test_construction_refuses_a_nul_in_the_name():
    with pytest.raises(ValueError, match="NUL"):
        GurobiSolver("a\0b")


def test_clear_empties_the_model_and_keeps_its_settings(g):
    x = g.addVar(ub=5, name="x")
    g.addConstr(x <= 3, "c")
    g.setObjective(x)
    g.setNumThreads(2)
    g.setTimeLimit(9)
    g.Params.MIPGap = 0.2
    g.optimize(ObjType.MAXIMIZE)
    old = engine(g)
    g.clear()
    new = engine(g)
    assert new is not old and new.ModelName == "g"
    assert (new.Params.Threads, new.Params.TimeLimit, new.Params.MIPGap) == (2, 9, 0.2)
    assert g.numVars() == 0 and g.numConstraints() == 0 and g.Params.MIPGap == 0.2
    # made before: no longer the model's
    with pytest.raises(ValueError, match="not a variable of this model"):
        g.addConstr(x <= 1, "c")
    with pytest.raises(gp.GurobiError):
        x.X
    # unsetting the gap of the earlier solve gives the engine's own back, on the new model too
    g.Params.MIPGap = None
    y = g.addVar(ub=4, name="y")
    g.setObjective(y)
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and g.ObjVal == 4 and new.Params.MIPGap == 1e-4


def test_close_releases_the_engine_model(g):
    x = g.addVar(name="x")
    g.close()
    g.close()  # twice is harmless
    for op in (lambda: g.addVar(), lambda: g.optimize(), lambda: g.numVars(), lambda: g.ObjVal,
               lambda: g.setTimeLimit(3), lambda: g.clear(), lambda: g.write("x.lp")):
        with pytest.raises(gp.GurobiError, match="freed"):
            op()
    with pytest.raises(gp.GurobiError):
        x.X


# ------------------------------------------------------------------------------------------------
# Variables


def test_add_var_defaults(g):
    x = g.addVar()
    refreshed(g)
    assert (x.LB, x.UB, x.VType, x.VarName) == (0.0, math.inf, GRB.CONTINUOUS, "C0")


@pytest.mark.parametrize("lb, ub, vtype, expect", [
    (0, INF, C, (0, math.inf, "C")),
    (-INF, INF, C, (-math.inf, math.inf, "C")),
    (-5 * INF, 3 * INF, I, (-math.inf, math.inf, "I")),
    (-2.5, 7, C, (-2.5, 7, "C")),
    (0, INF, B, (0, 1, "B")),  # a 0-1 variable stays within [0, 1]
    (-3, 5, "I", (-3, 5, "C")),  # anything but a Vtype member is continuous
    (0, 10**11, None, (0, 10**11, "C")),
])
def test_add_var_bounds_and_types(g, lb, ub, vtype, expect):
    x = g.addVar(lb, ub, vtype, "x")
    refreshed(g)
    assert (x.LB, x.UB, x.VType) == expect


@pytest.mark.parametrize("kwargs, text", [({"lb": float("nan")}, "lower bound"), ({"ub": float("nan")}, "upper bound"),
                                          ({"name": "x\0y"}, "NUL")])
def test_add_var_refusals(g, kwargs, text):
    with pytest.raises(ValueError, match=text):
        g.addVar(**kwargs)
    with pytest.raises(ValueError, match=text):
        g.addVars(2, **kwargs)
    assert g.numVars() == 0


def test_add_vars_is_the_engines(g):
    v = g.addVars(2, 3, name="v")
    refreshed(g)
    assert isinstance(v, gp.tupledict) and len(v) == 6 and v[1, 2].VarName == "v[1,2]"
    with pytest.raises(TypeError):  # every positional argument is an index, 0.0 one the engine cannot take
        g.addVars(5, 0.0)
    u = g.addVars(["a", "b"], lb=-INF, ub=INF, vtype=I, name="u")
    refreshed(g)
    assert (u["a"].LB, u["b"].UB, u["b"].VType) == (-math.inf, math.inf, "I")


@pytest.mark.parametrize("indices", [(0, 2**40), (2**40, 0), (5, [], 3), (-3,), ([],), ("",), (0, 10**6, 10**6)])
def test_add_vars_of_an_empty_family_is_empty_at_once(g, indices):
    v = g.addVars(*indices, name="v")
    assert isinstance(v, gp.tupledict) and len(v) == 0 and g.numVars() == 0


@pytest.mark.parametrize("indices, error, text", [
    ((10**6, 10**6), MemoryError, "1e\\+12 index combinations do not fit in memory"),
    ((2**40, ["a", "b"]), MemoryError, "do not fit in memory"),
    ((2**70,), OverflowError, "too large"),
])
def test_add_vars_refuses_a_family_beyond_the_machine_before_making_any(g, indices, error, text):
    with pytest.raises(error, match=text):
        g.addVars(*indices)
    assert g.numVars() == 0


def test_variable_lists_counts_and_types(g):
    g.addVar(name="c")
    g.addVars(3, vtype=I, ub=9)
    bins = g.addVars(4, vtype=B, lb=0, ub=1)
    # seen at once, without an explicit update
    assert len(g.getVars()) == 8
    assert (g.numVars(), g.numVars(C), g.numVars(I), g.numVars(B), g.numVars("C")) == (8, 1, 3, 4, 4)
    assert g.getVarType(bins[0]) is B and g.getVarType(g.getVars()[1]) is I and g.getVarType(g.getVars()[0]) is C


# ------------------------------------------------------------------------------------------------
# Rows and objectives


def test_add_constr_returns_the_engine_row_and_pi(g):
    x = g.addVar(name="x")
    c = g.addConstr(x >= 3, name="c")
    assert isinstance(c, gp.Constr)
    g.setObjective(2 * x)
    assert g.optimize() is S.OPTIMAL and g.ObjVal == 6 and c.Pi == 2
    assert [r.ConstrName for r in g.getConstrs()] == ["c"] and g.numConstraints() == 1


@pytest.mark.parametrize("row, text", [
    (lambda x: x * float("nan") <= 1, "coefficient"),
    (lambda x: float("inf") * x <= 1, "coefficient"),
    (lambda x: x <= float("nan"), "constant"),
    (lambda x: gp.quicksum([x, x * x]) * 1 + x * float("nan") <= 1, "coefficient"),
])
def test_add_constr_refuses_numbers_the_engine_drops_or_misreads(g, row, text):
    x = g.addVar(name="x")
    with pytest.raises(ValueError, match=text):
        g.addConstr(row(x), "r")
    assert g.numConstraints() == 0


@pytest.fixture(params=["other model", "cleared", "closed"])
def foreign(request):
    """A variable that is not one of the model's own."""
    other = GurobiSolver()
    v = other.addVar(name="v")
    if request.param == "cleared":
        other.clear()
    elif request.param == "closed":
        other.close()
    return v


FOREIGN_OPERATIONS = [
    # rows, with the variable on either side and inside sums
    lambda m, x, v: m.addConstr(x + v <= 3, "r"),
    lambda m, x, v: m.addConstr(v >= x, "r"),
    lambda m, x, v: m.addConstr(x + 1 >= gp.quicksum([x, 2 * v]), "r"),
    lambda m, x, v: m.addConstr(x * x + x * v <= 3, "r"),
    lambda m, x, v: m.addConstr(x + v == [1, 3], "r"),
    lambda m, x, v: m.addConstr(x == gp.max_(x, v), "r"),
    lambda m, x, v: m.addConstr(x == gp.abs_(v), "r"),
    lambda m, x, v: m.addConstr((x == 1) >> (v <= 2), "r"),
    lambda m, x, v: m.addConstr((v == 1) >> (x <= 2), "r"),
    lambda m, x, v: m.addConstr(x == gp.nlfunc.sin(v) + x, "r"),
    lambda m, x, v: m.addConstr(x >= gp.nlfunc.exp(x) * v, "r"),
    lambda m, x, v: m.addConstrs([x <= 1, x + v <= 3], "r"),
    lambda m, x, v: m.addConstrs([x <= 1, 3 >= x - v], "r"),
    lambda m, x, v: m.addConstrs((x + w <= 3 for w in [x, v]), "r"),
    lambda m, x, v: m.addRange(x + v, 0, 1, "r"),
    # objectives
    lambda m, x, v: m.setObjective(x + 2 * v),
    lambda m, x, v: m.setObjective(x * v),
    lambda m, x, v: m.setObjectiveN(v, 0),
    lambda m, x, v: m.setObjectiveN(x - v, 2, 1, 1, "o"),
    # general constraints and their switches
    lambda m, x, v: m.addGenConstrAnd(x, [v], "g"),
    lambda m, x, v: m.addGenConstrOr(v, [x], "g"),
    lambda m, x, v: m.addGenConstrXOr(x, [x, v], "g"),
    lambda m, x, v: m.addGenConstrIndicator(v, True, x, CmpType.EQUAL, 1),
    lambda m, x, v: m.addGenConstrIndicator(x, True, x, CmpType.EQUAL, v + 1),
    lambda m, x, v: m.addIndicator(x, True, v <= 1, "i"),
    lambda m, x, v: m.addIndicator(v, True, x <= 1, "i"),
    lambda m, x, v: m.addGenConstrAbs(x, v, None, "a"),
    lambda m, x, v: m.addGenConstrAbs(x, 2 * v - x, None, "a"),
    lambda m, x, v: m.addGenConstrMax(x, CmpType.EQUAL, [x, v]),
    lambda m, x, v: m.addGenConstrMax(v, CmpType.EQUAL, [x, 1]),
    lambda m, x, v: m.addGenConstrMin(x, CmpType.LESS_EQUAL, [x + v, 3]),
    lambda m, x, v: m.addGenConstrMin(x, CmpType.GREATER_EQUAL, [x, 1 - v]),
    lambda m, x, v: m.addGenConstrPWL(x, v, [1], [0, 1], CmpType.EQUAL, None, "p"),
    lambda m, x, v: m.addGenConstrPWL(x, x, [v], [0, 1], CmpType.EQUAL, None, "p"),
    lambda m, x, v: m.addGenConstrMultiply(x, [x, v], "m"),
    lambda m, x, v: m.addGenConstrMultiply(v, [x, x], "m"),
    lambda m, x, v: m.addConstrOr([x <= 1, x + v >= 1], 1, CmpType.GREATER_EQUAL),
    lambda m, x, v: m.addSOS(zarn.SOS1, [x, v]),
    # hints and values
    lambda m, x, v: m.setHint([(x, 0), (v, 1)]),
    lambda m, x, v: m.valueExpression(v),
    lambda m, x, v: m.valueExpression(x + v),
    lambda m, x, v: m.getVarType(v),
]


@pytest.mark.filterwarnings("ignore:gurobi使用下该方法")
@pytest.mark.parametrize("op", FOREIGN_OPERATIONS)
def test_variables_of_other_models_are_refused_before_the_engine(g, foreign, op):
    x = g.addVar(lb=0, ub=1, vtype=B, name="x")
    g.setObjective(x)

    def state():
        e = refreshed(g)
        return (e.NumVars, e.NumConstrs, e.NumQConstrs, e.NumGenConstrs, e.NumSOS, e.NumObj, str(e.getObjective()),
                x.Start)

    before = state()
    with pytest.raises(ValueError, match="is not a variable of this model: it belongs to another model, or to this "
                                         "model before clear"):
        op(g, x, foreign)
    assert state() == before


BATCHES = [
    # (rows of x, name) as a generator expression; the engine's own addConstrs names them alike
    (lambda x: (x[i] <= i + j for i in range(2) for j in range(2)), "G"),
    (lambda x: (x[i] <= 1 for i in range(3) if i != 1), "F"),
    (lambda x: (x[0] <= len(k) for k in ("a b", "c") for _ in range(2)), "S"),
    (lambda x: (r for r in [x[0] <= 1, x[1] <= 2]), "R"),
    (lambda x: (x[i] <= 5 for i in range(2)), ""),
]


@pytest.mark.parametrize("rows, name", BATCHES)
def test_add_constrs_of_a_generator_expression_names_rows_as_the_engine(g, rows, name):
    raw = gp.Model()
    raw.Params.OutputFlag = 0
    rx = raw.addVars(3, name="x")
    raw.update()
    raw.addConstrs(rows(rx), name=name)
    raw.update()
    assert g.addConstrs(rows(g.addVars(3, name="x")), name) is None
    assert [c.ConstrName for c in g.getConstrs()] == [c.ConstrName for c in raw.getConstrs()]


def test_add_constrs_of_lists_and_other_collections(g):
    x = g.addVars(3, name="x")
    assert g.addConstrs([x[0] <= 1, x[1] <= 2], "L") is None
    assert g.addConstrs((x[1] <= 1, x[2] <= 2), "T") is None

    def rows():
        yield x[0] >= 0
        yield x[2] >= 0

    g.addConstrs(rows(), "F")  # a generator function is taken like a list
    g.addConstrs([x[0] <= 5], "")
    assert [c.ConstrName for c in g.getConstrs()] == ["L[0]", "L[1]", "T[0]", "T[1]", "F[0]", "F[1]", "R6"]


def test_add_constrs_of_a_generator_adds_all_or_nothing(g):
    x = g.addVars(3, name="x")

    def rows():
        yield x[0] <= 1
        raise KeyError("from the user's generator")

    with pytest.raises(KeyError):
        g.addConstrs(rows(), "a")
    with pytest.raises(KeyError):
        g.addConstrs((x[0] <= k[0] for k in [(1,), {}]), "b")
    with pytest.raises(ValueError, match="nan"):
        g.addConstrs((x[i] * v <= 1 for i, v in [(0, 1), (1, float("nan"))]), "c")
    assert g.numConstraints() == 0
    g.addConstrs((x[i] <= 1 for i in range(2)), "d")
    assert [c.ConstrName for c in g.getConstrs()] == ["d[0]", "d[1]"]


def test_add_constrs_where_the_engine_names_the_rows_itself():
    # a gurobipy without the helpers that name a batch: its own addConstrs reads the generator
    code = """
import gurobipy._modelutil as mu
del mu._genexpr_key
from zarn.gurobisolver import GurobiSolver
g = GurobiSolver()
x = g.addVars(3, name="x")
other = GurobiSolver().addVar()
g.addConstrs((x[i] <= i for i in range(2)), "G")
try:
    g.addConstrs((x[0] + v <= 1 for v in [x[1], other]), "H")
except ValueError as e:
    print("refused")
print([c.ConstrName for c in g.getConstrs()])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-2:] == ["refused", "['G[0]', 'G[1]']"]


def test_add_constrs_of_a_generator_takes_out_quadratic_rows_too(g):
    x = g.addVar(name="x")
    with pytest.raises(ValueError, match="nan"):
        g.addConstrs((r for r in [x * x <= 1, x * float("nan") <= 1]), "q")
    e = refreshed(g)
    assert (e.NumConstrs, e.NumQConstrs) == (0, 0)


def test_add_constrs_of_a_list_adds_all_or_nothing(g):
    x = g.addVar(name="x")
    with pytest.raises(ValueError):
        g.addConstrs([x <= 1, x <= 2, x * float("nan") <= 3], "L")
    assert g.numConstraints() == 0
    with pytest.raises(TypeError):
        g.addConstrs(5, "n")
    assert g.numConstraints() == 0


def test_range_row(g):
    x, y = g.addVar(ub=10, name="x"), g.addVar(ub=10, name="y")
    assert g.addRange(x + y, 2, 4, "r") is None
    g.setObjective(x + y)
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and g.ObjVal == 4
    assert g.optimize(ObjType.MINIMIZE) is S.OPTIMAL and g.ObjVal == 2
    g.addRange(x, -INF, 3, "open")  # an end at INFINITY is left open
    row = g.getConstrs()[-1]
    assert (row.ConstrName, g.numConstraints()) == ("open", 2)
    with pytest.raises(ValueError, match="nan"):
        g.addRange(x, float("nan"), 1, "r")


def test_sum_is_the_engines_quicksum(g):
    xs = [g.addVar(ub=i + 1) for i in range(3)]
    s = g.Sum(xs)
    assert isinstance(s, gp.LinExpr) and s.size() == 3
    g.setObjective(s)
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and g.ObjVal == 6


@pytest.mark.parametrize("entries, values", [
    # hierarchical: x first (priority 1), then y
    ([("x", 0, 1, 1), ("y", 1, 0, 1)], (7, 3)),
    # blended: one priority, weights 1 and 2
    ([("x", 0, 0, 1), ("y", 1, 0, 2)], (0, 10)),
    # the backend's default priority (None) reaches the engine as its default
    ([("x", 0, None, 1)], (7, 3)),
])
def test_multiple_objectives(entries, values):
    m = Model("GUROBI")
    x, y = m.addVar(ub=7, name="x"), m.addVar(ub=10, name="y")
    m.addConstr(x + y <= 10)
    named = {"x": x, "y": y}
    for var, index, prio, weight in entries:
        if prio is None:
            getattr(m, "_Model__model").setObjectiveN(named[var], index)
        else:
            m.setObjectiveN(named[var], index, prio, weight, name=var)
    assert m.optimize(ObjType.MAXIMIZE) is S.OPTIMAL
    assert (x.X, x.X + y.X - x.X if len(entries) > 1 else 10 - x.X) == values


@pytest.mark.parametrize("entries, optimum", [
    ([("x", 1, 0, 1)], 7),  # the only objective at index 1: objective 0 is the engine's empty one
    ([("x", 2, 0, 1), ("y", 4, 0, 2)], 23),  # blended: x + 2 y, at x = 3 and y = 10
    ([("x", 1, 2, 1), ("y", 3, 1, 1)], 7),  # hierarchical: what was optimised first
    ([("y", 1, 1, 3), ("x", 2, 1, -1), ("x", 3, 0, 5)], 30),  # the weighted sum of the top priority, 3 y - x
    ([("x", 0, 0, 1)], 7),
])
def test_objective_value_of_several_objectives(entries, optimum):
    m = Model("GUROBI")
    x, y = m.addVar(ub=7, name="x"), m.addVar(ub=10, name="y")
    m.addConstr(x + y <= 13)
    named = {"x": x, "y": y}
    for var, index, prio, weight in entries:
        m.setObjectiveN(named[var], index, prio, weight)
    assert m.optimize(ObjType.MAXIMIZE) is S.OPTIMAL
    assert m.ObjVal == optimum
    assert engine(m).Params.ObjNumber == 0  # the engine's setting is left as it was


@pytest.mark.parametrize("args, error, text", [
    ((0, 0, float("nan")), ValueError, "weight"),
    ((0, 0, "a"), TypeError, "weight"),
    ((-1,), ValueError, "index"),  # the engine would refuse it and leave its model broken
    ((1.5,), ValueError, "index"),
    (("1",), TypeError, "index"),
    ((True,), TypeError, "index"),
    ((2**40,), ValueError, "index"),
    ((1, 1.5), ValueError, "priority"),  # the engine would take 1
    ((1, -2**31), ValueError, "priority"),  # the engine would take -2000000000
    ((1, 2**70), ValueError, "priority"),
    ((1, 0, 1, 3), TypeError, "name"),
])
def test_objective_arguments_are_checked_before_the_engine(g, args, error, text):
    x, b = g.addVar(ub=3, name="x"), g.addVar(vtype=B, name="b")
    with pytest.raises(error, match=text):
        g.setObjectiveN(x, *args)
    e = refreshed(g)
    assert e.NumObj <= 1 and b.VType == "B"  # the engine model is whole
    g.setObjectiveN(x + b, 2, 1.0, 2)
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and g.ObjVal == 8


@pytest.mark.parametrize("op", [
    lambda g, x: g.addVar(name=3),
    lambda g, x: g.addVar(name=None),
    lambda g, x: g.addConstr(x <= 1, 3),
    lambda g, x: g.addConstrs([x <= 1], None),
    lambda g, x: g.addRange(x, 0, 1, 3),
    lambda g, x: g.addGenConstrMax(x, CmpType.EQUAL, [x, 1], 3),
    lambda g, x: g.addIndicator(g.addVar(vtype=B), True, x <= 1, None),
])
def test_names_must_be_text(g, op):
    x = g.addVar(ub=3, name="x")
    with pytest.raises(TypeError, match="name must be a str"):
        op(g, x)


# ------------------------------------------------------------------------------------------------
# Solving


def unbounded_lp(m):
    x, y = m.addVar(name="x"), m.addVar(name="y")
    m.addConstr(x - y <= 1, "r")
    m.setObjective(x + y)
    return ObjType.MAXIMIZE


def unbounded_ray(m):
    m.setObjective(m.addVar(name="x"))
    return ObjType.MAXIMIZE


def infeasible_lp(m):
    x = m.addVar(ub=1, name="x")
    m.addConstr(x >= 2, "r")
    return ObjType.MINIMIZE


def infeasible_integers_unbounded_relaxation(m):
    x, y = m.addVar(lb=-INF, vtype=I, name="x"), m.addVar(lb=-INF, vtype=I, name="y")
    m.addConstr(2 * x - 2 * y == 1, "r")
    m.setObjective(x + y)
    return ObjType.MAXIMIZE


def unbounded_integers(m):
    x, y = m.addVar(vtype=I, name="x"), m.addVar(vtype=I, name="y")
    m.addConstr(x - y <= 1, "r")
    m.setObjective(x + y)
    return ObjType.MAXIMIZE


@pytest.mark.parametrize("build, status", [
    (unbounded_lp, S.UNBOUNDED),  # the engine first says "infeasible or unbounded"
    (unbounded_ray, S.UNBOUNDED),
    (unbounded_integers, S.UNBOUNDED),
    (infeasible_lp, S.INFEASIBLE),
    (infeasible_integers_unbounded_relaxation, S.INFEASIBLE),
])
def test_status_of_models_without_an_optimum(build, status):
    m = GurobiSolver()
    sense = build(m)
    assert m.optimize(sense) is status
    assert engine(m).Params.DualReductions == 1  # the setting of the second look is undone


def test_a_limit_without_a_solution_is_no_solution(g):
    knapsack(g)
    g.Params.TimeLimit = 0  # applied: 0 is a value
    assert g.optimize(ObjType.MAXIMIZE) is S.NO_SOLUTION_FOUND
    assert engine(g).Status == GRB.TIME_LIMIT and engine(g).SolCount == 0


@pytest.mark.parametrize("param, value", [("SolutionLimit", 1), ("NodeLimit", 1), ("TimeLimit", 1e-4)])
def test_a_limit_with_a_solution_is_feasible(g, param, value):
    knapsack(g)
    engine(g).setParam("OutputFlag", 0)
    engine(g).setParam(param, value)
    status = g.optimize(ObjType.MAXIMIZE)
    if engine(g).SolCount == 0:
        assert status is S.NO_SOLUTION_FOUND
    else:
        assert engine(g).Status != GRB.OPTIMAL or param == "TimeLimit"
        assert status in (S.FEASIBLE, S.OPTIMAL) and g.ObjVal > 0


def test_parameters_apply_by_presence(g):
    knapsack(g)
    e = engine(g)
    p = g.Params
    p.TimeLimit, p.MIPGap = 0, 0
    g.optimize(ObjType.MAXIMIZE)
    assert (e.Params.TimeLimit, e.Params.MIPGap) == (0, 0)
    p.TimeLimit, p.MIPGap = None, None  # back to what the engine had before
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL
    assert (e.Params.TimeLimit, e.Params.MIPGap) == (math.inf, 1e-4)
    g.setTimeLimit(60)  # a limit for every solve from now on
    p.TimeLimit = 5
    g.optimize(ObjType.MAXIMIZE)
    assert e.Params.TimeLimit == 5
    p.TimeLimit = None
    g.optimize(ObjType.MAXIMIZE)
    assert e.Params.TimeLimit == 60


@pytest.mark.parametrize("field, value, error", [
    ("TimeLimit", float("nan"), ValueError), ("TimeLimit", -1, ValueError), ("MIPGap", -0.1, ValueError),
    ("MIPGap", float("nan"), ValueError), ("TimeLimit", "10", TypeError), ("MIPGap", True, TypeError),
])
def test_parameter_values_are_checked(g, field, value, error):
    with pytest.raises(error, match=field):  # NaN and negative values are refused when set
        setattr(g.Params, field, value)
        g.optimize()


@pytest.mark.parametrize("op, value, error", [
    ("setTimeLimit", float("nan"), ValueError), ("setTimeLimit", -2, ValueError), ("setTimeLimit", None, TypeError),
    ("setNumThreads", -1, ValueError), ("setNumThreads", 1.5, TypeError), ("setNumThreads", True, TypeError),
    ("setNumThreads", 10**20, ValueError), ("setNumThreads", -10**20, ValueError),
])
def test_engine_settings_are_checked(g, op, value, error):
    with pytest.raises(error):
        getattr(g, op)(value)


def test_settings_act_at_once(g):
    g.setTimeLimit(60)
    g.setNumThreads(3)
    assert (engine(g).Params.TimeLimit, engine(g).Params.Threads) == (60, 3)


def test_engine_output_follows_enable_output(g, capfd):
    x = g.addVar(ub=3)
    g.setObjective(x)
    g.setTimeLimit(30)
    g.optimize(ObjType.MAXIMIZE)
    assert capfd.readouterr().out == ""
    g.Params.EnableOutput = "yes"
    g.optimize(ObjType.MAXIMIZE)
    assert "Optimal objective" in capfd.readouterr().out
    assert engine(g).Params.OutputFlag == 1


@pytest.mark.parametrize("sense, optimum", [(ObjType.MAXIMIZE, 10), (ObjType.MINIMIZE, 2), ("MAX", 2), (None, 2)])
def test_objective_sense(g, sense, optimum):
    x = g.addVar(lb=2, ub=10)
    g.setObjective(x)
    assert g.optimize(sense) is S.OPTIMAL and g.ObjVal == optimum
    assert engine(g).ModelSense == (GRB.MAXIMIZE if optimum == 10 else GRB.MINIMIZE)


def test_results(g):
    x, y = g.addVar(ub=4, name="x"), g.addVar(ub=3, vtype=I, name="y")
    g.setObjective(x + 2 * y)
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL
    assert (g.ObjVal, g.valueExpression(x), g.valueExpression(x + 2 * y + 1)) == (10, 4, 11)
    assert g.valueExpression(3) == 3 and g.valueExpression(2.5) == 2.5 and g.valueExpression(True) is True
    assert g.wall_time() == engine(g).Runtime * 1000
    for op in (g.iterations, g.nodes):
        with pytest.raises(NotImplementedError):
            op()
    with pytest.raises(AttributeError):
        g.ObjVal = 1
    with pytest.raises(AttributeError):
        g.valueExpression(object())


def test_hint_is_the_start_solution_and_replaces_the_previous(g):
    x, y = g.addVar(ub=5, vtype=I, name="x"), g.addVar(ub=5, vtype=I, name="y")
    g.setHint([(x, 2), (y, 3)])
    refreshed(g)
    assert (x.Start, y.Start) == (2, 3)
    g.setHint([(x, 1)])
    refreshed(g)
    assert (x.Start, y.Start) == (1, GRB.UNDEFINED)
    for bad, error in [([(x, float("nan"))], ValueError), ([(x, float("inf"))], ValueError), ([(x, None)], TypeError),
                       ([(3, 1)], TypeError), ([(x,)], ValueError)]:
        with pytest.raises(error):
            g.setHint(bad)
    refreshed(g)
    assert x.Start == 1


@pytest.mark.parametrize("hint, start", [
    ([(0, 25)], [10, GRB.UNDEFINED]),  # into the bounds, as on the other engines
    ([(0, -3), (1, 99)], [0, 4]),
    ([(1, 2.5), (1, -7)], [GRB.UNDEFINED, -2]),  # a variable given twice keeps its last value
    ([(0, 4), (1, 1), (0, 6)], [6, 1]),
])
def test_hint_values_are_taken_into_the_bounds(g, hint, start):
    xs = [g.addVar(ub=10, name="x"), g.addVar(lb=-2, ub=4, vtype=I, name="y")]
    g.setHint([(xs[i], v) for i, v in hint])
    refreshed(g)
    assert [v.Start for v in xs] == start
    g.setObjective(xs[0] + xs[1])
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and g.ObjVal == 14


def test_a_model_over_the_licence_size_fails_with_the_engines_error(g):
    g.addVars(2100)
    with pytest.raises(gp.GurobiError, match="size-limited license"):
        g.optimize()


# ------------------------------------------------------------------------------------------------
# Model files


def small(m):
    x, y = m.addVar(ub=4, name="x"), m.addVar(ub=3, vtype=I, name="y")
    m.addConstr(x + y <= 6, "cap")
    m.setObjective(x + 2 * y)


@pytest.mark.parametrize("file", ["Out/Model.LP", "out.mps", "out.lp.gz"])
def test_write_then_read_into_another_model(tmp_path, capfd, file):
    src = GurobiSolver("src")
    small(src)
    path = tmp_path / file
    path.parent.mkdir(exist_ok=True)
    src.write(str(path), obfuscated=True)
    assert path.exists()
    dst = GurobiSolver("dst")
    old = dst.addVar(name="old")
    dst.setNumThreads(2)
    capfd.readouterr()
    dst.read(str(path))
    assert capfd.readouterr().out == ""  # the engine's report of the file only with EnableOutput
    assert dst.numVars() == 2 and dst.numConstraints() == 1 and engine(dst).Params.Threads == 2
    assert dst.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and dst.ObjVal == 9
    with pytest.raises(ValueError, match="not a variable of this model"):
        dst.addConstr(old <= 1, "r")


def test_read_of_solve_files_goes_into_the_model(tmp_path, g):
    small(g)
    g.optimize(ObjType.MAXIMIZE)
    g.write(str(tmp_path / "s.sol"))
    g.setTimeLimit(42)
    g.write(str(tmp_path / "p.prm"))
    other = GurobiSolver()
    small(other)
    x = other.getVars()[0]
    other.read(str(tmp_path / "p.prm"))
    other.read(str(tmp_path / "s.sol"))
    refreshed(other)
    assert engine(other).Params.TimeLimit == 42 and x.Start == 3  # still the model's own variable


@pytest.mark.parametrize("op, path, error", [("write", "a\0.lp", ValueError), ("read", "a\0.lp", ValueError),
                                             ("write", "out.xyz", gp.GurobiError), ("read", "missing.lp", gp.GurobiError)])
def test_file_errors(tmp_path, monkeypatch, g, op, path, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        getattr(g, op)(path)


# ------------------------------------------------------------------------------------------------
# Through the facade


def test_facade_end_to_end():
    m = Model("GUROBI", "m")
    x = m.addVar(lb=0, ub=10, vtype=zarn.INTEGER, name="x")
    y = m.addVar(lb=0, ub=10, vtype=zarn.INTEGER, name="y")
    m.addConstr(x + 2 * y <= 14)
    m.addConstr(3 * x - y >= 0)
    m.setObjective(3 * x + 4 * y)
    m.Params.TimeLimit = 30
    assert m.optimize(zarn.MAXIMIZE) is S.OPTIMAL
    assert (m.ObjVal, x.X, y.X) == (38, 10, 2)
    assert m.Params is getattr(m, "_Model__model").Params and engine(m).Params.TimeLimit == 30
    assert [v.VarName for v in m.getVars()] == ["x", "y"] and m.numConstraints() == 2
    w = m.addVars(2, 2, vtype=zarn.BINARY, name="w")
    assert isinstance(w, gp.tupledict) and m.numVars(zarn.BINARY) == 4
    m.clear()
    assert m.numVars() == 0
    m.close()


# Every operation of the facade, each argument under its parameter name, against this backend: the
# shape the facade sends must be one the backend takes, and the model still solves afterwards.

from test_model_engines import E2E, Built, still_solves  # noqa: E402

REFUSED = {"newIntervalVar": RuntimeError, "addNoOverlap": RuntimeError, "iterations": NotImplementedError,
           "nodes": NotImplementedError,
           "valueExpression": AttributeError}  # the engine's answer: no solution to read yet


@pytest.mark.filterwarnings("ignore:gurobi使用下该方法")
@pytest.mark.parametrize("op, call, hands_back", E2E, ids=[row[0] for row in E2E])
def test_each_facade_operation_reaches_the_backend(tmp_path, op, call, hands_back):
    v = Built("GUROBI")
    if op in REFUSED:
        with pytest.raises(REFUSED[op]):
            call(v, tmp_path)
        return
    result = call(v, tmp_path)
    assert (result is not None) is hands_back
    if op not in ("clear", "close"):
        still_solves(v)


def test_read_reaches_the_backend(tmp_path):
    src = Model("GUROBI")
    small(src)
    src.write(str(tmp_path / "m.mps"))
    m = Model("GUROBI")
    assert m.read(path=str(tmp_path / "m.mps")) is None
    assert m.optimize(zarn.MAXIMIZE) is S.OPTIMAL and m.ObjVal == 9


# ------------------------------------------------------------------------------------------------
# Private fields overwritten by the caller: a TypeError where the field is read, never a crash

PRIVATE_FIELDS = {
    "_GurobiSolver__model": ["addVar()", "addVars(2)", "addConstr(x <= 1, 'r')", "addConstrs([x <= 1], 'r')",
                             "setObjective(x)", "setObjectiveN(x, 1)", "addRange(x, 0, 1, 'r')", "optimize()",
                             "ObjVal", "numVars()", "numConstraints()", "getVars()", "getConstrs()",
                             "write('m.lp')", "read('m.lp')", "clear()", "close()", "setHint([(x, 1)])",
                             "setTimeLimit(5)", "setNumThreads(1)", "valueExpression(x)", "wall_time()",
                             "getVarType(x)", "addGenConstrAnd(b, [b], 'g')", "addGenConstrMax(x, CmpType.EQUAL, [x])",
                             "addGenConstrPWL(x, x, [1], [0, 1], CmpType.EQUAL, None, 'p')",
                             "addConstrOr([x <= 1], 1, CmpType.GREATER_EQUAL)", "addSOS(SOSType.SOS1, [x])"],
    "_params_saved": ["optimize()", "setTimeLimit(5)"],
    "_hinted": ["setHint([(x, 1)])"],
    "_params": ["optimize()", "setTimeLimit(5)", "setNumThreads(1)", "read('m.lp')"],
    "_name": ["clear()"],
}


@pytest.mark.parametrize("field", sorted(PRIVATE_FIELDS))
def test_private_fields_of_another_type_raise_type_error(tmp_path, field):
    from child import run_child

    code = f"""
import os, warnings
os.chdir({str(tmp_path)!r})
warnings.simplefilter("ignore")
from zarn import CmpType, SOSType, Vtype
from zarn.gurobisolver import GurobiSolver
src = GurobiSolver()
src.addVar(name="a")
src.write("m.lp")
for junk in (None, 3, b"text" if {field!r} == "_name" else "text", object(), (1, 2)):
    for call in {PRIVATE_FIELDS[field]!r}:
        g = GurobiSolver()
        x = g.addVar(ub=4, name="x")
        b = g.addVar(vtype=Vtype.BINARY, name="b")
        setattr(g, {field!r}, junk)
        try:
            eval("g." + call)
            print(call, "ok")
        except TypeError as e:
            print(call, "TypeError", "private field" in str(e))
        except Exception as e:
            print(call, type(e).__name__, str(e)[:60])
"""
    lines = run_child(code).splitlines()
    results = [line for line in lines if not line.startswith("Restricted license")]
    assert len(results) == 5 * len(PRIVATE_FIELDS[field])
    assert all(line.endswith("TypeError True") for line in results), [r for r in results if "True" not in r]


# ------------------------------------------------------------------------------------------------
# A call that raises leaves the model as it was

NAN = float("nan")
FAILING_CALLS = [
    (lambda g, x, y: g.addVar(lb=NAN), ValueError),
    (lambda g, x, y: g.addVars(["a", "a"], name="v"), KeyError),  # the engine finds the repeat part way
    (lambda g, x, y: g.addVars(3, lb=[0, 1]), ValueError),
    (lambda g, x, y: g.addVars(2, ub=[1, NAN]), ValueError),
    (lambda g, x, y: g.addVars(2, name=["a"]), ValueError),
    (lambda g, x, y: g.addVars(2, ub=[1, "a"]), TypeError),
    (lambda g, x, y: g.addConstr(x * NAN <= 1, "r"), ValueError),
    (lambda g, x, y: g.addConstr("r", "r"), gp.GurobiError),
    (lambda g, x, y: g.addConstrs([x <= 1, y <= 2, y * NAN <= 1], "r"), ValueError),
    (lambda g, x, y: g.addConstrs((x <= k for k in [1, 2, NAN]), "r"), ValueError),
    (lambda g, x, y: g.addRange(x + y, NAN, 1, "r"), ValueError),
    (lambda g, x, y: g.setObjective(x + NAN * y), ValueError),
    (lambda g, x, y: g.setObjectiveN(x, 1, 0, NAN), ValueError),
    (lambda g, x, y: g.setHint([(x, 1), (y, NAN)]), ValueError),
    (lambda g, x, y: g.setHint([(x, 1), (y, "a")]), TypeError),
    (lambda g, x, y: g.addConstrOr([x <= 1, y >= 1], 1, CmpType.EQUAL), ValueError),
    (lambda g, x, y: g.addGenConstrMax(x, "EQUAL", [y]), ValueError),
    (lambda g, x, y: g.addGenConstrIndicator(x, True, y, CmpType.EQUAL, 1), RuntimeError),
    (lambda g, x, y: g.addSOS(zarn.SOS1, [x, y], [1]), ValueError),
    (lambda g, x, y: g.write("/nonexistent/m.lp"), OSError),
    (lambda g, x, y: g.write("/nonexistent/m.mps"), OSError),
    (lambda g, x, y: g.read("/nonexistent/m.lp"), gp.GurobiError),
]


@pytest.mark.filterwarnings("ignore:gurobi使用下该方法")
@pytest.mark.parametrize("call, error", FAILING_CALLS)
def test_a_failing_call_leaves_the_model_as_it_was(g, call, error):
    x, y = g.addVar(ub=4, name="x y"), g.addVar(ub=3, vtype=I, name="变量")
    g.addConstr(x + y <= 5, "cap 1")
    g.setObjective(x + 2 * y)
    g.setHint([(x, 1)])

    def state():
        e = refreshed(g)
        return ([(v.VarName, v.LB, v.UB, v.VType, v.Start) for v in e.getVars()],
                [(c.ConstrName, c.RHS, str(e.getRow(c))) for c in e.getConstrs()],
                e.NumQConstrs, e.NumGenConstrs, e.NumSOS, e.NumObj, str(e.getObjective()), e.ModelName)

    before = state()
    with pytest.raises(error):
        call(g, x, y)
    assert state() == before
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and g.ObjVal == 8


def test_checked_rows_with_fields_of_another_type_raise_type_error():
    from child import run_child

    code = """
import gc
from zarn.gurobisolver import GurobiSolver
_CheckedRows = next(o for o in gc.get_objects() if isinstance(o, type) and o.__name__ == "_CheckedRows")
g = GurobiSolver()
x = g.addVar(name="x")
for gen, model in [(3, g._GurobiSolver__model), (None, g._GurobiSolver__model), (iter([x <= 1]), 3),
                   (iter([x <= 1]), "m")]:
    rows = _CheckedRows()
    rows._gen, rows._model = gen, model
    try:
        next(rows)
        print("ok")
    except TypeError as e:
        print("TypeError")
"""
    out = run_child(code).split()
    assert out[-4:] == ["TypeError"] * 4


# The engine refuses a name longer than 255 bytes but also drops the variables added since its last
# update: such a name is refused before the engine sees it, and nothing made before is lost.
LONG_NAMES = {
    "addVar": lambda m, x, name: m.addVar(0, 1, Vtype.CONTINUOUS, name),
    "addVars names": lambda m, x, name: m.addVars(2, name=["a", name]),
    "addConstr": lambda m, x, name: m.addConstr(x <= 3, name),
    "addRange": lambda m, x, name: m.addRange(x, 0, 3, name),
    "indicator": lambda m, x, name: m.addIndicator(m.addVar(0, 1, Vtype.BINARY, "b"), True, x <= 2, name),
    "and": lambda m, x, name: m.addGenConstrAnd(m.addVar(0, 1, Vtype.BINARY, "r"), [], name),
    "max": lambda m, x, name: m.addGenConstrMax(x, CmpType.EQUAL, [m.addVar(0, 2, Vtype.CONTINUOUS, "w")], name),
}


@pytest.mark.parametrize("name, refused", [("n" * 255, False), ("变" * 85, False), ("n" * 256, True),
                                           ("变" * 86, True)], ids=["255", "255 bytes", "256", "258 bytes"])
@pytest.mark.parametrize("op", LONG_NAMES.values(), ids=LONG_NAMES.keys())
def test_names_beyond_255_bytes_are_refused_before_the_engine(op, name, refused):
    s = GurobiSolver()
    x = s.addVar(0, 5, Vtype.CONTINUOUS, "x")
    y = s.addVar(0, 5, Vtype.CONTINUOUS, "y")  # not yet updated: the engine would drop it
    if not refused:
        op(s, x, name)
        assert s.numVars() >= 2
        return
    with pytest.raises(ValueError, match="at most 255"):
        op(s, x, name)
    assert [v.VarName for v in s.getVars()][:2] == ["x", "y"]
    s.addConstr(x + y >= 1, "r")
    s.setObjective(x + y)
    assert s.optimize(ObjType.MINIMIZE) == S.OPTIMAL and s.ObjVal == pytest.approx(1)
