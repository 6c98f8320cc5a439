"""The CP model facade: backend selection, call shapes, variables and bound scaling, objectives,
allowed assignments.

The backend modules are replaced by recording stand-ins registered in ``sys.modules``; the facade
imports its backend inside the constructor, so each test sees its own stand-in.
"""
import importlib.abc
import random
import subprocess
import sys
import types
from fractions import Fraction
from math import ceil, floor

import numpy as np
import pytest

import zarn
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus, Params, SOSType, Vtype
from zarn.cpmodel import CpModel
from zarn.interface_ import ICpModel, IModel

from signatures import check_signature
from stand_ins import INF, RESULT, Recorder, install

class VarRecorder(Recorder):
    """A backend whose addVar hands back the bounds it received."""

    def addVar(self, **kwargs):
        self.calls.append(("addVar", (), kwargs, None))
        return types.SimpleNamespace(**kwargs)


BACKENDS = {"zarn.cpsolver": "CpModelSolver", "zarn.cplexcpsolver": "CplexCpSolver"}


@pytest.fixture
def backends(monkeypatch):
    return {cls_name: install(monkeypatch, module, cls_name, VarRecorder) for module, cls_name in BACKENDS.items()}


@pytest.fixture
def model(backends):
    return CpModel("CP", "m")


@pytest.fixture
def scaled(backends):
    return CpModel("CP", "m", True)


def backend(m):
    return m._model


# ---------------------------------------------------------------------------------------------
# module and class

OPERATIONS = [
    "__init__", "Params", "Sum", "setHint", "setTimeLimit", "wall_time", "iterations", "nodes", "addVar",
    "_calc_lb_ub_scale", "addVars", "getVars", "getConstrs", "addConstr", "addConstrs", "setObjective",
    "setObjectiveN", "addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr", "addGenConstrPWL",
    "addGenConstrIndicator", "addIndicator", "addGenConstrAbs", "addGenConstrMultiply", "addRange", "addConstrOr",
    "addGenConstrMax", "addGenConstrMin", "numVars", "numConstraints", "write", "read", "ObjVal", "optimize", "calc_lbub_and_expr", "clear", "close",
    "valueExpression", "newIntervalVar", "addNoOverlap", "setNumThreads", "addSOS", "getVarType",
    "addCpGenConstrMin", "addCpGenConstrMax", "addCpGenConstrMultiplication", "addCpGenConstrDivision",
    "addCpGenConstrModulo", "addCpElement", "addCpCircuit", "addCpMultiCircuit", "addCpAllowedAssignments",
    "addCpForbiddenAssignments", "addCpInverse", "addCpMapDomain", "addCpImplication", "addCpBoolTrueOr",
    "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue", "addCpExactlyNumIsTrue",
    "addCpGenConstrAllDifferent", "addCpGenConstrCumulative", "addCpGenConstrAutomaton",
    "addCpGenConstrFlowBalance", "addCpBoolTrueXor", "addCpConstr", "addCpExactlyOneIsTrue", "addCpNoOverlap",
    "addCpNoOverlap2D", "addVarFromDomain", "addVarsFromDomain", "addCpExprInDomain", "addCpBoolAssumptions",
    "debugHint", "showCpAssumptionResult", "setCpSolutionCallback",
]


def test_class_and_module_surface():
    import zarn.cpmodel as cm

    assert zarn.CpModel is CpModel
    assert CpModel.__module__ == "zarn.cpmodel" and CpModel.__bases__ == (ICpModel,)
    assert issubclass(CpModel, IModel) and type(CpModel) is type(ICpModel)
    assert not CpModel.__abstractmethods__
    assert [k for k in vars(CpModel) if k not in ("_abc_impl", "__abstractmethods__", "__module__", "__doc__")] == OPERATIONS
    assert isinstance(vars(CpModel)["Params"], property) and isinstance(vars(CpModel)["ObjVal"], property)
    assert vars(CpModel)["ObjVal"].fset is None
    for name in ("Fraction", "ceil", "floor", "override", "name_str", "tupledict", "get_combinations",
                 "is_list_or_tuple", "pre_condition", "get_update_lub", "ICpConstraint", "ICpModel", "IVar",
                 "CmpType", "CpDomain", "ObjType", "OptimizationStatus", "Vtype", "Params", "SOSType", "Literal"):
        assert hasattr(cm, name), name
    assert cm.IntegralT is int and cm.IntegralTypes == (int,) and cm.NumberTypes == (int, float)
    assert cm.Real.__args__ == (float, int) and cm.NumberT.__args__ == (int, float)
    assert cm.BoolVarT is cm.IVar
    assert cm.LiteralT.__args__[1:] == (int, bool) and cm.LiteralT.__args__[0].__forward_arg__ == "IVar"
    assert cm.VariableT.__args__[1:] == (int,) and cm.VariableT.__args__[0].__forward_arg__ == "IVar"
    assert cm.ArcT.__args__ == (int, int, cm.LiteralT)


