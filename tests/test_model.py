"""The linear model facade: backend selection, call shapes, objective bookkeeping, lifecycle.

The backend modules are replaced by recording stand-ins registered in ``sys.modules``; the facade
imports its backend inside the constructor, so each test sees its own stand-in.
"""
import sys
import types

import numpy as np
import pytest

import zarn
from zarn.constants import CmpType, ObjType, OptimizationStatus, Params, SOSType, Vtype
from zarn.interface_ import IModel
from zarn.model import Model

from signatures import check_signature
from stand_ins import INF, RESULT, Recorder, install

BACKENDS = {
    "zarn.commonsolver": "CommonModelSolver",
    "zarn.cplexmpsolver": "CplexMpSolver",
    "zarn.gurobisolver": "GurobiSolver",
    "zarn.scipsolver": "ScipSolver",
}


@pytest.fixture
def backends(monkeypatch):
    made = {}
    for module, cls_name in BACKENDS.items():
        extra = {"has_cplex_env": True} if cls_name == "CplexMpSolver" else {}
        made[cls_name] = install(monkeypatch, module, cls_name, **extra)
    return made


@pytest.fixture
def model(backends):
    return Model("CBC", "m")


def backend(m):
    return m._Model__model


# ---------------------------------------------------------------------------------------------
# module and class


def test_class_and_module_surface():
    assert zarn.Model is Model
    assert Model.__module__ == "zarn.model" and Model.__doc__ == "模型接口"
    assert Model.__bases__ == (IModel,) and type(Model) is type(IModel)
    assert not Model.__abstractmethods__
    assert Model.Params.__doc__ == "获取模型参数" and Model.ObjVal.__doc__ == "目标值"
    import zarn.model as zm

    for name in ("IModel", "IVar", "IConstraint", "Vtype", "ObjType", "SOSType", "get_update_lub",
                 "pre_condition", "override", "Literal"):
        assert hasattr(zm, name)
    assert set(zm.Real.__args__) == {float, int}


