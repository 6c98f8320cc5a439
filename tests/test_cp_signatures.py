"""The CP models, the CP-SAT backend, its solution callback and its variables show their signatures
(parameter names, kinds, defaults and declared types) to inspect.signature, as the classes declare them."""
import inspect
from typing import Any, Generator, Iterable, List, Literal, Optional, Sequence, Tuple, Union

import pytest

pytest.importorskip("ortools")

from zarn import INFINITY, CmpType, CpDomain, ObjType, OptimizationStatus, Params, SOSType, Vtype  # noqa: E402
from zarn.callback import ICpSolutionCallback  # noqa: E402
from zarn.cpmodel import ArcT, CpModel, IntegralT, LiteralT, VariableT  # noqa: E402
from zarn.cpsolver import CpModelSolver  # noqa: E402
from zarn.interface_ import ICpConstraint, IVar  # noqa: E402
from zarn.tupledict import ITupledict  # noqa: E402
from zarn.variable import CpVar, CpVarAffine  # noqa: E402

E = inspect.Parameter.empty
STAR, KW = inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.KEYWORD_ONLY
Real = Union[float, int]
C = ICpConstraint


def p(name, annotation=E, default=E, kind=inspect.Parameter.POSITIONAL_OR_KEYWORD):
    return (name, annotation, default, kind)


def star(name):
    return p(name, kind=STAR)


def kw(name, annotation=E, default=E):
    return p(name, annotation, default, KW)


def named(*names, annotation=E):
    return [p(n, annotation) for n in names]


VAR_SOLVER = [p("lb", int, 0), p("ub", int, INFINITY), p("vtype", Vtype, Vtype.BINARY), p("name", str, ""),
              p("scale_factor", Optional[float], None)]
MIN_MAX = [p("target", IVar), p("varList", List[Union[IVar, int, float]]), p("name", str)]