# Parameters of every operation in order, with their defaults (the constructor and the two operations
# that take any number of index arguments are listed from their call behaviour below).
I, EQ, MIN = Vtype.INTEGER, CmpType.EQUAL, ObjType.MINIMIZE
SIGNATURES = {
    "Sum": "expr_array", "setHint": "start", "setTimeLimit": "time_limit_seconds", "wall_time": "",
    "iterations": "", "nodes": "", "addVar": "lb=0 ub=None vtype=I name='' scale_factor=None",
    "_calc_lb_ub_scale": "lb ub scale_factor vtype", "getVars": "", "getConstrs": "",
    "addConstr": "lin_expr name=''", "addConstrs": "lin_exprs name=''", "setObjective": "expr",
    "setObjectiveN": "expr index priority=0 weight=1 name=''", "addGenConstrAnd": "resvar varList name=''",
    "addGenConstrOr": "resvar varList name=''", "addGenConstrXOr": "resvar varList name=''",
    "addGenConstrPWL": "var_x var_y x_range y_range cmp_type=EQ M=None name=''",
    "addGenConstrIndicator": "binvar binval lhs sense rhs M=None name=''",
    "addIndicator": "binvar binval constr name=''", "addGenConstrAbs": "resvar var_abs M=None name=''",
    "addGenConstrMultiply": "z l name=''", "addRange": "expr min_value max_value name=''",
    "addConstrOr": "constrs ok_num=1 cmp_type=EQ M=None name=''", "numVars": "vtype=None",
    "addGenConstrMax": "target_expr cmp_type max_array name='' M=None",
    "addGenConstrMin": "target_expr cmp_type min_array name='' M=None",
    "numConstraints": "", "write": "filename obfuscated=False", "read": "path", "optimize": "obj_type=MIN",
    "calc_lbub_and_expr": "constr", "clear": "", "close": "", "valueExpression": "expression",
    "newIntervalVar": "start size end=None is_present=None name=''", "addNoOverlap": "interval_vars M=None name=''",
    "setNumThreads": "num_theads", "addSOS": "type vars wts=None name=None", "getVarType": "var",
    "addCpGenConstrMin": "target varList name=''", "addCpGenConstrMax": "target varList name=''",
    "addCpGenConstrMultiplication": "target expressions name=''",
    "addCpGenConstrDivision": "target num denom name=''", "addCpGenConstrModulo": "target num denom name=''",
    "addCpElement": "index variables target name=''", "addCpCircuit": "arcs name=''",
    "addCpMultiCircuit": "arcs name=''", "addCpAllowedAssignments": "variables tuples_list name=''",
    "addCpForbiddenAssignments": "variables tuples_list name=''",
    "addCpInverse": "variables inverse_variables name=''", "addCpMapDomain": "var bool_var_array offset=0 name=''",
    "addCpImplication": "a b name=''", "addCpBoolTrueOr": "literals name=''", "addCpBoolTrueAnd": "literals name=''",
    "addCpAtLeastOneIsTrue": "literals name=''", "addCpAtMostOneIsTrue": "literals name=''",
    "addCpExactlyNumIsTrue": "literals num=1 name=''", "addCpGenConstrAllDifferent": "expressions name=''",
    "addCpGenConstrCumulative": "intervals demands capacity name=''",
    "addCpGenConstrAutomaton": "transition_expressions starting_state final_states transition_triples name=''",
    "addCpGenConstrFlowBalance": "times level_changes min_level max_level activity_vars=None name=''",
    "addCpBoolTrueXor": "literals name=''", "addCpConstr": "lin_expr name=''",
    "addCpExactlyOneIsTrue": "literals name=''", "addCpNoOverlap": "interval_vars name=''",
    "addCpNoOverlap2D": "x_interval_vars y_interval_vars name=''", "addVarFromDomain": "domain name=''",
    "addCpExprInDomain": "expr domain name=''", "addCpBoolAssumptions": "boolvars", "debugHint": "enable=True",
    "showCpAssumptionResult": "", "setCpSolutionCallback": "callback",
}


@pytest.mark.parametrize("op", sorted(SIGNATURES))
def test_operation_signatures(op):
    check_signature(vars(CpModel)[op], SIGNATURES[op], globals())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.addVar(1, 2, Vtype.INTEGER, "x", None, 7), "takes 6 positional arguments but 7 were given"),
        (lambda m: m.addVar(lb=1, low=2), "unexpected keyword argument 'low'"),
        (lambda m: m.addVar(1, lb=2), "multiple values for argument 'lb'"),
        (lambda m: m.addConstr(name="c"), "missing required argument: 'lin_expr'"),
        (lambda m: CpModel.addConstr(), "needs an argument"),
        (lambda m: m.setNumThreads(num_threads=2), "unexpected keyword argument 'num_threads'"),
    ],
)
def test_wrong_calls_are_type_errors_before_the_backend(model, call, message):
    with pytest.raises(TypeError, match=message):
        call(model)
    assert backend(model).calls == []


def test_operations_take_keywords_built_at_run_time_and_calls_through_the_class(model):
    key = "".join(["na", "me"])  # not an interned string
    assert model.addConstr(**{"lin_expr": "c", key: "k"}) is RESULT
    assert CpModel.addConstr(model, "d") is RESULT
    assert CpModel.Params.fget(model) is backend(model).Params
    assert backend(model).shapes() == [("addConstr", ("c",), {"name": "k"}), ("addConstr", ("d",), {"name": ""})]
    bound = model.addConstr
    assert bound.__self__ is model and bound.__func__ is vars(CpModel)["addConstr"]
    assert CpModel.addConstr.__name__ == "addConstr" and CpModel.addConstr.__qualname__ == "CpModel.addConstr"