def test_importing_the_package_loads_no_backend_or_engine():
    import subprocess

    code = (
        "import sys, zarn, zarn.model\n"
        "bad = [m for m in sys.modules if m.split('.')[0] in ('ortools', 'docplex', 'cplex', 'gurobipy', 'pyscipopt')"
        " or m in ('zarn.commonsolver', 'zarn.cplexmpsolver', 'zarn.gurobisolver', 'zarn.scipsolver')]\n"
        "print(bad)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------------------------------------
# construction and backend selection


@pytest.mark.parametrize(
    "args, kwargs, cls_name, init_kwargs, solver_id",
    [
        ((), {}, "CommonModelSolver", {"solver_id": "SCIP", "name": ""}, "SCIP"),
        (("CBC", "m1"), {}, "CommonModelSolver", {"solver_id": "CBC", "name": "m1"}, "CBC"),
        ((), {"solver_id": "cplex", "name": "n"}, "CommonModelSolver", {"solver_id": "cplex", "name": "n"}, "cplex"),
        (("NOT_A_SOLVER",), {}, "CommonModelSolver", {"solver_id": "NOT_A_SOLVER", "name": ""}, "NOT_A_SOLVER"),
        ((7,), {}, "CommonModelSolver", {"solver_id": 7, "name": ""}, 7),
        (("CPLEX", "m"), {}, "CplexMpSolver", {"name": "m"}, "CPLEX"),
        (("GUROBI",), {"name": "g"}, "GurobiSolver", {"name": "g"}, "GUROBI"),
        (("SCIP_ORI", "m"), {}, "ScipSolver", {"name": "m"}, "SCIP_ORI"),
    ],
)
def test_backend_selection(backends, args, kwargs, cls_name, init_kwargs, solver_id):
    m = Model(*args, **kwargs)
    b = backend(m)
    assert type(b) is backends[cls_name]
    assert b.init_kwargs == init_kwargs
    assert m.solver_id == solver_id
    assert m.name == init_kwargs["name"]
    assert isinstance(m, IModel)
    assert m._multi_object_expr == [] and m._flag_objective_n is None and m.numOfKpis == 0
    assert b.calls == []


def test_params_is_the_backends_record(model):
    p = model.Params
    assert p is backend(model).Params and model.Params is p
    p.TimeLimit = 10
    assert backend(model).Params.TimeLimit == 10
    assert model._params is not p and model._params.TimeLimit is None
    with pytest.raises(AttributeError):
        model.Params = Params()


def _raise(exc):
    def init(self, **kwargs):
        raise exc

    return init


@pytest.mark.parametrize(
    "solver_id, module, body, args",
    [
        ("CPLEX", "zarn.cplexmpsolver", {"has_cplex_env": False}, ("未知错误:No CPLEX environment found",)),
        ("CPLEX", "zarn.cplexmpsolver", {"has_cplex_env": 0}, ("未知错误:No CPLEX environment found",)),
        ("CPLEX", "zarn.cplexmpsolver", {"__init__": _raise(ValueError("boom"))}, ("未知错误:boom",)),
        ("CPLEX", "zarn.cplexmpsolver", {"__init__": _raise(ImportError("no runtime"))}, ("未找到cplex 库，请安装",)),
        ("GUROBI", "zarn.gurobisolver", {"__init__": _raise(ImportError("x"))}, ("未找到gurobi 库，请安装",)),
        ("SCIP_ORI", "zarn.scipsolver", {"__init__": _raise(ImportError("x"))}, ("未找到pyscipopt 库，请安装",)),
    ],
)
def test_guarded_construction_errors_with_text(backends, monkeypatch, solver_id, module, body, args):
    install(monkeypatch, module, BACKENDS[module], **body)
    with pytest.raises(Exception) as info:
        Model(solver_id)
    assert type(info.value) is Exception and info.value.args == args


@pytest.mark.parametrize("solver_id, module", [("GUROBI", "zarn.gurobisolver"), ("SCIP_ORI", "zarn.scipsolver")])
def test_guarded_construction_errors_keep_the_error_object(backends, monkeypatch, solver_id, module):
    err = RuntimeError("engine refused")
    install(monkeypatch, module, BACKENDS[module], __init__=_raise(err))
    with pytest.raises(Exception) as info:
        Model(solver_id)
    assert type(info.value) is Exception
    assert info.value.args[0] == "未知错误:" and info.value.args[1] is err


def test_ortools_branch_load_errors_are_wrapped(monkeypatch):
    broken = types.ModuleType("zarn.commonsolver")

    def __getattr__(name):
        raise RuntimeError("half-initialised")

    broken.__getattr__ = __getattr__
    monkeypatch.setitem(sys.modules, "zarn.commonsolver", broken)
    with pytest.raises(Exception) as info:
        Model("CBC")
    assert info.value.args[0] == "未知错误:" and isinstance(info.value.args[1], RuntimeError)

    monkeypatch.setitem(sys.modules, "zarn.commonsolver", types.ModuleType("zarn.commonsolver"))
    with pytest.raises(Exception) as info:
        Model("CBC")
    assert info.value.args == ("未找到ortools 库，请安装",)
    assert isinstance(info.value.__cause__, ImportError)


@pytest.mark.parametrize("exc", [RuntimeError("bad id"), ImportError("inside"), TypeError("t")])
def test_ortools_backend_construction_errors_pass_unchanged(backends, monkeypatch, exc):
    install(monkeypatch, "zarn.commonsolver", "CommonModelSolver", __init__=_raise(exc))
    with pytest.raises(type(exc)) as info:
        Model("CBC")
    assert info.value is exc


@pytest.mark.parametrize("solver_id, module", [("GUROBI", "zarn.gurobisolver"), ("CPLEX", "zarn.cplexmpsolver"),
                                               ("CBC", "zarn.commonsolver")])
def test_user_interrupt_passes_every_guard(backends, monkeypatch, solver_id, module):
    install(monkeypatch, module, BACKENDS[module], __init__=_raise(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        Model(solver_id)


def test_ortools_solver_that_could_not_be_created_is_refused_at_construction(backends, monkeypatch):
    class CommonModelSolver(Recorder):
        def __init__(self, solver_id="SCIP", name=""):
            super().__init__(solver_id=solver_id, name=name)
            self.__solver = None if solver_id == "GLPK" else object()

    mod = types.ModuleType("zarn.commonsolver")
    mod.CommonModelSolver = CommonModelSolver
    monkeypatch.setitem(sys.modules, "zarn.commonsolver", mod)
    with pytest.raises(ValueError, match="'GLPK'"):
        Model("GLPK")
    assert backend(Model("CBC")).init_kwargs == {"solver_id": "CBC", "name": ""}


# ---------------------------------------------------------------------------------------------
# forwarding: one backend call per operation, in a fixed shape

D = {"name": ""}
DEFAULT_BOUNDS = {"lb": 0, "ub": INF, "vtype": Vtype.CONTINUOUS, "name": ""}
RET, NONE = "result", None

FORWARDING = [
    # building
    (lambda m: m.Sum(["a", "b"]), ("Sum", (["a", "b"],), {}), RET),
    (lambda m: m.sum(["a"]), ("Sum", (["a"],), {}), RET),
    (lambda m: m.addVar(), ("addVar", (), DEFAULT_BOUNDS), RET),
    (lambda m: m.addVar(scale_factor=3), ("addVar", (), DEFAULT_BOUNDS), RET),
    (lambda m: m.addVar(1, 5, Vtype.CONTINUOUS, "x", 2.0),
     ("addVar", (), {"lb": 1, "ub": 5, "vtype": Vtype.CONTINUOUS, "name": "x"}), RET),
    (lambda m: m.addVars(3, 4), ("addVars", (3, 4), DEFAULT_BOUNDS), RET),
    (lambda m: m.addVars(["a", "b"], "s", lb=-1, ub=2.5, vtype=Vtype.INTEGER, name="y", scale_factor=9),
     ("addVars", (["a", "b"], "s"), {"lb": -1, "ub": 2, "vtype": Vtype.INTEGER, "name": "y"}), RET),
    (lambda m: m.addConstr("c"), ("addConstr", ("c",), D), RET),
    (lambda m: m.addConstr(lin_expr="c", name="r"), ("addConstr", ("c",), {"name": "r"}), RET),
    (lambda m: m.addConstrs(["c1", "c2"]), ("addConstrs", (["c1", "c2"],), D), NONE),
    (lambda m: m.setObjective("e"), ("setObjective", ("e",), {}), NONE),
    (lambda m: m.setObjectiveN("e", 2), ("setObjectiveN", ("e", 2), {"priority": 0, "weight": 1, "name": ""}), NONE),
    (lambda m: m.setObjectiveN("e", 0, 3, 0.5, "o"),
     ("setObjectiveN", ("e", 0), {"priority": 3, "weight": 0.5, "name": "o"}), NONE),
    (lambda m: m.addGenConstrAnd("r", ["a"]), ("addGenConstrAnd", ("r", ["a"]), D), NONE),
    (lambda m: m.addGenConstrOr("r", ["a"], "n"), ("addGenConstrOr", ("r", ["a"]), {"name": "n"}), NONE),
    (lambda m: m.addGenConstrXOr(resvar="r", varList=["a", "b"]), ("addGenConstrXOr", ("r", ["a", "b"]), D), NONE),
    (lambda m: m.addGenConstrPWL("x", "y", [1, 2], [3, 4]),
     ("addGenConstrPWL", ("x", "y", [1, 2], [3, 4]), {"cmp_type": CmpType.EQUAL, "M": None, "name": ""}), NONE),
    (lambda m: m.addGenConstrPWL("x", "y", [1], [3], [CmpType.LESS_EQUAL], 5, "p"),
     ("addGenConstrPWL", ("x", "y", [1], [3]), {"cmp_type": [CmpType.LESS_EQUAL], "M": 5, "name": "p"}), NONE),
    (lambda m: m.addGenConstrIndicator("b", True, "l", CmpType.LESS_EQUAL, 3),
     ("addGenConstrIndicator", ("b", True, "l", CmpType.LESS_EQUAL, 3), {"M": None, "name": ""}), NONE),
    (lambda m: m.addGenConstrIndicator("b", False, "l", CmpType.EQUAL, 3, M=0, name="i"),
     ("addGenConstrIndicator", ("b", False, "l", CmpType.EQUAL, 3), {"M": 0, "name": "i"}), NONE),
    (lambda m: m.addIndicator("b", 1, "c"), ("addIndicator", ("b", 1, "c"), D), NONE),
    (lambda m: m.addGenConstrAbs("r", "v"), ("addGenConstrAbs", ("r", "v"), {"M": None, "name": ""}), NONE),
    (lambda m: m.addGenConstrAbs("r", "v", INF, "a"), ("addGenConstrAbs", ("r", "v"), {"M": INF, "name": "a"}), NONE),
    (lambda m: m.addGenConstrMultiply("z", ("x", "y")), ("addGenConstrMultiply", ("z", ("x", "y")), D), NONE),
    (lambda m: m.addRange("e", 1, 2.5), ("addRange", ("e", 1, 2.5), D), NONE),
    (lambda m: m.addConstrOr(["c"]), ("addConstrOr", (["c"],), {"ok_num": 1, "cmp_type": CmpType.EQUAL, "M": None}), NONE),
    (lambda m: m.addConstrOr(["c"], 2, CmpType.GREATER_EQUAL, 9, name="dropped"),
     ("addConstrOr", (["c"],), {"ok_num": 2, "cmp_type": CmpType.GREATER_EQUAL, "M": 9}), NONE),
    (lambda m: m.newIntervalVar(1, 2, 3), ("newIntervalVar", (1, 2, 3), D), RET),
    (lambda m: m.addNoOverlap(["i"], 5), ("addNoOverlap", (["i"], 5), D), NONE),
    (lambda m: m.calc_lbub_and_expr("c"), ("calc_lbub_and_expr", ("c",), {}), RET),
    (lambda m: m.addGenConstrMax("t", CmpType.EQUAL, [1, "x"]),
     ("addGenConstrMax", ("t", CmpType.EQUAL, [1, "x"], "", None), {}), NONE),
    (lambda m: m.addGenConstrMin("t", CmpType.LESS_EQUAL, ["x"], "n", 4),
     ("addGenConstrMin", ("t", CmpType.LESS_EQUAL, ["x"], "n", 4), {}), NONE),
    (lambda m: m.addSOS(SOSType.SOS1, ["v"]), ("addSOS", (SOSType.SOS1, ["v"], None, None), {}), NONE),
    (lambda m: m.addSOS(SOSType.SOS2, ["v"], [1], "s"), ("addSOS", (SOSType.SOS2, ["v"], [1], "s"), {}), NONE),
    # solving, results, lifecycle
    (lambda m: m.setHint([("v", 1)]), ("setHint", ([("v", 1)],), {}), NONE),
    (lambda m: m.setTimeLimit(time_limit_seconds=10), ("setTimeLimit", (10,), {}), NONE),
    (lambda m: m.wall_time(), ("wall_time", (), {}), RET),
    (lambda m: m.WallTime, ("wall_time", (), {}), RET),
    (lambda m: m.iterations(), ("iterations", (), {}), RET),
    (lambda m: m.nodes(), ("nodes", (), {}), RET),
    (lambda m: m.getVars(), ("getVars", (), {}), RET),
    (lambda m: m.getConstrs(), ("getConstrs", (), {}), RET),
    (lambda m: m.numVars(), ("numVars", (None,), {}), RET),
    (lambda m: m.numVars(vtype=Vtype.BINARY), ("numVars", (Vtype.BINARY,), {}), RET),
    (lambda m: m.numConstraints(), ("numConstraints", (), {}), RET),
    (lambda m: m.write("a.lp"), ("write", ("a.lp",), {"obfuscated": False}), NONE),
    (lambda m: m.write(filename="a.mps", obfuscated=True), ("write", ("a.mps",), {"obfuscated": True}), NONE),
    (lambda m: m.read(path="p.lp"), ("read", ("p.lp",), {}), NONE),
    (lambda m: m.optimize(), ("optimize", (), {"obj_type": ObjType.MINIMIZE}), RET),
    (lambda m: m.optimize(ObjType.MAXIMIZE), ("optimize", (), {"obj_type": ObjType.MAXIMIZE}), RET),
    (lambda m: m.close(), ("close", (), {}), NONE),
    (lambda m: m.valueExpression("e"), ("valueExpression", ("e",), {}), RET),
    (lambda m: m.X("e"), ("valueExpression", ("e",), {}), RET),
    (lambda m: m.valueExpression(np.int64(3)), ("valueExpression", (np.int64(3),), {}), RET),
    (lambda m: m.setNumThreads(num_theads=4), ("setNumThreads", (4,), {}), NONE),
    (lambda m: m.getVarType(var="v"), ("getVarType", ("v",), {}), RET),
]


@pytest.mark.parametrize("call, expected, returns", FORWARDING, ids=[f"{e[0]}-{i}" for i, (_, e, _) in enumerate(FORWARDING)])
def test_forwarding_table(model, call, expected, returns):
    result = call(model)
    b = backend(model)
    assert b.shapes() == [expected]
    assert all(type(v) is type(w) for v, w in zip(b.calls[0][2].values(), expected[2].values()))
    assert result is (RESULT if returns == RET else None)
    # the backend is called straight from the caller: no frame of the facade in between
    assert b.calls[0][3] == __file__


# Every operation but addVars: (parameters after self, with their defaults).
SIGNATURES = {
    "calc_lbub_and_expr": "constr", "Sum": "expr_array", "setHint": "start", "setTimeLimit": "time_limit_seconds",
    "wall_time": "", "addGenConstrMax": "target_expr cmp_type max_array name='' M=None",
    "addGenConstrMin": "target_expr cmp_type min_array name='' M=None", "iterations": "", "nodes": "",
    "addVar": "lb=0 ub=None vtype=Vtype.CONTINUOUS name='' scale_factor=None", "getVars": "", "getConstrs": "",
    "addConstr": "lin_expr name=''", "addConstrs": "lin_exprs name=''", "setObjective": "expr",
    "setObjectiveN": "expr index priority=0 weight=1 name=''", "addGenConstrAnd": "resvar varList name=''",
    "addGenConstrOr": "resvar varList name=''", "addGenConstrXOr": "resvar varList name=''",
    "addGenConstrPWL": "var_x var_y x_range y_range cmp_type=CmpType.EQUAL M=None name=''",
    "addGenConstrIndicator": "binvar binval lhs sense rhs M=None name=''",
    "addIndicator": "binvar binval constr name=''", "addGenConstrAbs": "resvar var_abs M=None name=''",
    "addGenConstrMultiply": "z l name=''", "addRange": "expr min_value max_value name=''",
    "addConstrOr": "constrs ok_num=1 cmp_type=CmpType.EQUAL M=None name=''", "numVars": "vtype=None",
    "numConstraints": "", "write": "filename obfuscated=False", "read": "path", "optimize": "obj_type=ObjType.MINIMIZE",
    "clear": "", "close": "", "valueExpression": "expression", "newIntervalVar": "start size end name=''",
    "addNoOverlap": "interval_vars M name=''", "setNumThreads": "num_theads", "addSOS": "type vars wts=None name=None",
    "getVarType": "var",
}


@pytest.mark.parametrize("op", sorted(SIGNATURES))
def test_operation_signatures(op):
    check_signature(vars(Model)[op], SIGNATURES[op], globals())
    assert vars(Model)[op].__qualname__ == "Model." + op and vars(Model)[op].__module__ == "zarn.model"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.addVar(0, 1, Vtype.BINARY, "x", None, 7), "takes 6 positional arguments but 7 were given"),
        (lambda m: m.addVar(lb=1, low=2), "unexpected keyword argument 'low'"),
        (lambda m: m.addConstr("c", lin_expr="d"), "multiple values for argument 'lin_expr'"),
        (lambda m: m.addConstr(name="c"), "missing required argument: 'lin_expr'"),
        (lambda m: Model.optimize(), "needs an argument"),
        (lambda m: m.setNumThreads(num_threads=2), "unexpected keyword argument 'num_threads'"),
    ],
)
def test_wrong_calls_are_type_errors_before_the_backend(model, call, message):
    with pytest.raises(TypeError, match=message):
        call(model)
    assert backend(model).calls == []


