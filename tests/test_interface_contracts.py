"""The contract classes: construction, abstractness, properties and inheritance."""
import importlib
import io
import contextlib

import pytest

import zarn.interface_ as I
from zarn.constants import CpDomain, Params, Vtype
from test_interface_support import RecordingModel

ABSTRACT_IMODEL = {
    "calc_lbub_and_expr", "Sum", "setHint", "setTimeLimit", "wall_time", "iterations", "nodes", "addVar",
    "addVars", "getVars", "getConstrs", "addConstr", "addConstrs", "setObjective", "setObjectiveN",
    "addGenConstrAnd", "addGenConstrOr", "addGenConstrXOr", "addGenConstrPWL", "addGenConstrIndicator",
    "addIndicator", "addGenConstrAbs", "addGenConstrMultiply", "addRange", "addConstrOr", "numVars",
    "numConstraints", "write", "read", "ObjVal", "optimize", "clear", "close", "valueExpression",
    "newIntervalVar", "addNoOverlap", "setNumThreads", "addSOS", "getVarType",
}
CP_OPERATIONS = [
    "addConstr", "addConstrs", "addCpElement", "addCpCircuit", "addCpMultiCircuit", "addCpAllowedAssignments",
    "addCpForbiddenAssignments", "addCpInverse", "addCpMapDomain", "addCpImplication", "addCpBoolTrueOr",
    "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue", "addCpExactlyNumIsTrue",
    "addCpGenConstrMax", "addCpGenConstrMin", "addCpGenConstrDivision", "addCpGenConstrModulo",
    "addCpGenConstrMultiplication", "addCpGenConstrAllDifferent", "addCpGenConstrCumulative",
    "addCpGenConstrAutomaton", "addCpGenConstrFlowBalance", "addCpBoolTrueXor", "addCpConstr",
    "addCpExactlyOneIsTrue", "addCpNoOverlap", "addCpNoOverlap2D", "addVarFromDomain", "addVarsFromDomain",
    "addCpExprInDomain", "addCpBoolAssumptions", "debugHint", "showCpAssumptionResult", "setCpSolutionCallback",
]


def complete_subclass(base, skip=()):
    """A subclass of `base` defining every abstract operation except those in `skip`."""
    ns = {}
    for n in base.__abstractmethods__:
        if n in skip:
            continue
        ns[n] = property(lambda self: 1.5) if n == "ObjVal" else (lambda self, *a, **k: ("own", a, k))
    return type("Complete" + base.__name__, (base,), ns)


def test_module_binds_imports_and_alias():
    for n in ["ABCMeta", "abstractmethod", "UserList", "Any", "Iterable", "List", "Literal", "Optional",
              "Sequence", "Union", "Generator", "Tuple", "overload", "name_str", "INFINITY", "check_bool_var",
              "get_combinations", "is_list_or_tuple", "CpDomain", "SOSType", "Vtype", "ObjType", "CmpType",
              "OptimizationStatus", "Params", "Real", "_name_str"]:
        assert hasattr(I, n), n
    assert set(I.Real.__args__) == {float, int}
    assert I.INFINITY == 10**12
    T = importlib.import_module("zarn.tupledict")  # the package's attribute of that name is the class
    assert I.ITupledict is T.ITupledict and I.tupledict is T.tupledict


def test_abstract_sets():
    assert set(I.IModel.__abstractmethods__) == ABSTRACT_IMODEL
    assert set(I.ICpModel.__abstractmethods__) == ABSTRACT_IMODEL | set(CP_OPERATIONS)
    assert I.ICpModel.__mro__[1] is I.IModel
    assert type(I.IModel).__name__ == "ABCMeta" and type(I.ICpModel) is type(I.IModel)


@pytest.mark.parametrize("base, args", [(I.IModel, ("SCIP", "m")), (I.ICpModel, ("CP",))])
def test_contracts_cannot_be_instantiated(base, args):
    with pytest.raises(TypeError):
        base(*args)


@pytest.mark.parametrize("base", [I.IModel, I.ICpModel])
def test_missing_objval_keeps_class_abstract(base):
    with pytest.raises(TypeError, match="ObjVal"):
        complete_subclass(base, skip={"ObjVal"})("CP", "m")
    m = complete_subclass(base)("CP", "m")
    assert m.ObjVal == 1.5


def test_model_state_after_construction():
    m = complete_subclass(I.IModel)("NOT_AN_ID", "m")
    assert m.solver_id == "NOT_AN_ID" and m.name == "m" and m.numOfKpis == 0
    assert isinstance(m.Params, Params)
    assert m.Params.EnableOutput is False
    assert [m.Params.TimeLimit, m.Params.MIPGap, m.Params.Precision, m.Params.CpoptimizerPath] == [None] * 4
    assert m._allkpis == {} and m._multi_object_expr == [] and m._flag_objective_n is None
    assert list(vars(m)) == ["_params", "solver_id", "_name", "_allkpis", "_multi_object_expr",
                             "_flag_objective_n"]
    assert m.Params is m.Params
    m.Params.TimeLimit = 7
    assert m.Params.TimeLimit == 7
    other = complete_subclass(I.IModel)("SCIP", "n")
    assert other.Params is not m.Params and other.Params.TimeLimit is None


def test_cp_model_constructor_defaults_name():
    m = complete_subclass(I.ICpModel)("CP")
    assert m.name == "" and m.solver_id == "CP" and isinstance(m.Params, Params)
    m2 = complete_subclass(I.ICpModel)(solver_id="CPLEX_CP", name="c")
    assert m2.name == "c"