def test_importing_the_facade_loads_no_backend_or_engine():
    code = (
        "import sys, zarn, zarn.cpmodel\n"
        "bad = [m for m in sys.modules if m.split('.')[0] in ('ortools', 'docplex', 'cplex')"
        " or m in ('zarn.cpsolver', 'zarn.cplexcpsolver')]\n"
        "print(bad)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_facade_imports_without_engines_and_only_construction_needs_them():
    code = (
        "import importlib.abc, sys\n"
        "class Block(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] in ('ortools', 'docplex', 'cplex'):\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "from zarn.cpmodel import CpModel\n"
        "for sid in ('CP', 'CPLEX_CP'):\n"
        "    try:\n"
        "        CpModel(sid)\n"
        "    except ImportError as e:\n"
        "        print(sid, type(e.__cause__).__name__, e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert lines[0] == "CP ModuleNotFoundError Ortools not detected, please install ortools and rerun the program."
    assert lines[1].startswith("CPLEX_CP ModuleNotFoundError ")


# ---------------------------------------------------------------------------------------------
# construction and backend selection


@pytest.mark.parametrize(
    "args, kwargs, cls_name, init_kwargs, enable",
    [
        ((), {}, "CpModelSolver", {"name": "", "enable_scale": False, "global_scale_factor": None}, False),
        (("CP", "m", True), {}, "CpModelSolver", {"name": "m", "enable_scale": True, "global_scale_factor": None},
         True),
        ((), {"enable_scale": 1}, "CpModelSolver", {"name": "", "enable_scale": 1, "global_scale_factor": None}, 1),
        (("CPLEX_CP",), {"name": "c", "enable_scale": True}, "CplexCpSolver", {"name": "c"}, True),
    ],
)
def test_backend_selection(backends, args, kwargs, cls_name, init_kwargs, enable):
    m = CpModel(*args, **kwargs)
    b = backend(m)
    assert type(b) is backends[cls_name] and b.init_kwargs == init_kwargs
    assert list(vars(m)) == ["_params", "solver_id", "_name", "_allkpis", "_multi_object_expr", "_flag_objective_n",
                             "_enable_scale", "_global_scale_factor", "_model"]
    assert m.solver_id == (args[0] if args else "CP")
    assert m._enable_scale is enable and m._global_scale_factor is None
    # the facade's own name is the contract's default; the model's name is the backend's
    assert m.name == "" and m._multi_object_expr == [] and m._flag_objective_n is None and m._allkpis == {}
    assert isinstance(m._params, Params) and m._params is not b.Params


@pytest.mark.parametrize("solver_id", ["cp", "SAT", "CPLEX", "", None, 1, b"CP"])
def test_unknown_solver_id_is_refused_at_construction(backends, solver_id):
    with pytest.raises(ValueError) as info:
        CpModel(solver_id)
    text = str(info.value)
    assert repr(solver_id) in text and '"CP"' in text and '"CPLEX_CP"' in text


class _FailingImport(importlib.abc.MetaPathFinder):
    """Makes the import of one module fail with a given error."""

    def __init__(self, module, error):
        self.module, self.error = module, error

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.module:
            raise self.error
        return None


def fail_import(monkeypatch, module, error):
    monkeypatch.delitem(sys.modules, module, raising=False)
    monkeypatch.setattr(sys, "meta_path", [_FailingImport(module, error)] + sys.meta_path)


@pytest.mark.parametrize(
    "solver_id, module, error, text",
    [
        ("CPLEX_CP", "zarn.cplexcpsolver", ModuleNotFoundError("No module named 'docplex'", name="docplex"),
         "Docplex not detected, please install docplex and rerun the program."),
        ("CPLEX_CP", "zarn.cplexcpsolver", ImportError("cannot import name 'CpoModel'"),
         "Docplex not detected, please install docplex and rerun the program."),
        ("CPLEX_CP", "zarn.cplexcpsolver", ModuleNotFoundError("No module named 'cplex'", name="cplex"),
         "Cplex not detected, please install cplex and rerun the program."),
        ("CP", "zarn.cpsolver", ModuleNotFoundError("No module named 'ortools.sat'", name="ortools.sat"),
         "Ortools not detected, please install ortools and rerun the program."),
        ("CP", "zarn.cpsolver", ModuleNotFoundError("No module named 'zarn.variable'", name="zarn.variable"),
         "zarn.variable not detected, please reinstall zarn and rerun the program."),
    ],
)
def test_missing_engine_library_is_named_and_chained(monkeypatch, solver_id, module, error, text):
    fail_import(monkeypatch, module, error)
    with pytest.raises(ImportError) as info:
        CpModel(solver_id)
    assert str(info.value) == text and info.value.__cause__ is error


def test_backend_module_without_the_class_is_an_import_error(monkeypatch):
    monkeypatch.setitem(sys.modules, "zarn.cpsolver", types.ModuleType("zarn.cpsolver"))
    with pytest.raises(ImportError, match="Ortools not detected") as info:
        CpModel()
    assert "CpModelSolver" in str(info.value.__cause__)


@pytest.mark.parametrize("solver_id, module", [("CP", "zarn.cpsolver"), ("CPLEX_CP", "zarn.cplexcpsolver")])
def test_other_import_and_construction_errors_pass_unchanged(backends, monkeypatch, solver_id, module):
    boom = RuntimeError("inside the backend module")
    fail_import(monkeypatch, module, boom)
    with pytest.raises(RuntimeError) as info:
        CpModel(solver_id)
    assert info.value is boom

    def refuse(self, **kwargs):
        raise KeyError("from the constructor")

    install(monkeypatch, module, BACKENDS[module], __init__=refuse)
    with pytest.raises(KeyError, match="from the constructor"):
        CpModel(solver_id)


def test_params_is_the_backends_record(model):
    p = model.Params
    assert p is model.Params is backend(model).Params and p is not model._params
    p.TimeLimit = 5
    assert backend(model).Params.TimeLimit == 5 and model._params.TimeLimit is None


def test_models_share_no_state(backends):
    a, b = CpModel(), CpModel()
    a.setObjective("e")
    a.addKpi("k", "kpi")
    assert backend(a) is not backend(b) and a.Params is not b.Params
    assert b._multi_object_expr == [] and b._flag_objective_n is None and b.numOfKpis == 0


# ---------------------------------------------------------------------------------------------
# forwarding

FORWARDING = [
    # (call, expected (op, args, kwargs), facade returns the backend's result)
    (lambda m: m.Sum([1, 2]), ("Sum", ([1, 2],), {}), True),
    (lambda m: m.setHint([("x", 1)]), ("setHint", ([("x", 1)],), {}), False),
    (lambda m: m.setTimeLimit(7), ("setTimeLimit", (7,), {}), False),
    (lambda m: m.wall_time(), ("wall_time", (), {}), True),
    (lambda m: m.iterations(), ("iterations", (), {}), True),
    (lambda m: m.nodes(), ("nodes", (), {}), True),
    (lambda m: m.getVars(), ("getVars", (), {}), True),
    (lambda m: m.getConstrs(), ("getConstrs", (), {}), True),
    (lambda m: m.addConstr("c"), ("addConstr", ("c",), {"name": ""}), True),
    (lambda m: m.addConstrs(["c"], "r"), ("addConstrs", (["c"],), {"name": "r"}), True),
    (lambda m: m.addGenConstrAnd("r", ["a"]), ("addGenConstrAnd", ("r", ["a"]), {"name": ""}), False),
    (lambda m: m.addGenConstrOr("r", ["a"], "n"), ("addGenConstrOr", ("r", ["a"]), {"name": "n"}), False),
    (lambda m: m.addGenConstrXOr("r", ["a", "b"]), ("addGenConstrXOr", ("r", ["a", "b"]), {"name": ""}), False),
    (lambda m: m.addGenConstrPWL("x", "y", [0, 1], [2]),
     ("addGenConstrPWL", ("x", "y", [0, 1], [2]), {"cmp_type": CmpType.EQUAL, "M": None, "name": ""}), False),
    (lambda m: m.addGenConstrPWL("x", "y", [0, 1], [2], CmpType.LESS_EQUAL, 0, "p"),
     ("addGenConstrPWL", ("x", "y", [0, 1], [2]), {"cmp_type": CmpType.LESS_EQUAL, "M": 0, "name": "p"}), False),
    (lambda m: m.addGenConstrIndicator("b", True, "l", CmpType.EQUAL, 3),
     ("addGenConstrIndicator", ("b", True, "l", CmpType.EQUAL, 3), {"M": None, "name": ""}), False),
    (lambda m: m.addGenConstrIndicator("b", 0, "l", CmpType.EQUAL, 3, 0, "i"),
     ("addGenConstrIndicator", ("b", 0, "l", CmpType.EQUAL, 3), {"M": 0, "name": "i"}), False),
    (lambda m: m.addIndicator("b", 1, "c"), ("addIndicator", ("b", 1, "c"), {"name": ""}), False),
    (lambda m: m.addGenConstrAbs("r", "v"), ("addGenConstrAbs", ("r", "v"), {"M": None, "name": ""}), False),
    (lambda m: m.addGenConstrMultiply("z", ("x", "y")), ("addGenConstrMultiply", ("z", ("x", "y")), {"name": ""}),
     False),
    (lambda m: m.addRange("e", 1, 2, "r"), ("addRange", ("e", 1, 2), {"name": "r"}), False),
    (lambda m: m.addConstrOr(["c"]),
     ("addConstrOr", (["c"],), {"ok_num": 1, "cmp_type": CmpType.EQUAL, "M": None, "name": ""}), False),
    (lambda m: m.addConstrOr(["c"], 2, CmpType.GREATER_EQUAL, 9, "o"),
     ("addConstrOr", (["c"],), {"ok_num": 2, "cmp_type": CmpType.GREATER_EQUAL, "M": 9, "name": "o"}), False),
    (lambda m: m.numVars(), ("numVars", (None,), {}), True),
    (lambda m: m.numVars(Vtype.BINARY), ("numVars", (Vtype.BINARY,), {}), True),
    (lambda m: m.numConstraints(), ("numConstraints", (), {}), True),
    (lambda m: m.write("f.txt"), ("write", ("f.txt",), {"obfuscated": False}), False),
    (lambda m: m.read("f.txt"), ("read", ("f.txt",), {}), False),
    (lambda m: m.optimize(), ("optimize", (), {"obj_type": ObjType.MINIMIZE}), True),
    (lambda m: m.optimize(ObjType.MAXIMIZE), ("optimize", (), {"obj_type": ObjType.MAXIMIZE}), True),
    (lambda m: m.calc_lbub_and_expr("c"), ("calc_lbub_and_expr", ("c",), {}), True),
    (lambda m: m.close(), ("close", (), {}), False),
    (lambda m: m.valueExpression("e"), ("valueExpression", ("e",), {}), True),
    (lambda m: m.newIntervalVar("s", 3),
     ("newIntervalVar", ("s", 3, None), {"is_present": None, "name": ""}), True),
    (lambda m: m.newIntervalVar("s", 3, "e", "p", "iv"),
     ("newIntervalVar", ("s", 3, "e"), {"is_present": "p", "name": "iv"}), True),
    (lambda m: m.addNoOverlap(["i"]), ("addNoOverlap", (["i"], None), {"name": ""}), False),
    (lambda m: m.setNumThreads(num_theads=4), ("setNumThreads", (4,), {}), False),
    (lambda m: m.addSOS(SOSType.SOS1, ["a"]), ("addSOS", (SOSType.SOS1, ["a"], None, None), {}), False),
    (lambda m: m.getVarType("v"), ("getVarType", ("v",), {}), True),
    (lambda m: m.addCpGenConstrMin("t", ["a"]), ("addCpGenConstrMin", ("t", ["a"], ""), {}), True),
    (lambda m: m.addCpGenConstrMax("t", ["a"], "n"), ("addCpGenConstrMax", ("t", ["a"], "n"), {}), True),
    (lambda m: m.addCpGenConstrMultiplication("t", ["a"]), ("addCpGenConstrMultiplication", ("t", ["a"], ""), {}),
     True),
    (lambda m: m.addCpGenConstrDivision("t", "a", "b"), ("addCpGenConstrDivision", ("t", "a", "b", ""), {}), True),
    (lambda m: m.addCpGenConstrModulo("t", "a", "b"), ("addCpGenConstrModulo", ("t", "a", "b", ""), {}), True),
    (lambda m: m.addCpElement("i", ["a"], "t"), ("addCpElement", ("i", ["a"], "t", ""), {}), True),
    (lambda m: m.addCpCircuit([(0, 1, "l")]), ("addCpCircuit", ([(0, 1, "l")], ""), {}), True),
    (lambda m: m.addCpMultiCircuit([]), ("addCpMultiCircuit", ([], ""), {}), True),
    (lambda m: m.addCpForbiddenAssignments(["a", "b", "c"], [[1, 2]]),
     ("addCpForbiddenAssignments", (["a", "b", "c"], [[1, 2]], ""), {}), True),
    (lambda m: m.addCpInverse(["a"], ["b"]), ("addCpInverse", (["a"], ["b"], ""), {}), True),
    (lambda m: m.addCpMapDomain("v", ["b"]), ("addCpMapDomain", ("v", ["b"], 0, ""), {}), False),
    (lambda m: m.addCpImplication("a", "b"), ("addCpImplication", ("a", "b", ""), {}), True),
    (lambda m: m.addCpBoolTrueOr(["a"]), ("addCpBoolTrueOr", (["a"], ""), {}), True),
    (lambda m: m.addCpBoolTrueAnd(["a"]), ("addCpBoolTrueAnd", (["a"], ""), {}), True),
    (lambda m: m.addCpAtLeastOneIsTrue(["a"]), ("addCpAtLeastOneIsTrue", (["a"], ""), {}), True),
    (lambda m: m.addCpAtMostOneIsTrue(["a"]), ("addCpAtMostOneIsTrue", (["a"], ""), {}), True),
    (lambda m: m.addCpExactlyNumIsTrue(["a"]), ("addCpExactlyNumIsTrue", (["a"], 1, ""), {}), True),
    (lambda m: m.addCpGenConstrAllDifferent(["a"]), ("addCpGenConstrAllDifferent", (["a"], ""), {}), True),
    (lambda m: m.addCpGenConstrCumulative(["i"], [1], 2), ("addCpGenConstrCumulative", (["i"], [1], 2, ""), {}),
     True),
    (lambda m: m.addCpGenConstrAutomaton(["x"], 0, [1], [(0, 1, 1)]),
     ("addCpGenConstrAutomaton", (["x"], 0, [1], [(0, 1, 1)], ""), {}), True),
    (lambda m: m.addCpGenConstrFlowBalance(["t"], [1], 0, 5),
     ("addCpGenConstrFlowBalance", (["t"], [1], 0, 5, None, ""), {}), True),
    (lambda m: m.addCpBoolTrueXor(["a"], "x"), ("addCpBoolTrueXor", (["a"], "x"), {}), True),
    (lambda m: m.addCpConstr("c"), ("addCpConstr", ("c", ""), {}), True),
    (lambda m: m.addCpExactlyOneIsTrue(["a"]), ("addCpExactlyOneIsTrue", (["a"], ""), {}), True),
    (lambda m: m.addCpNoOverlap(["i"]), ("addCpNoOverlap", (["i"], ""), {}), True),
    (lambda m: m.addCpNoOverlap2D(["i"], ["j"]), ("addCpNoOverlap2D", (["i"], ["j"], ""), {}), True),
    (lambda m: m.addVarFromDomain("d"), ("addVarFromDomain", ("d",), {"name": ""}), True),
    (lambda m: m.addVarsFromDomain(2, ["a"], domain="d"), ("addVarsFromDomain", (2, ["a"]), {"domain": "d", "name": ""}),
     True),
    (lambda m: m.addCpExprInDomain("e", "d"), ("addCpExprInDomain", ("e", "d", ""), {}), True),
    (lambda m: m.addCpBoolAssumptions(["b"]), ("addCpBoolAssumptions", (["b"],), {}), False),
    (lambda m: m.debugHint(), ("debugHint", (True,), {}), False),
    (lambda m: m.showCpAssumptionResult(), ("showCpAssumptionResult", (), {}), False),
    (lambda m: m.setCpSolutionCallback("cb"), ("setCpSolutionCallback", ("cb",), {}), False),
]


@pytest.mark.parametrize("call, expected, returns", FORWARDING, ids=[f"{e[0]}-{i}" for i, (_, e, _) in enumerate(FORWARDING)])
def test_forwarding_table(model, call, expected, returns):
    result = call(model)
    b = backend(model)
    assert b.shapes() == [expected]
    assert result is (RESULT if returns else None)
    # one call straight from C++: the recorder's caller is this test, not a Python layer of the facade
    assert b.calls[0][3] == __file__


@pytest.mark.parametrize("solver_id", ["CP", "CPLEX_CP"])
def test_forwarding_reaches_each_backend(backends, solver_id):
    m = CpModel(solver_id)
    m.addCpGenConstrMin("t", ["a"], "n")
    assert backend(m).shapes() == [("addCpGenConstrMin", ("t", ["a"], "n"), {})]


def test_each_call_reads_the_backend_field_at_that_time(model):
    other = Recorder()
    model._model = other
    model.addConstr("c")
    model.addVar(0, 1)
    assert model.Params is other.Params
    assert [op for op, _, _ in other.shapes()] == ["addConstr", "addVar"]


def test_obj_val_and_params_are_read_as_attributes(model):
    assert model.ObjVal == 12.5
    backend(model).ObjVal = 3
    assert model.ObjVal == 3
    with pytest.raises(AttributeError):
        model.ObjVal = 1


def test_thread_count_keyword_keeps_its_spelling(model):
    with pytest.raises(TypeError):
        model.setNumThreads(num_threads=2)
    assert backend(model).calls == []


@pytest.mark.parametrize("exc", [NotImplementedError(), RuntimeError("not implemented"), AssertionError("a")])
def test_backend_errors_pass_unchanged(backends, monkeypatch, exc):
    def refuse(self, *args, **kwargs):
        raise exc

    install(monkeypatch, "zarn.cplexcpsolver", "CplexCpSolver", addCpCircuit=refuse, read=refuse)
    m = CpModel("CPLEX_CP")
    for call in (lambda: m.addCpCircuit([]), lambda: m.read("p")):
        with pytest.raises(type(exc)) as info:
            call()
        assert info.value is exc


def test_omitted_big_m_reaches_the_backend_as_none(model):
    model.addGenConstrPWL("x", "y", [0], [1])
    model.addGenConstrIndicator("b", 1, "l", CmpType.EQUAL, 0)
    model.addGenConstrAbs("r", "v")
    model.addConstrOr([])
    model.addNoOverlap([])
    calls = backend(model).shapes()
    ms = [kw.get("M", args[-1] if op == "addNoOverlap" else None) for op, args, kw in calls]
    assert ms == [None] * 5


@pytest.mark.parametrize("value", [3, 2.5, True, False, 0, -7.25, np.float64(1.5), 10**30])
def test_value_expression_of_a_plain_number_skips_the_backend(model, value):
    assert model.valueExpression(value) is value
    assert model.X(value) is value
    assert backend(model).calls == []


@pytest.mark.parametrize("bad", ["MIN", "MAX", None, 1, Vtype.BINARY, CmpType.EQUAL, OptimizationStatus.OPTIMAL])
def test_optimize_refuses_a_sense_that_is_not_an_objtype_member(model, bad):
    with pytest.raises(ValueError, match="ObjType"):
        model.optimize(bad)
    assert backend(model).calls == []


def test_sum_materialises_a_generator_only(model):
    items = ["a", "b", "c"]
    model.Sum(x for x in items)
    model.Sum(items)
    model.sum(iter(items))
    (op1, (first,), _), (op2, (second,), _), (op3, (third,), _) = backend(model).shapes()
    assert type(first) is list and first == items
    assert second is items
    assert type(third) is not list  # an iterator that is no generator goes on as it is


# ---------------------------------------------------------------------------------------------
# variables


def added(m):
    return [kw for op, _, kw in backend(m).shapes() if op == "addVar"]


@pytest.mark.parametrize(
    "enable, kwargs, expected",
    [
        (False, {}, dict(lb=0, ub=INF, vtype=Vtype.INTEGER, name="", scale_factor=None)),
        (False, dict(lb=0.5, ub=2.5, vtype=Vtype.CONTINUOUS, name="x"),
         dict(lb=1, ub=2, vtype=Vtype.INTEGER, name="x", scale_factor=None)),
        (False, dict(lb=-3, ub=7, vtype=Vtype.BINARY), dict(lb=0, ub=1, vtype=Vtype.BINARY, name="", scale_factor=None)),
        (False, dict(lb=0, ub=float("inf")), dict(lb=0, ub=INF, vtype=Vtype.INTEGER, name="", scale_factor=None)),
        (False, dict(scale_factor=0), dict(lb=0, ub=INF, vtype=Vtype.INTEGER, name="", scale_factor=0)),
        (False, dict(lb=0, ub=50, scale_factor=[10]), dict(lb=0, ub=50, vtype=Vtype.INTEGER, name="", scale_factor=10)),
        (False, dict(lb=0, ub=50, scale_factor=(10, 99)),
         dict(lb=0, ub=50, vtype=Vtype.INTEGER, name="", scale_factor=10)),
        (True, dict(lb=0.07, ub=0.29, scale_factor=100), dict(lb=7, ub=29, vtype=Vtype.INTEGER, name="", scale_factor=100)),
        (True, dict(lb=0, ub=1.15, scale_factor=100), dict(lb=0, ub=115, vtype=Vtype.INTEGER, name="", scale_factor=100)),
        (True, dict(lb=0.5, ub=2.5, scale_factor=3), dict(lb=2, ub=7, vtype=Vtype.INTEGER, name="", scale_factor=3)),
        (True, dict(lb=0.5, ub=2.5, scale_factor=1), dict(lb=1, ub=2, vtype=Vtype.INTEGER, name="", scale_factor=1)),
        (True, dict(lb=-0.29, ub=-0.07, scale_factor=100),
         dict(lb=-29, ub=-7, vtype=Vtype.INTEGER, name="", scale_factor=100)),
        (True, dict(lb=1, scale_factor=10), dict(lb=10, ub=INF, vtype=Vtype.INTEGER, name="", scale_factor=10)),
        (True, dict(lb=1, ub=INF, scale_factor=10), dict(lb=10, ub=10 * INF, vtype=Vtype.INTEGER, name="", scale_factor=10)),
        (True, dict(lb=-5, ub=0, scale_factor=10), dict(lb=-50, ub=0, vtype=Vtype.INTEGER, name="", scale_factor=10)),
        (True, dict(lb=None, ub=2, scale_factor=10), dict(lb=0, ub=20, vtype=Vtype.INTEGER, name="", scale_factor=10)),
        (True, dict(lb=0.1, ub=0.7, vtype=Vtype.CONTINUOUS, scale_factor=10.0),
         dict(lb=1, ub=7, vtype=Vtype.INTEGER, name="", scale_factor=10.0)),
        (True, dict(lb=Fraction(1, 3), ub=Fraction(2, 3), scale_factor=3),
         dict(lb=1, ub=2, vtype=Vtype.INTEGER, name="", scale_factor=3)),
        (True, dict(lb=1e-7, ub=3e-7, scale_factor=10**7),
         dict(lb=1, ub=3, vtype=Vtype.INTEGER, name="", scale_factor=10**7)),
    ],
)
def test_addvar_bounds_and_scaling(backends, enable, kwargs, expected):
    m = CpModel("CP", "", enable)
    var = m.addVar(**kwargs)
    assert added(m) == [expected]
    assert all(type(expected[k]) is type(v) for k, v in vars(var).items()), "bounds reach the backend as ints"


@pytest.mark.parametrize(
    "enable, kwargs, message",
    [
        (False, dict(scale_factor=2), "请先设置允许缩放"),
        (False, dict(scale_factor=0.5), "请先设置允许缩放"),
        (True, dict(scale_factor=0.5), "缩放比例应大于等于1"),
        (True, dict(vtype=Vtype.BINARY, scale_factor=2), "禁止设置0-1变量的缩放比例"),
        (True, dict(vtype=Vtype.BINARY, scale_factor=0.5), "缩放比例应大于等于1"),
        (True, dict(lb=0.5, ub=0.6, scale_factor=1), "变量lb > ub"),
        (False, dict(lb=3, ub=2), "变量lb > ub"),
    ],
)
def test_addvar_refusals_create_nothing(backends, enable, kwargs, message):
    m = CpModel("CP", "", enable)
    with pytest.raises(Exception) as info:
        m.addVar(**kwargs)
    assert type(info.value) is Exception and str(info.value) == message
    with pytest.raises(Exception) as info:
        m.addVars(2, **kwargs)
    assert str(info.value) == message
    assert backend(m).calls == []


def _reference_round(product, up):
    snapped = Fraction(product).limit_denominator()
    return ceil(snapped) if up else floor(snapped)


def test_scaled_bounds_match_the_exact_rational_rule(scaled):
    # products of every magnitude and sign, near and far from integers and from fractions
    rng = random.Random(7)
    cases = []
    for _ in range(4000):
        sf = rng.choice([1, 2, 3, 7, 10, 100, 1000, 10**6, 1.5, 2.5, 12.75, 1e-3 + 1, 1e9])
        digits = rng.choice([1, 2, 3, 6, 9, 12])
        value = round(rng.uniform(-1e4, 1e4) / 10 ** rng.randint(0, 8), digits)
        cases.append((value, sf))
    cases += [(0.07, 100), (0.29, 100), (1.15, 100), (1 / 3, 3), (2 / 3, 3), (1e-12, 10**6), (-1e-9, 7),
              (1e15 + 0.5, 1), (2.0**52 + 0.5, 1), (123456.789, 1e6), (5e-324, 1), (-5e-324, 1)]
    for value, sf in cases:
        lb, ub, factor = scaled._calc_lb_ub_scale(value, value, sf, Vtype.INTEGER)
        assert factor is sf
        assert lb == _reference_round(value * sf, True), (value, sf)
        if value:
            assert ub == _reference_round(value * sf, False), (value, sf)
        else:
            assert ub == value  # a falsy upper bound is not scaled


@pytest.mark.parametrize("value", [float("nan"), float("inf")])
def test_non_finite_scaled_bound_is_a_clear_error(scaled, value):
    with pytest.raises((ValueError, OverflowError)):
        scaled.addVar(lb=value, ub=1, scale_factor=10)
    assert backend(scaled).calls == []


def test_global_scale_factor_applies_without_checks(model):
    model._global_scale_factor = 10
    model.addVar(lb=0.5, ub=2)
    model.addVar(lb=0, ub=1, vtype=Vtype.BINARY)
    model.addVars(1, lb=0.25, ub=1)
    assert added(model) == [
        dict(lb=5, ub=20, vtype=Vtype.INTEGER, name="", scale_factor=10),
        dict(lb=0, ub=1, vtype=Vtype.BINARY, name="", scale_factor=None),
        dict(lb=3, ub=10, vtype=Vtype.INTEGER, name="", scale_factor=10),
    ]


@pytest.mark.parametrize(
    "indices, name, keys, names",
    [
        ((3,), "x", [0, 1, 2], ["x_0", "x_1", "x_2"]),
        ((2, 3), "x", [(i, j) for i in range(2) for j in range(3)], [f"x_({i}, {j})" for i in range(2) for j in range(3)]),
        ((["a", "b"],), "y", ["a", "b"], ["y_a", "y_b"]),
        (("a", 2), "z", [("a", 0), ("a", 1)], ["z_('a', 0)", "z_('a', 1)"]),
        (((5, 6), 2), "w", [(5, 6, 0), (5, 6, 1)], ["w_(5, 6, 0)", "w_(5, 6, 1)"]),
        (((5, 6),), "w", [5, 6], ["w_5", "w_6"]),
        (([(1, 2), (3, 4)], 2), "", [(1, 2, 0), (1, 2, 1), (3, 4, 0), (3, 4, 1)], ["", "", "", ""]),
        ((0,), "x", [], []),
        (([],), "x", [], []),
        ((0, 3), "x", [], []),
        ((-2,), "x", [], []),
    ],
)
def test_addvars_keys_and_names(model, indices, name, keys, names):
    td = model.addVars(*indices, name=name)
    assert isinstance(td, zarn.tupledict)
    assert list(td.keys()) == keys
    assert [kw["name"] for kw in added(model)] == names
    assert [v.name for v in td.values()] == names


def test_addvars_index_types(model):
    assert list(model.addVars(True, name="b").keys()) == [0]  # a bool is an int
    for bad in (np.int64(2), 2.0, None, {1: 2}):
        with pytest.raises(ValueError, match="^error input$"):
            model.addVars(2, bad)
    assert len(added(model)) == 1


@pytest.mark.parametrize(
    "enable, kwargs, message",
    [
        (True, dict(lb=3, ub=2), "变量lb > ub"),
        (False, dict(scale_factor=2), "请先设置允许缩放"),
        (True, dict(vtype=Vtype.BINARY, scale_factor=2), "禁止设置0-1变量的缩放比例"),
    ],
)
def test_addvars_checks_bounds_and_factor_before_the_index_types(backends, enable, kwargs, message):
    m = CpModel("CP", "", enable)
    with pytest.raises(Exception) as info:
        m.addVars(2.5, **kwargs)
    assert type(info.value) is Exception and str(info.value) == message


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.5, 2.5, None, Vtype.INTEGER), (0.5, 2.5, None)),  # no factor: bounds untouched
        ((0.5, 2.5, 0, Vtype.INTEGER), (0.5, 2.5, 0)),  # a falsy factor comes back as given
        ((0.5, None, 10, Vtype.INTEGER), (5, None, 10)),
        ((0.5, 0, 10, Vtype.INTEGER), (5, 0, 10)),
        ((-0.25, 1.3, 4, Vtype.CONTINUOUS), (-1, 5, 4)),
    ],
)
def test_calc_lb_ub_scale_returns_the_triple(scaled, args, expected):
    got = scaled._calc_lb_ub_scale(*args)
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]
    assert backend(scaled).calls == []