def test_forwarding_reaches_each_kind_of_backend(backends):
    for solver_id in ("CPLEX", "GUROBI", "SCIP_ORI", "HiGHS"):
        m = Model(solver_id)
        assert m.optimize(ObjType.MAXIMIZE) is RESULT
        assert backend(m).shapes() == [("optimize", (), {"obj_type": ObjType.MAXIMIZE})]


def test_obj_val_reads_the_backends_property(model):
    assert model.ObjVal == 12.5
    backend(model).ObjVal = 3
    assert model.ObjVal == 3
    with pytest.raises(AttributeError):
        model.ObjVal = 1


def test_omitted_big_m_is_left_to_the_backend(model):
    model.addGenConstrAbs("r", "v")
    model.addConstrOr(["c"], M=None)
    model.addGenConstrIndicator("b", True, "l", CmpType.EQUAL, 1, M=5)
    assert [c[2]["M"] for c in backend(model).calls] == [None, None, 5]


def test_backend_errors_pass_unchanged(model):
    err = NotImplementedError("not on this engine")

    def refuse(*args, **kwargs):
        raise err

    b = backend(model)
    b.addNoOverlap = refuse
    b.iterations = refuse
    for call in (lambda: model.addNoOverlap([], 1), lambda: model.iterations()):
        with pytest.raises(NotImplementedError) as info:
            call()
        assert info.value is err