SOLVER = {
    "__init__": ([p("name", E, ""), p("enable_scale", bool, False), p("global_scale_factor", Optional[float], None)], E),
    "Sum": ([p("expr_array")], E),
    "setHint": ([p("start", List[Tuple[IVar, Real]])], E),
    "setTimeLimit": ([p("time_limit_seconds", int)], E),
    "wall_time": ([], Real), "iterations": ([], Real), "nodes": ([], Real), "ObjVal": ([], Real),
    "addVar": (VAR_SOLVER, IVar),
    "addVars": ([star("indices"), kw("lb", int, 0), kw("ub", int, INFINITY), kw("vtype", Vtype, Vtype.INTEGER),
                 kw("name", str, ""), kw("scale_factor", Optional[float], None)], E),
    "getVars": ([], List[IVar]), "getConstrs": ([], List),
    "addConstr": ([p("lin_expr"), p("name", str)], E),
    "addConstrs": ([p("lin_exprs"), p("name", str)], E),
    "setObjective": ([p("expr")], E),
    "setObjectiveN": ([p("expr"), p("index", int), p("priority", int, 0), p("weight", float, 1), p("name", str, "")], E),
    "addGenConstrAnd": ([p("resvar"), p("varList", List[IVar]), p("name", str)], E),
    "addGenConstrOr": ([p("resvar", IVar), p("varList", List[IVar]), p("name", str)], E),
    "addGenConstrXOr": ([p("resvar", IVar), p("varList", List[IVar]), p("name", str)], E),
    "addGenConstrPWL": ([p("var_x", IVar), p("var_y", IVar), p("x_range", List[float]), p("y_range", List),
                         p("cmp_type"), p("M"), p("name", str)], E),
    "calc_ava_m": ([p("expr")], E),
    "addGenConstrIndicator": ([p("binvar", IVar), p("binval", bool), p("lhs", IVar), p("sense", CmpType), p("rhs", int),
                               p("M"), p("name", str)], E),
    "addIndicator": ([p("binvar", IVar), p("binval", bool), p("constr"), p("name", str)], E),
    "addGenConstrAbs": ([p("resvar"), p("var_abs", Any), p("M", E, None), p("name", str, "")], E),
    "addGenConstrMultiply": ([p("z", IVar), p("l", Tuple[IVar, IVar]), p("name", str)], E),
    "addRange": ([p("expr"), p("min_value", Real), p("max_value", Real), p("name", str)], E),
    "calc_lbub_and_expr": ([p("constr")], E),
    "addConstrOr": ([p("constrs", List), p("ok_num", int, 1), p("cmp_type", CmpType, CmpType.EQUAL), p("M", E, None),
                     p("name", E, "")], E),
    "numVars": ([p("vtype", Optional[Vtype], None)], int),
    "numConstraints": ([], int),
    "write": ([p("filename", str), p("obfuscated", E, False)], E),
    "read": ([p("path", str)], E),
    "optimize": ([p("obj_type", ObjType, ObjType.MINIMIZE)], OptimizationStatus),
    "clear": ([], E), "close": ([], E),
    "addNoOverlap": ([p("interval_vars"), p("M"), p("name", str)], E),
    "newIntervalVar": ([p("start"), p("size"), p("end", E, None), p("is_present", E, None), p("name", str, "")], Any),
    "valueExpression": ([p("expression")], E),
    "setNumThreads": ([p("num_theads", int)], E),
    "addSOS": ([p("type", SOSType), p("vars", Sequence[IVar]), p("wts", E, None), p("name", E, None)], E),
    "getVarType": ([p("var", IVar)], Vtype),
    "addCpGenConstrMin": (MIN_MAX, C), "addCpGenConstrMax": (MIN_MAX, C),
    "addCpGenConstrDivision": (named("target", "num", "denom", "name"), C),
    "addCpGenConstrModulo": (named("target", "num", "denom", "name"), C),
    "addCpGenConstrMultiplication": ([p("target"), p("expressions"), p("name", str)], C),
    "addCpElement": (named("index", "variables", "target", "name"), C),
    "addCpCircuit": ([p("arcs"), p("name", str)], C),
    "addCpMultiCircuit": (named("arcs", "name"), C),
    "addCpAllowedAssignments": (named("variables", "tuples_list", "name"), C),
    "addCpForbiddenAssignments": (named("variables", "tuples_list", "name"), C),
    "addCpInverse": (named("variables", "inverse_variables", "name"), C),
    "addCpMapDomain": (named("var", "bool_var_array", "offset", "name"), E),
    "addCpImplication": (named("a", "b", "name"), C),
    "addCpBoolTrueOr": (named("literals", "name"), C), "addCpAtLeastOneIsTrue": (named("literals", "name"), C),
    "addCpAtMostOneIsTrue": (named("literals", "name"), C), "addCpBoolTrueAnd": (named("literals", "name"), C),
    "addCpBoolTrueXor": (named("literals", "name"), C), "addCpExactlyOneIsTrue": (named("literals", "name"), C),
    "addCpExactlyNumIsTrue": ([p("literals"), p("num", int, 1), p("name", E, "")], E),
    "addCpGenConstrAllDifferent": (named("expressions", "name"), C),
    "addCpGenConstrCumulative": (named("intervals", "demands", "capacity", "name"), C),
    "addCpGenConstrAutomaton": ([p("transition_expressions", Sequence), p("starting_state"), p("final_states", Sequence),
                                 p("transition_triples", Sequence[Tuple]), p("name")], C),
    "addCpGenConstrFlowBalance": ([p("times"), p("level_changes"), p("min_level", int), p("max_level", int),
                                   p("activity_vars"), p("name")], C),
    "addCpConstr": ([p("lin_expr"), p("name", str)], C),
    "addCpNoOverlap": (named("interval_vars", "name"), C),
    "addCpNoOverlap2D": (named("x_interval_vars", "y_interval_vars", "name"), C),
    "addVarFromDomain": ([p("domain", CpDomain), p("name", E, "")], IVar),
    "addVarsFromDomain": ([star("indices"), kw("domain", CpDomain), kw("name", str, "")], ITupledict),
    "addCpExprInDomain": ([p("expr"), p("domain", CpDomain), p("name")], C),
    "addCpBoolAssumptions": ([p("boolvars", Iterable[IVar])], E),
    "debugHint": ([p("enable", bool, True)], E),
    "showCpAssumptionResult": ([], E),
    "setCpSolutionCallback": ([p("callback")], E),
}