@pytest.mark.parametrize("prop", ["Params", "INFINITY", "name", "WallTime", "numOfKpis", "ObjVal"])
def test_properties_are_read_only(prop):
    m = RecordingModel()
    with pytest.raises(AttributeError):
        setattr(m, prop, 1)


def test_infinity_wall_time_and_x_delegate():
    m = RecordingModel()
    assert m.INFINITY == 10**12 and type(m.INFINITY) is int
    assert m.WallTime == 12.5 and m.WallTime == 12.5
    assert m.calls.count(("wall_time",)) == 2
    v = m.addVar(0, 5, Vtype.INTEGER, "v")
    m.values[v] = 4
    assert m.X(v) == 4
    assert [c for c in m.calls if c[0] == "valueExpression"] == [("valueExpression", v)]
    assert m.sum([v, v]).value(m.values) == 8


UNDOCUMENTED_CP = {"addCpElement", "addCpCircuit", "addCpMultiCircuit", "addCpInverse", "addCpImplication",
                   "addCpBoolTrueOr", "addCpBoolTrueAnd", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue",
                   "addCpExactlyNumIsTrue", "addCpGenConstrMultiplication", "showCpAssumptionResult",
                   "setCpSolutionCallback"}


@pytest.mark.parametrize("name", CP_OPERATIONS)
def test_cp_operation_docstrings(name):
    # Only the documented operations carry a text.
    doc = getattr(I.ICpModel, name).__doc__
    assert bool(doc and doc.strip()) == (name not in UNDOCUMENTED_CP)


def test_base_bodies_of_empty_operations_return_none():
    m = RecordingModel()
    assert I.IModel.addIndicator(m, None, True, None, "n") is None
    assert m.rows == []
    cp = complete_subclass(I.ICpModel)("CP")
    for n in CP_OPERATIONS:
        fn = getattr(I.ICpModel, n)
        assert fn.__isabstractmethod__
    assert I.ICpModel.addCpCircuit(cp, [], "c") is None
    assert I.ICpModel.addCpExactlyNumIsTrue(cp, []) is None
    assert I.ICpModel.debugHint(cp) is None
    assert I.ICpModel.showCpAssumptionResult(cp) is None


def test_super_calls_reach_bodies_and_overrides_are_honoured():
    class Model(complete_subclass(I.IModel)):
        def Sum(self, expr_array):
            return ("mine", expr_array)

        def valueExpression(self, expression):
            return ("value", expression)

    m = Model("SCIP", "m")
    assert m.sum([1, 2]) == ("mine", [1, 2])
    assert m.X("e") == ("value", "e")
    base = Model.__mro__[1]
    assert super(base, m).setNumThreads(3) is None
    assert super(base, m).calc_lbub_and_expr(None) is None


def test_var_by_position_and_keyword_arguments():
    m = RecordingModel()
    with pytest.raises(TypeError):
        I.IModel.addVars(m, 2)  # lb, ub and vtype are keyword-only and required
    with pytest.raises(TypeError):
        I.IModel.setNumThreads(m, num_threads=2)
    assert I.IModel.setNumThreads(m, num_theads=2) is None
    with pytest.raises(TypeError):
        I.ICpModel.addVarsFromDomain(m, [1, 2], CpDomain.fromValue([1]))


def test_ivar_contract():
    v, w = I.IVar(), I.IVar()
    assert v.v_type is None and v._solver is None
    assert [v.X, v.VarName, v.LB, v.UB] == [None] * 4
    for op in [lambda: v + 1, lambda: 1 - v, lambda: v * 2, lambda: 2 * v, lambda: v - 1, lambda: v / 2,
               lambda: v >= 0, lambda: v <= 0, lambda: ~v, lambda: 1 + v, lambda: v + w]:
        with pytest.raises(TypeError):
            op()
    assert v.__add__(1) is NotImplemented and I.IVar.__le__(v, 0) is NotImplemented
    assert v != w and len({v: 1, w: 2}) == 2
    for prop in ["X", "VarName", "LB", "UB"]:
        with pytest.raises(AttributeError):
            setattr(v, prop, 1)
    assert I.IVar.X.__doc__ == "变量值"


def test_iconstraint_and_icpconstraint():
    c = I.IConstraint()
    assert c.Pi is None
    with pytest.raises(AttributeError):
        c.Pi = 1.0
    h, a, b = I.ICpConstraint(), I.IVar(), I.IVar()
    for args in [(a,), ([a, b],), (a, b)]:
        with pytest.raises(NotImplementedError):
            h.OnlyEnforceIf(*args)


def test_ituplelist():
    with pytest.raises(TypeError):
        I.ITuplelist([(1, 2)])

    class TL(I.ITuplelist):
        def select(self, *args):
            return [t for t in self if t[0] == args[0]]

    tl = TL([(1, 2), (3, 4)])
    assert list(tl) == [(1, 2), (3, 4)] and tl.select(3) == [(3, 4)]
    assert isinstance(tl[:1], TL)


def test_isinstance_for_classes_deriving_from_contracts():
    class EngineVar:
        def __add__(self, other):
            return "engine"

    class Var(EngineVar, I.IVar):
        pass

    class Handle(I.ICpConstraint):
        def OnlyEnforceIf(self, *b):
            return self

    v = Var()
    assert isinstance(v, I.IVar) and v + 1 == "engine"
    assert isinstance(Handle(), I.ICpConstraint) and Handle().OnlyEnforceIf(v) is not None
    m = RecordingModel()
    assert isinstance(m, I.IModel) and not isinstance(m, I.ICpModel)
    cp = complete_subclass(I.ICpModel)("CP")
    assert isinstance(cp, I.IModel) and isinstance(cp, I.ICpModel)
    assert issubclass(type(cp), I.IModel)