@pytest.mark.parametrize("value", [3, 2.5, True, False, 0, -7.25, np.float64(1.5), 10**30])
def test_value_expression_of_a_plain_number_skips_the_backend(model, value):
    result = model.valueExpression(value)
    assert result is value
    assert model.X(value) is value
    assert backend(model).calls == []


@pytest.mark.parametrize("bad", ["MIN", "MAX", None, 1, 0, Vtype.BINARY, CmpType.EQUAL, OptimizationStatus.OPTIMAL])
def test_optimize_refuses_a_sense_that_is_not_an_objtype_member(model, bad):
    with pytest.raises(ValueError, match="ObjType"):
        model.optimize(bad)
    with pytest.raises(ValueError):
        model.optimize(obj_type=bad)
    assert backend(model).calls == []


# ---------------------------------------------------------------------------------------------
# variables: bound normalisation happens once, before the backend is called


@pytest.mark.parametrize(
    "lb, ub, vtype, expected",
    [
        (0, None, Vtype.CONTINUOUS, (0, INF)),
        (None, None, Vtype.CONTINUOUS, (0, INF)),
        (-2.5, 7.5, Vtype.CONTINUOUS, (-2.5, 7.5)),
        (0, None, Vtype.BINARY, (0, 1)),
        (0.5, None, Vtype.BINARY, (1, 1)),
        (-3, 0.4, Vtype.BINARY, (0, 0)),
        (5, 1, Vtype.BINARY, (1, 1)),
        (1.2, 3.7, Vtype.INTEGER, (2, 3)),
        (-1.5, None, Vtype.INTEGER, (-1, INF)),
    ],
)
def test_addvar_bounds(model, lb, ub, vtype, expected):
    model.addVar(lb=lb, ub=ub, vtype=vtype, name="x")
    model.addVars(2, lb=lb, ub=ub, vtype=vtype)
    for op, args, kwargs in backend(model).shapes():
        assert (kwargs["lb"], kwargs["ub"]) == expected
        assert kwargs["vtype"] is vtype