VAR_FACADE = [p("lb", Real, 0), p("ub", E, None), p("vtype", Vtype, Vtype.INTEGER), p("name", str, ""),
              p("scale_factor", Optional[float], None)]
FACADE_MIN_MAX = [p("target", IVar), p("varList", List[Union[IVar, int, float]]), p("name", E, "")]


def facade(*params, returns=C):
    """Most CP constraints of the facade: their parameters, then name (default ""), declared result a constraint."""
    return (list(params) + [p("name", E, "")], returns)


MODEL = {
    "__init__": ([p("solver_id", Literal["CP", "CPLEX_CP"], "CP"), p("name", E, ""), p("enable_scale", bool, False)], E),
    "Params": ([], Params),
    "Sum": ([p("expr_array")], Any),
    "setHint": ([p("start", List[Tuple[IVar, Real]])], E),
    "setTimeLimit": ([p("time_limit_seconds", int)], E),
    "wall_time": ([], float), "iterations": ([], E), "nodes": ([], Real),
    "addVar": (VAR_FACADE, IVar),
    "addVars": ([star("indices")] + [kw(n, a, d) for n, a, d, _ in VAR_FACADE], E),
    "getVars": ([], List[IVar]), "getConstrs": ([], List),
    "addConstr": ([p("lin_expr"), p("name", E, "")], E),
    "addConstrs": ([p("lin_exprs", Union[List, Generator, Tuple]), p("name", E, "")], E),
    "setObjective": ([p("expr")], E),
    "setObjectiveN": ([p("expr"), p("index", int), p("priority", int, 0), p("weight", float, 1), p("name", str, "")], E),
    "addGenConstrAnd": ([p("resvar"), p("varList", List[IVar]), p("name", E, "")], E),
    "addGenConstrOr": ([p("resvar", IVar), p("varList", List[IVar]), p("name", E, "")], E),
    "addGenConstrXOr": ([p("resvar", IVar), p("varList", List[IVar]), p("name", E, "")], E),
    "addGenConstrPWL": ([p("var_x", IVar), p("var_y", IVar), p("x_range", List[float]), p("y_range", List[float]),
                         p("cmp_type", Union[CmpType, List[CmpType]], CmpType.EQUAL), p("M", E, None),
                         p("name", E, "")], E),
    "addGenConstrIndicator": ([p("binvar", IVar), p("binval", bool), p("lhs", IVar), p("sense", CmpType), p("rhs"),
                               p("M", E, None), p("name", E, "")], E),
    "addIndicator": ([p("binvar", IVar), p("binval", bool), p("constr"), p("name", E, "")], E),
    "addGenConstrAbs": ([p("resvar"), p("var_abs", IVar), p("M", E, None), p("name", E, "")], E),
    "addGenConstrMultiply": ([p("z", IVar), p("l", Tuple[IVar, IVar]), p("name", E, "")], E),
    "addRange": ([p("expr"), p("min_value", Real), p("max_value", Real), p("name", E, "")], E),
    "addConstrOr": ([p("constrs", List), p("ok_num", int, 1), p("cmp_type", CmpType, CmpType.EQUAL), p("M", E, None),
                     p("name", E, "")], E),
    "numVars": ([p("vtype", Optional[Vtype], None)], int),
    "numConstraints": ([], int),
    "write": ([p("filename", str), p("obfuscated", E, False)], E),
    "read": ([p("path", str)], E),
    "ObjVal": ([], Real),
    "optimize": ([p("obj_type", ObjType, ObjType.MINIMIZE)], OptimizationStatus),
    "calc_lbub_and_expr": ([p("constr")], Tuple[Real, Real, Any]),
    "clear": ([], E), "close": ([], E),
    "valueExpression": ([p("expression")], E),
    "newIntervalVar": ([p("start"), p("size"), p("end", E, None), p("is_present", Optional[IVar], None),
                        p("name", E, "")], E),
    "addNoOverlap": ([p("interval_vars", List), p("M", E, None), p("name", E, "")], E),
    "setNumThreads": ([p("num_theads", int)], E),
    "addSOS": ([p("type", SOSType), p("vars", Sequence[IVar]), p("wts", E, None), p("name", E, None)], E),
    "getVarType": ([p("var", IVar)], Vtype),
    "addCpGenConstrMin": (FACADE_MIN_MAX, C), "addCpGenConstrMax": (FACADE_MIN_MAX, C),
    "addCpGenConstrMultiplication": facade(p("target"), p("expressions")),
    "addCpGenConstrDivision": facade(p("target"), p("num"), p("denom")),
    "addCpGenConstrModulo": facade(p("target"), p("num"), p("denom")),
    "addCpElement": facade(p("index", Union[IVar, int]), p("variables", Sequence[Union[IVar, int]]),
                           p("target", Union[IVar, int])),
    "addCpCircuit": facade(p("arcs", Sequence[ArcT])),
    "addCpMultiCircuit": facade(p("arcs")),
    "addCpAllowedAssignments": facade(p("variables", Sequence[VariableT]), p("tuples_list", Iterable[Sequence[Real]])),
    "addCpForbiddenAssignments": facade(p("variables", Sequence[VariableT]),
                                        p("tuples_list", Iterable[Sequence[IntegralT]])),
    "addCpInverse": facade(p("variables", Sequence[VariableT]), p("inverse_variables", Sequence[VariableT])),
    "addCpMapDomain": facade(p("var", IVar), p("bool_var_array", Iterable[IVar]), p("offset", IntegralT, 0), returns=E),
    "addCpImplication": facade(p("a", LiteralT), p("b", LiteralT)),
    "addCpBoolTrueOr": facade(p("literals", Iterable[LiteralT])),
    "addCpBoolTrueAnd": facade(p("literals", Iterable[LiteralT])),
    "addCpAtLeastOneIsTrue": facade(p("literals", Iterable[LiteralT])),
    "addCpAtMostOneIsTrue": facade(p("literals", Iterable[LiteralT])),
    "addCpExactlyNumIsTrue": facade(p("literals", Iterable[LiteralT]), p("num", int, 1)),
    "addCpGenConstrAllDifferent": facade(p("expressions")),
    "addCpGenConstrCumulative": facade(p("intervals", Iterable), p("demands", Iterable), p("capacity")),
    "addCpGenConstrAutomaton": facade(p("transition_expressions", Sequence), p("starting_state"),
                                      p("final_states", Sequence), p("transition_triples", Sequence[Tuple])),
    "addCpGenConstrFlowBalance": facade(p("times", Iterable), p("level_changes", Iterable), p("min_level", int),
                                        p("max_level", int), p("activity_vars", Optional[Iterable], None)),
    "addCpBoolTrueXor": facade(p("literals")),
    "addCpConstr": ([p("lin_expr"), p("name", str, "")], C),
    "addCpExactlyOneIsTrue": facade(p("literals")),
    "addCpNoOverlap": facade(p("interval_vars")),
    "addCpNoOverlap2D": facade(p("x_interval_vars"), p("y_interval_vars")),
    "addVarFromDomain": ([p("domain", CpDomain), p("name", str, "")], E),
    "addVarsFromDomain": ([star("indices"), kw("domain", CpDomain), kw("name", str, "")], E),
    "addCpExprInDomain": facade(p("expr"), p("domain", CpDomain)),
    "addCpBoolAssumptions": ([p("boolvars", Iterable[IVar])], E),
    "debugHint": ([p("enable", bool, True)], E),
    "showCpAssumptionResult": ([], E),
    "setCpSolutionCallback": ([p("callback")], E),
}