def test_addvars_scales_once_and_hands_each_variable_the_factor(scaled):
    td = scaled.addVars(3, lb=0.07, ub=1.15, vtype=Vtype.CONTINUOUS, scale_factor=100)
    assert added(scaled) == [dict(lb=7, ub=115, vtype=Vtype.INTEGER, name="", scale_factor=100)] * 3
    assert len(td) == 3


def test_addvars_repeated_key_keeps_the_later_variable(model):
    td = model.addVars([1, 1], name="x")
    assert len(added(model)) == 2 and list(td.keys()) == [1]
    assert td[1] is not None and [kw["name"] for kw in added(model)] == ["x_1", "x_1"]


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, Exception, "addVars中多维参数缺失"),
        ((), {"scale_factor": 0.5}, Exception, "addVars中多维参数缺失"),
        ((2.5,), {}, ValueError, "error input"),
        ((2, None), {}, ValueError, "error input"),
    ],
)
def test_addvars_refusals_create_nothing(scaled, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        scaled.addVars(*args, **kwargs)
    assert str(info.value) == message
    assert backend(scaled).calls == []


def test_addvars_goes_through_the_models_own_addvar(backends):
    seen = []

    class Mine(CpModel):
        def addVar(self, *args, **kwargs):
            seen.append((args, kwargs))
            return super().addVar(*args, **kwargs)

    m = Mine("CP", "", True)
    m.addVars(2, lb=0.5, scale_factor=2, name="v")
    assert seen == [((1, INF, Vtype.INTEGER, "v_0"), {"scale_factor": (2, 2)}),
                    ((1, INF, Vtype.INTEGER, "v_1"), {"scale_factor": (2, 2)})]


def test_addvars_stops_at_a_backend_error(backends, monkeypatch):
    made = []

    def add_var(self, **kwargs):
        if len(made) == 2:
            raise RuntimeError("engine full")
        made.append(kwargs)
        return object()

    install(monkeypatch, "zarn.cpsolver", "CpModelSolver", addVar=add_var)
    with pytest.raises(RuntimeError, match="engine full"):
        CpModel().addVars(5)
    assert len(made) == 2


# ---------------------------------------------------------------------------------------------
# objectives and reset


def test_single_objective_twice_is_refused_and_the_backend_keeps_the_first(model):
    model.setObjective("e1")
    with pytest.raises(Exception, match="单一目标设置多次,请检查"):
        model.setObjective("e2")
    assert backend(model).shapes() == [("setObjective", ("e1",), {})]
    assert model._multi_object_expr == [("e1", 1, "单一目标")] and model._flag_objective_n is False


@pytest.mark.parametrize("first, second", [("single", "multi"), ("multi", "single")])
def test_single_and_multiple_objectives_do_not_mix(model, first, second):
    calls = {"single": lambda: model.setObjective("e"), "multi": lambda: model.setObjectiveN("e", 0)}
    calls[first]()
    with pytest.raises(Exception, match="单一目标和多目标不能同时设置"):
        calls[second]()
    assert len(backend(model).calls) == 1


def test_several_objectives_all_reach_the_backend(model):
    for w in (1, 2, 3):
        model.setObjectiveN(f"e{w}", w, weight=w, name=f"o{w}")
    model.setObjectiveN("e4", 4)
    assert backend(model).shapes() == [
        ("setObjectiveN", (f"e{w}", w), {"priority": 0, "weight": w, "name": f"o{w}"}) for w in (1, 2, 3)
    ] + [("setObjectiveN", ("e4", 4), {"priority": 0, "weight": 1, "name": ""})]
    assert model._multi_object_expr == [("e1", 1, "o1"), ("e2", 2, "o2"), ("e3", 3, "o3"), ("e4", 1, "")]


def test_clear_resets_the_facade_then_the_backend(model):
    model.setObjective("e")
    model.addKpi("k", "kpi")
    assert model.clear() is None
    assert model.numOfKpis == 0 and model._flag_objective_n is None and model._multi_object_expr == []
    model.setObjective("again")
    assert backend(model).shapes() == [("setObjective", ("e",), {}), ("clear", (), {}),
                                       ("setObjective", ("again",), {})]


def test_inherited_reports_evaluate_through_the_facade(model, capsys):
    model.setObjectiveN(2, 0, weight=3, name="plain")
    model.addKpi(4, "four")
    model.reportMultiObjValue()
    model.reportKpis()
    assert model.kpiValueByName("four") == 4
    out = capsys.readouterr().out
    assert "plain : 6" in out and "four = 4" in out


# ---------------------------------------------------------------------------------------------
# allowed assignments


def gen(rows):
    yield from rows


@pytest.mark.parametrize(
    "variables, tuples, received",
    [
        (["a", "b", "c"], [[1, 2, 3], [4, 5, 6]], [[1, 2, 3], [4, 5, 6]]),
        (["a", "b", "c"], [[1, 2, 3], [4, 5]], [[1, 2, 3], [4, 5]]),  # only the first tuple is measured
        ([], [[1, 2]], [[1, 2]]),
        (["a", "b"], [], []),
        (["a", "b"], gen([(1, 2), (3, 4)]), [(1, 2), (3, 4)]),
        (["a", "b"], iter([(1, 2), (3, 4)]), [(1, 2), (3, 4)]),
        (["a", "b"], gen([]), []),  # no first tuple: nothing to measure
        (["a", "b"], np.array([[1, 2], [3, 4]]), np.array([[1, 2], [3, 4]])),
        (np.array(["a", "b"]), {(1, 2)}, {(1, 2)}),
    ],
)
def test_allowed_assignments_reach_the_backend_whole(model, variables, tuples, received):
    assert model.addCpAllowedAssignments(variables, tuples, "t") is RESULT
    [(op, (got_vars, got_tuples, name), kw)] = backend(model).shapes()
    assert op == "addCpAllowedAssignments" and name == "t" and kw == {} and got_vars is variables
    if isinstance(tuples, (list, set, np.ndarray)):
        assert got_tuples is tuples  # a re-iterable container goes on untouched
    assert [list(t) for t in got_tuples] == [list(t) for t in received]


@pytest.mark.parametrize("tuples", [[[1, 2], [4, 5, 6]], gen([(1, 2, 3, 4)]), np.array([[1, 2]])])
def test_allowed_assignments_of_another_length_are_refused(model, tuples):
    with pytest.raises(AssertionError, match="^变量集合和赋值集合长度不一致$"):
        model.addCpAllowedAssignments(["a", "b", "c"], tuples)
    assert backend(model).calls == []


def test_domain_variables_forward_unchanged(model):
    d = CpDomain.fromValue([1, 3])
    assert model.addVarFromDomain(d, "x") is RESULT
    assert model.addVarsFromDomain(2, "k", domain=d, name="y") is RESULT
    assert backend(model).shapes() == [("addVarFromDomain", (d,), {"name": "x"}),
                                       ("addVarsFromDomain", (2, "k"), {"domain": d, "name": "y"})]
    with pytest.raises(TypeError):
        model.addVarsFromDomain(2)  # the domain is required


def test_addvars_honours_an_addvar_set_on_the_instance(model):
    seen = []
    model.addVar = lambda *args, **kwargs: seen.append((args, kwargs)) or len(seen)
    td = model.addVars(2, lb=1, ub=3)
    assert seen == [((1, 3, Vtype.INTEGER, ""), {"scale_factor": (None, None)})] * 2
    assert dict(td) == {0: 1, 1: 2} and added(model) == []