@pytest.mark.parametrize(
    "lb, ub, vtype", [(1.2, 1.5, Vtype.INTEGER), (5, 1, Vtype.CONTINUOUS), (5, 1, Vtype.INTEGER)]
)
def test_inconsistent_bounds_create_nothing(model, lb, ub, vtype):
    for call in (lambda: model.addVar(lb, ub, vtype), lambda: model.addVars(3, lb=lb, ub=ub, vtype=vtype)):
        with pytest.raises(Exception) as info:
            call()
        assert info.value.args == ("变量lb > ub",)
    assert backend(model).calls == []


def test_addvars_needs_an_index_argument(model):
    for kwargs in ({}, {"lb": 5, "ub": 1}, {"name": "x", "vtype": Vtype.BINARY}):
        with pytest.raises(Exception) as info:
            model.addVars(**kwargs)
        assert info.value.args == ("addVars中多维参数缺失",)
    assert backend(model).calls == []
    model.addVars(3, 0, 1)  # every positional argument is an index, never a bound
    assert backend(model).shapes() == [("addVars", (3, 0, 1), DEFAULT_BOUNDS)]


# ---------------------------------------------------------------------------------------------
# objective bookkeeping on the facade


def test_single_objective_twice_is_refused_and_the_backend_keeps_the_first(model):
    model.setObjective("first")
    with pytest.raises(Exception) as info:
        model.setObjective("second")
    assert info.value.args == ("单一目标设置多次,请检查",)
    assert backend(model).shapes() == [("setObjective", ("first",), {})]
    assert model._multi_object_expr == [("first", 1, "单一目标")]