CALLBACK = {
    "__init__": ([], None), "on_solution_callback": ([], None), "OnSolutionCallback": ([], None),
    "stop_search": ([], None), "value": ([p("expression")], int),
    "objective_value": ([], float), "best_objective_bound": ([], float), "wall_time": ([], float),
    "user_time": ([], float),
    # The engine's readers, which the class checks before the engine reads.
    "float_value": ([p("expression")], float), "boolean_value": ([p("lit")], bool),
    "Value": ([p("expression")], int), "FloatValue": ([p("expression")], float), "BooleanValue": ([p("lit")], bool),
    "SolutionIntegerValue": ([p("index")], int), "SolutionBooleanValue": ([p("index")], bool),
}

CPVAR = {
    "__init__": ([p("model"), p("domain"), p("is_bool", bool), p("name"), p("solver"), p("enable_scale", bool),
                  p("scale_factor", Optional[float]), p("is_var_change", bool)], E),
    "__add__": ([p("expr")], E), "__radd__": ([p("cst")], E), "__sub__": ([p("expr")], E), "__rsub__": ([p("cst")], E),
    "__mul__": ([p("other")], E), "__rmul__": ([p("other")], E), "__truediv__": ([p("other")], E),
    "__ge__": ([p("other")], E), "__le__": ([p("other")], E), "__eq__": ([p("other")], E), "__invert__": ([], E),
    "X": ([], E), "VarName": ([], E), "LB": ([], E), "UB": ([], E),
}