@pytest.mark.parametrize("first, second", [("single", "multi"), ("multi", "single")])
def test_single_and_multiple_objectives_do_not_mix(model, first, second):
    call = {"single": lambda: model.setObjective("e"), "multi": lambda: model.setObjectiveN("e", 0)}
    call[first]()
    before = list(model._multi_object_expr)
    with pytest.raises(Exception) as info:
        call[second]()
    assert info.value.args == ("单一目标和多目标不能同时设置",)
    assert len(backend(model).calls) == 1 and model._multi_object_expr == before


def test_several_objectives_all_reach_the_backend(model):
    model.setObjectiveN("a", 0)
    model.setObjectiveN("b", 1, weight=2.0, name="B")
    model.setObjectiveN("c", 1, priority=5)
    assert backend(model).shapes() == [
        ("setObjectiveN", ("a", 0), {"priority": 0, "weight": 1, "name": ""}),
        ("setObjectiveN", ("b", 1), {"priority": 0, "weight": 2.0, "name": "B"}),
        ("setObjectiveN", ("c", 1), {"priority": 5, "weight": 1, "name": ""}),
    ]
    assert model._multi_object_expr == [("a", 1, ""), ("b", 2.0, "B"), ("c", 1, "")]
    assert model._flag_objective_n is True


@pytest.mark.parametrize("facade", ["Model", "CpModel"])
@pytest.mark.parametrize("before", [None, "multi"])
@pytest.mark.parametrize("refused", ["single", "multi"])
def test_objective_the_backend_refuses_leaves_the_record_as_it_was(monkeypatch, facade, before, refused):
    class Refusing(Recorder):
        def setObjective(self, expr):
            if expr == "bad":
                raise ValueError("refused by the backend")
            self.calls.append(("setObjective", (expr,), {}, None))

        def setObjectiveN(self, expr, index, **kwargs):
            if expr == "bad":
                raise ValueError("refused by the backend")
            self.calls.append(("setObjectiveN", (expr, index), kwargs, None))

    if facade == "Model":
        install(monkeypatch, "zarn.commonsolver", "CommonModelSolver", Refusing)
        m = Model("CBC")
        held = backend(m)
    else:
        install(monkeypatch, "zarn.cpsolver", "CpModelSolver", Refusing)
        m = zarn.CpModel()
        held = m._model
    if before == "multi":
        m.setObjectiveN("a", 0, weight=2)
    record = (list(m._multi_object_expr), m._flag_objective_n)
    call = {"single": lambda e: m.setObjective(e), "multi": lambda e: m.setObjectiveN(e, 1)}
    if not (before == "multi" and refused == "single"):  # that mix the facade itself refuses first
        with pytest.raises(ValueError, match="refused by the backend"):
            call[refused]("bad")
        assert (m._multi_object_expr, m._flag_objective_n) == record
    # The next objective of the kind the record allows is accepted and reaches the backend.
    call["multi" if before == "multi" else refused]("good")
    assert held.shapes()[-1][1][0] == "good"


# ---------------------------------------------------------------------------------------------
# clear and close


def test_clear_resets_the_facade_and_then_the_backend(model):
    b = backend(model)
    model.setObjective("e")
    model.addKpi("k", "profit")
    model.clear()
    assert b.shapes()[-1] == ("clear", (), {})
    assert backend(model) is b
    assert model._multi_object_expr == [] and model._flag_objective_n is None and model.numOfKpis == 0
    model.setObjective("again")  # accepted as on a new model
    assert b.shapes()[-1] == ("setObjective", ("again",), {})


def test_clear_resets_the_facade_even_when_the_backend_fails(model):
    def broken():
        raise RuntimeError("engine gone")

    model.setObjectiveN("e", 0)
    model.addKpi("k", "x")
    backend(model).clear = broken
    with pytest.raises(RuntimeError):
        model.clear()
    assert model._multi_object_expr == [] and model._flag_objective_n is None and model.numOfKpis == 0


def test_close_leaves_the_facades_bookkeeping(model):
    model.setObjective("e")
    model.addKpi("k", "x")
    assert model.close() is None
    assert model.numOfKpis == 1 and model._flag_objective_n is False
    assert backend(model).shapes() == [("setObjective", ("e",), {}), ("close", (), {})]