AFFINE = {
    "__init__": ([p("left"), p("type_str"), p("right")], None),
    "_get_number": ([], E), "get_scale_factor": ([], E), "new_constr": ([p("enable_scale", E, True)], Any),
    "__add__": ([p("other")], E), "__sub__": ([p("other")], E), "__mul__": ([p("other")], E),
    "__radd__": ([p("other")], E), "__rsub__": ([p("other")], E), "__rmul__": ([p("other")], E),
    "__truediv__": ([p("other")], Any), "__ge__": ([p("other")], E), "__le__": ([p("other")], E),
    "__eq__": ([p("other", object)], bool),
}

# The contract's general maximum and minimum, which both state in a form of their own.
for table in (SOLVER, MODEL):
    for op, array in (("addGenConstrMax", "max_array"), ("addGenConstrMin", "min_array")):
        table[op] = ([p("target_expr"), p("cmp_type", CmpType), p(array, List), p("name", str, ""),
                      p("M", Optional[Real], None)], E)

CLASSES = {CpModelSolver: SOLVER, CpModel: MODEL, ICpSolutionCallback: CALLBACK, CpVar: CPVAR, CpVarAffine: AFFINE}


def operations(cls):
    """The methods and property getters defined in the class body (public ones, the constructor, operators)."""
    for name, member in vars(cls).items():
        if isinstance(member, property):
            yield name, member.fget
        elif callable(member) and not isinstance(member, (type, classmethod, staticmethod)):
            if not name.startswith("_") or name == "__init__" or name in CLASSES[cls]:
                yield name, member


@pytest.mark.parametrize("cls", list(CLASSES), ids=lambda c: c.__name__)
def test_signatures_of_the_class_body(cls):
    expected = CLASSES[cls]
    seen = set()
    for name, fn in operations(cls):
        if name.startswith("_") and name not in expected:
            continue
        assert name in expected, f"{cls.__name__}.{name} has no expected signature"
        seen.add(name)
        sig = inspect.signature(fn)
        params, returns = expected[name]
        got = [(q.name, q.annotation, q.default, q.kind) for q in list(sig.parameters.values())[1:]]
        assert got == params, f"{cls.__name__}.{name}"
        assert sig.return_annotation == returns, f"{cls.__name__}.{name}"
        assert all(type(g[2]) is type(e[2]) for g, e in zip(got, params)), f"{cls.__name__}.{name}: default types"
    assert seen == set(expected)


@pytest.mark.parametrize("cls", [CpModel, CpModelSolver], ids=lambda c: c.__name__)
def test_every_public_operation_shows_a_signature(cls):
    # Inherited operations of the model contract included.
    for name in dir(cls):
        if name.startswith("_") and name != "__init__":
            continue
        member = inspect.getattr_static(cls, name)
        fn = member.fget if isinstance(member, property) else member
        if callable(fn):
            inspect.signature(fn)


def test_the_classes_themselves():
    assert [n for n in inspect.signature(CpModel).parameters] == ["solver_id", "name", "enable_scale"]
    assert [n for n in inspect.signature(CpModelSolver).parameters] == ["name", "enable_scale", "global_scale_factor"]
    assert list(inspect.signature(ICpSolutionCallback).parameters) == []
    assert list(inspect.signature(CpVarAffine).parameters) == ["left", "type_str", "right"]
