"""The CP Optimizer backend on its own: module and class, the executable lookup, the deferred CP
constraints and their handles, solving and statuses, values, clear and refused operations. Every
solve runs the real CP Optimizer executable."""
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

from cpo_support import ENV, EXECUTABLE, cpo_env, require_executable, solver  # noqa: F401
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus as S, Params, SOSType, Vtype
from zarn.interface_ import ICpConstraint, ICpModel, IVar

INF = 10**12

docplex_cp = pytest.importorskip("docplex.cp.model")
import docplex.cp.modeler as md  # noqa: E402
from docplex.cp.expression import CpoIntVar, CpoIntervalVar  # noqa: E402


def entries(s):
    return s._CplexCpSolver__lazy_constraints


def engine(s):
    return s._CplexCpSolver__model


def texts(items):
    return [str(i) for i in items]


# ---------------------------------------------------------------------------------------------
# module, class and construction


def test_module_and_classes():
    import zarn.cplexcpsolver as mod
    from zarn.variable_cplex import CPlexCpoVar

    assert mod.__doc__ == "\n约束规划\n"
    assert mod.CplexCpSolver.__bases__ == (ICpModel,) and not mod.CplexCpSolver.__abstractmethods__
    assert mod.CplexCpConstraint.__bases__ == (ICpConstraint,)
    assert mod.CplexCpSolver.__module__ == mod.CplexCpConstraint.__module__ == "zarn.cplexcpsolver"
    assert mod.CPlexCpoVar is CPlexCpoVar and mod.CpoModel is docplex_cp.CpoModel
    assert mod.Real.__args__ == (float, int)
    for name in ("warnings", "CpoParameters", "CpoExpr", "CpoFunctionCall", "Type_Float", "Type_Int", "override",
                 "CmpType", "CpDomain", "ObjType", "OptimizationStatus", "SOSType", "Vtype", "ICpConstraint",
                 "ICpModel", "IVar", "ITupledict", "INFINITY", "is_bool_var", "_flatten_to_expression_list"):
        assert hasattr(mod, name), name
    assert "\n            Add a decision variable to a model.\n        :param lb: Lower bound" in mod.CplexCpSolver.addVar.__doc__
    # the IModel operations this backend does not define are the contract's own
    from zarn.interface_ import IModel
    for name in ("addKpi", "reportKpis", "statistics", "X"):
        assert getattr(mod.CplexCpSolver, name) is getattr(IModel, name)


# ---------------------------------------------------------------------------------------------
# signatures: every method of the three classes shows its parameters, defaults and annotations

SIGNATURES = {
    "CplexCpSolver": [
        ("__init__", "name=''"),
        ("_get_execfile_path", "", "str"),
        ("Sum", "expr_array"),
        ("setHint", "start: List[Tuple[IVar, Real]]"),
        ("setTimeLimit", "time_limit_seconds: int"),
        ("wall_time", "", "int"),
        ("iterations", "", "Real"),
        ("nodes", "", "Real"),
        ("addVar", "lb: Real = 0.0, ub: Real = 1000000000000, vtype: Vtype = Vtype.INTEGER, name: str = '', "
                   "scale_factor: Optional[float] = None", "IVar"),
        ("addVars", "*indices, lb: Real = 0.0, ub: Real = 1000000000000, vtype: Vtype = Vtype.INTEGER, name: str = '', "
                    "scale_factor: Optional[float] = None"),
        ("getVars", "", "List[IVar]"),
        ("getConstrs", ""),
        ("addConstr", "lin_expr, name: str"),
        ("addConstrs", "lin_exprs, name: str"),
        ("setObjective", "expr"),
        ("setObjectiveN", "expr, index: int, priority=None, weight: float = 1, name: str = ''"),
        ("addGenConstrAnd", "resvar, varList: List[IVar], name: str"),
        ("addGenConstrOr", "resvar: IVar, varList: List[IVar], name: str"),
        ("addGenConstrXOr", "resvar: IVar, varList: List[IVar], name: str"),
        ("addGenConstrPWL", "var_x: IVar, var_y: IVar, x_range: List, y_range: List, cmp_type, M, name: str = ''"),
        ("addGenConstrIndicator", "binvar: IVar, binval: bool, lhs: IVar, sense: CmpType, rhs: int, M, name: str"),
        ("addIndicator", "binvar: IVar, binval: bool, constr, name: str"),
        ("addGenConstrAbs", "resvar, var_abs: IVar, M, name: str"),
        ("addGenConstrMultiply", "z: IVar, l: Tuple[IVar, IVar], name: str"),
        ("addRange", "expr, min_value: Real, max_value: Real, name: str"),
        ("calc_lbub_and_expr", "constr", "Tuple[Real, Real, Any]"),
        ("addConstrOr", "constrs: List, ok_num: int = 1, cmp_type: CmpType = CmpType.EQUAL, M=None, name=''"),
        ("addGenConstrMax", "target_expr, cmp_type: CmpType, max_array: List, name: str = '', M: Optional[Real] = None"),
        ("addGenConstrMin", "target_expr, cmp_type: CmpType, min_array: List, name: str = '', M: Optional[Real] = None"),
        ("numVars", "vtype: Optional[Vtype] = None", "int"),
        ("numConstraints", "", "int"),
        ("write", "filename: str, obfuscated=False"),
        ("read", "path: str"),
        ("ObjVal", "", "Real"),
        ("logical_and", "a, b=None"),
        ("if_then", "a, b"),
        ("logical_or", "a, b=None"),
        ("m_no_overlap", "interval_vars"),
        ("m_max", "arr"),
        ("m_min", "arr"),
        ("m_div", "e1, e2"),
        ("m_mod", "e1, e2"),
        ("m_times", "e1, e2"),
        ("m_all_diff", "arrs"),
        ("m_element", "array, index"),
        ("m_allowed_assignments", "exprs, values"),
        ("m_forbidden_assignments", "exprs, values"),
        ("m_inverse", "f, invf"),
        ("_add_lazy_constraints", ""),
        ("optimize", "obj_type: ObjType = ObjType.MINIMIZE", "OptimizationStatus"),
        ("clear", ""),
        ("close", ""),
        ("addNoOverlap", "interval_vars, M, name: str"),
        ("newIntervalVar", "start, size, end, is_present, name: str"),
        ("valueExpression", "expression: CpoExpr", "Real"),
        ("setNumThreads", "num_theads: int"),
        ("addSOS", "type: SOSType, vars: Sequence[IVar], wts=None, name=None"),
        ("getVarType", "var: IVar", "Vtype"),
        ("addCpElement", "index: Union[IVar, int], variables: Sequence[Union[IVar, int]], target: Union[IVar, int], name"),
        ("addCpCircuit", "arcs, name"),
        ("addCpAllowedAssignments", "variables, tuples_list, name"),
        ("addCpForbiddenAssignments", "variables, tuples_list, name"),
        ("addCpInverse", "variables, inverse_variables, name"),
        ("addCpMapDomain", "var, bool_var_array, offset, name"),
        ("addCpImplication", "a, b, name", "ICpConstraint"),
        ("addCpBoolTrueOr", "literals, name", "ICpConstraint"),
        ("addCpAtLeastOneIsTrue", "literals, name"),
        ("addCpAtMostOneIsTrue", "literals, name"),
        ("addCpExactlyNumIsTrue", "literals, num: int = 1, name=''"),
        ("addCpBoolTrueAnd", "literals, name"),
        ("addCpGenConstrMax", "target: IVar, varList: List[Union[IVar, int, float]], name", "ICpConstraint"),
        ("addCpGenConstrMin", "target: IVar, varList: List[Union[IVar, int, float]], name"),
        ("addCpGenConstrDivision", "target, num, denom, name"),
        ("addCpGenConstrModulo", "target, num, denom, name"),
        ("addCpGenConstrMultiplication", "target, expressions, name"),
        ("addCpGenConstrAllDifferent", "expressions, name"),
        ("addCpGenConstrCumulative", "intervals: Iterable, demands: Iterable, capacity, name"),
        ("addCpGenConstrAutomaton", "transition_expressions: Sequence, starting_state, final_states: Sequence, "
                                    "transition_triples: Sequence[Tuple], name"),
        ("addCpGenConstrFlowBalance", "times: Iterable, level_changes: Iterable, min_level: int, max_level: int, "
                                      "activity_vars: Optional[Iterable] = None, name=''"),
        ("addCpBoolTrueXor", "literals, name"),
        ("addCpConstr", "lin_expr, name: str", "ICpConstraint"),
        ("addCpExactlyOneIsTrue", "literals, name"),
        ("addCpMultiCircuit", "arcs, name"),
        ("addCpNoOverlap", "interval_vars, name"),
        ("addCpNoOverlap2D", "x_interval_vars, y_interval_vars, name"),
        ("addVarFromDomain", "domain, name: str = ''", "IVar"),
        ("addVarsFromDomain", "*indices, domain, name: str = ''", "ITupledict"),
        ("addCpExprInDomain", "expr, domain: CpDomain, name", "ICpConstraint"),
        ("addCpBoolAssumptions", "boolvars: Iterable[IVar]"),
        ("debugHint", "enable: bool = True"),
        ("showCpAssumptionResult", ""),
        ("setCpSolutionCallback", "callback"),
    ],
    "CplexCpConstraint": [
        ("__init__", "lazy_constraints, idx: int, name", "None"),
        ("OnlyEnforceIf", "*boolvars: 'IVar'"),
    ],
    "CPlexCpoVar": [
        ("__init__", "is_integer_var: bool, solver, min=None, max=None, name=None, domain=None"),
        ("X", ""),
        ("VarName", "", "str"),
        ("LB", ""),
        ("UB", ""),
        ("__repr__", ""),
    ],
}


def shown_signature(fn):
    """(parameters after self, result annotation) as inspect.signature shows them, with the annotations'
    modules left out and Union[float, int] written as the module's alias Real."""
    import inspect
    import re

    def short(text):
        text = re.sub(r"\b(zarn\.\w+|docplex\.cp\.expression)\.", "", text)
        text = text.replace("Union[float, int, NoneType]", "Optional[Real]").replace("Union[float, int]", "Real")
        return re.sub(r"<(\w+\.\w+): [^>]*>", r"\1", text)  # enumeration members by name

    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    assert params[0].name == "self" and params[0].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    result = sig.return_annotation
    return (short(", ".join(str(p) for p in params[1:])),
            "" if result is inspect.Signature.empty else short(inspect.formatannotation(result)))


@pytest.mark.parametrize("cls_name", SIGNATURES)
def test_every_method_shows_its_parameters_defaults_and_annotations(cls_name):
    import zarn.cplexcpsolver as mod

    cls = getattr(mod, cls_name)
    got = []
    for name, member in vars(cls).items():
        fn = member.fget if isinstance(member, property) else member
        if callable(fn) and not isinstance(fn, type):
            params, result = shown_signature(fn)
            got.append((name, params, result) if result else (name, params))
    assert got == SIGNATURES[cls_name]
    # defaults keep their types: 0.0 stays a float, 1 an int, False a bool
    import inspect

    if cls is mod.CplexCpSolver:
        defaults = {n: p.default for n, p in inspect.signature(cls.addVar).parameters.items()}
        assert type(defaults["lb"]) is float and defaults["vtype"] is Vtype.INTEGER
        assert type(inspect.signature(cls.setObjectiveN).parameters["weight"].default) is int
        assert inspect.signature(cls.write).parameters["obfuscated"].default is False


def test_every_public_class_and_function_of_the_modules_has_a_signature(solver):
    """inspect.signature answers for every class these modules define (the interval class handed out
    by newIntervalVar included), for each method, property and static member of their own, and for
    the module functions."""
    import inspect

    import zarn.cplexcpsolver as cp_mod
    import zarn.variable_cplex as var_mod

    classes = {type(solver.newIntervalVar(None, 2, None, None, "iv"))}
    functions = []
    for mod in (cp_mod, var_mod):
        for name in dir(mod):
            obj = getattr(mod, name)
            if getattr(obj, "__module__", None) != mod.__name__:
                continue  # imported names: the engine's and the contracts'
            (classes.add if isinstance(obj, type) else functions.append)(obj)
    names = {c.__name__ for c in classes}
    assert {"CplexCpSolver", "CplexCpConstraint", "CplexCpInterval", "CPlexCpoVar", "CPlexVar"} <= names
    assert cp_mod._flatten_to_expression_list in functions
    assert str(inspect.signature(cp_mod._flatten_to_expression_list)) == "(x)"

    walked = 0
    for cls in sorted(classes, key=lambda c: c.__name__):
        inspect.signature(cls)
        for name, member in vars(cls).items():
            if name.startswith("__") and name not in ("__init__", "__repr__"):
                continue
            if isinstance(member, property):
                fns = [f for f in (member.fget, member.fset) if f is not None]
            elif isinstance(member, (staticmethod, classmethod)):
                fns = [member.__func__]
            elif callable(member) and not isinstance(member, type):
                fns = [member]
            else:
                continue  # slots and data
            for fn in fns:
                sig = inspect.signature(fn)
                assert isinstance(sig, inspect.Signature), (cls, name)
                walked += 1
    assert walked > 100
    for fn in functions:
        inspect.signature(fn)
    # the classes show their constructors' parameters, and bound methods drop self
    assert str(inspect.signature(cp_mod.CplexCpSolver)) == "(name='')"
    assert str(inspect.signature(cp_mod.CplexCpConstraint)) == "(lazy_constraints, idx: int, name) -> None"
    assert list(inspect.signature(var_mod.CPlexCpoVar).parameters)[:2] == ["is_integer_var", "solver"]
    assert list(inspect.signature(solver.addVar).parameters)[0] == "lb"
    assert list(inspect.signature(solver.addVar(0, 1, name="x").__repr__).parameters) == []


def test_variadic_operations_take_positions_and_keywords_as_their_signatures_say(solver):
    family = solver.addVars(3, 4, 1, lb=1, ub=2)  # every positional argument is an index
    assert len(family) == 12 and {(v.LB, v.UB) for v in family.values()} == {(1, 2)}
    assert len(solver.addVars(3, 4, scale_factor=None)) == 12
    with pytest.raises(TypeError, match="unexpected keyword"):
        solver.addVars(2, indices=3)
    with pytest.raises(TypeError, match="domain"):
        solver.addVarsFromDomain(2)  # the keyword-only domain is required, before the body refuses
    with pytest.raises(NotImplementedError):
        solver.addVarsFromDomain(2, domain=CpDomain([1, 2], True))
    with pytest.raises(TypeError, match="num_threads"):
        solver.setNumThreads(num_threads=2)
    b1, b2 = solver.addVar(0, 1, Vtype.BINARY, "b1"), solver.addVar(0, 1, Vtype.BINARY, "b2")
    x = solver.addVar(0, 5, name="x")
    handle = solver.addCpConstr(x >= 3, "c")
    assert handle.OnlyEnforceIf(b1, [b2]) is None
    with pytest.raises(TypeError, match="unexpected keyword"):
        handle.OnlyEnforceIf(boolvars=b1)


def test_construction_needs_no_executable(monkeypatch):
    pytest.importorskip("docplex.cp.model")
    monkeypatch.delenv(ENV, raising=False)
    from zarn.cplexcpsolver import CplexCpSolver

    for args, name in (((), ""), (("named",), "named")):
        s = CplexCpSolver(*args)
        assert (s.solver_id, s.name, engine(s).get_name()) == ("CPLEX_CP", name, name)
        assert s._solver is None and s._CplexCpSolver__line_expr_object is None and entries(s) == []
        assert isinstance(s.Params, Params) and s.Params.CpoptimizerPath is None


def test_add_var_defaults_and_types(solver):
    from zarn.variable_cplex import CPlexCpoVar

    v = solver.addVar()
    assert type(v) is CPlexCpoVar and isinstance(v, CpoIntVar) and isinstance(v, IVar)
    assert (v.LB, v.UB, v.VarName, v._solver) == (0, INF, "", solver)
    assert (solver.addVar(None, 7).LB, solver.addVar(None, 7).UB) == (0, 7)
    c = solver.addVar(0, 10, Vtype.CONTINUOUS, "c")  # CP Optimizer has no continuous variables
    b = solver.addVar(3, 7, Vtype.BINARY, "b")  # a 0-1 variable whatever the bounds
    assert (c.LB, c.UB, b.LB, b.UB) == (0, 10, 0, 1)
    assert [solver.getVarType(v) for v in (c, b)] == [Vtype.INTEGER, Vtype.BINARY]
    assert solver.numVars() == solver.numVars(Vtype.BINARY) == 0  # variables reach the model in constraints
    family = solver.addVars(2, 3, lb=1, ub=4, name="x")
    from zarn.func import name_str

    assert len(family) == 6 and family[1, 2].VarName == name_str("x", (1, 2))
    assert (family[0, 0].LB, family[0, 0].UB) == (1, 4)



def test_fields_of_backends_and_variables_are_slots_that_other_objects_cannot_reach():
    """The backends and CPlexCpoVar keep their hot fields in slots read by offset: an operation called
    through the class on an object of another class, or the constructor run on a plain docplex variable,
    fails as attribute access does instead of reading or writing past that object."""
    from child import run_child

    out = run_child("""
        import zarn
        from zarn.cplexcpsolver import CplexCpSolver
        from zarn.cplexmpsolver import CplexMpSolver
        from zarn.variable_cplex import CPlexCpoVar
        from docplex.cp.expression import integer_var

        m = zarn.CpModel("CPLEX_CP")
        x = m.addVar(0, 3, name="x")
        b = m._model
        assert x._solver is b and vars(x) == {}  # no instance dict made for the fields
        assert set(CPlexCpoVar.__slots__) == {"_solver", "_zarn_model_token"}
        tries = [
            lambda: CplexCpSolver.addConstr(object(), x >= 1, ""),
            lambda: CplexCpSolver.addVar(object(), 0, 3),
            lambda: CplexCpSolver.addCpGenConstrAllDifferent(object(), [x], ""),
            lambda: CplexMpSolver.addVar(object()),
            lambda: CplexMpSolver.numConstraints(object()),
            lambda: CPlexCpoVar.__init__(integer_var(0, 3, "v"), True, b, 0, 3, "v"),
        ]
        for t in tries:
            try:
                t()
                print("ok")
            except AttributeError:
                print("AttributeError")
        class Sub(CplexCpSolver):
            pass
        s = Sub()
        y = s.addVar(0, 2, name="y")
        s.addConstr(y >= 1, "")
        print(y._solver is s, len(list(s._CplexCpSolver__model.get_all_expressions())))
    """)
    assert out.split("\n")[:-1] == ["AttributeError"] * 6 + ["True 1"]

# ---------------------------------------------------------------------------------------------
# the executable


@pytest.fixture
def files(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("not a program\n")
    plain.chmod(0o644)
    return {"missing": str(tmp_path / "nothing" / "cpoptimizer"), "dir": str(tmp_path), "plain": str(plain)}


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "请设置环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR]或者设置model.Params.CpoptimizerPath"),
        ("", "请设置环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR]或者设置model.Params.CpoptimizerPath"),
        ("missing", "环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR={}]指定的目录不存在"),
        ("dir", "环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR={}]指定的是目录，而不是CP Optimizer可执行文件"),
        ("plain", "环境变量[CPLEX_STUDIO_CPOPTIMIZER_DIR={}]指定的不是可执行文件"),
    ],
)
def test_environment_lookup_refusals(solver, monkeypatch, files, value, text):
    path = files.get(value, value)
    if path is None:
        monkeypatch.delenv(ENV)
    else:
        monkeypatch.setenv(ENV, path)
    x = solver.addVar(0, 3, name="x")
    solver.addConstr(x >= 1, "c")
    solver.setObjective(x)
    with pytest.raises(RuntimeError) as info:
        solver.optimize()
    assert str(info.value) == text.format(path)
    # refused before the engine model changed, and the path was not stored
    assert solver.Params.CpoptimizerPath is None and engine(solver).get_objective() is None
    assert solver._solver is None


@pytest.mark.parametrize(
    "value, text",
    [
        ("missing", "指定的文件不存在"),
        ("dir", "指定的是目录，而不是CP Optimizer可执行文件"),
        ("plain", "指定的不是可执行文件"),
        ("", "指定的文件不存在"),
        (EXECUTABLE + "\0junk", "指定的文件不存在"),  # the part before the NUL is no path of its own
    ],
)
def test_params_path_is_checked_too(solver, files, value, text):
    path = files.get(value, value)
    solver.Params.CpoptimizerPath = path
    solver.addConstr(solver.addVar(0, 3, name="x") >= 1, "c")
    with pytest.raises(RuntimeError) as info:
        solver.optimize()
    shown = path.replace("\0", "\\x00")  # a NUL is written out in the message
    assert str(info.value) == f"model.Params.CpoptimizerPath[{shown}]{text}"


def test_environment_path_is_stored_and_kept(solver, monkeypatch):
    x = solver.addVar(0, 3, name="x")
    solver.addConstr(x >= 2, "c")
    assert solver.optimize() == S.OPTIMAL and solver.Params.CpoptimizerPath == EXECUTABLE
    monkeypatch.delenv(ENV)  # not read again, also after clear
    solver.clear()
    y = solver.addVar(0, 3, name="y")
    solver.addConstr(y <= 1, "c")
    assert solver.optimize() == S.OPTIMAL and y.X <= 1


def test_params_path_needs_no_environment(monkeypatch):
    require_executable()
    monkeypatch.delenv(ENV, raising=False)
    from zarn.cplexcpsolver import CplexCpSolver

    s = CplexCpSolver()
    s.Params.CpoptimizerPath = EXECUTABLE
    x = s.addVar(0, 5, name="x")
    s.addConstr(x >= 4, "c")
    assert s.optimize() == S.OPTIMAL and x.X in (4, 5)


def test_checked_file_is_the_file_run_and_no_shell_sees_the_path(tmp_path, monkeypatch):
    require_executable()
    # A program named like the executable on PATH, which must not run in its place.
    decoy_dir = tmp_path / "decoy"
    decoy_dir.mkdir()
    marker = tmp_path / "decoy-ran"
    decoy = decoy_dir / "cpoptimizer"
    decoy.write_text(f"#!/bin/sh\ntouch {marker}\nexit 1\n")
    decoy.chmod(0o755)
    monkeypatch.setenv("PATH", f"{decoy_dir}{os.pathsep}{os.environ.get('PATH', '')}")
    # The real one reached through a name that a shell would read as two commands.
    odd = tmp_path / "a b;touch pwned"
    odd.mkdir()
    (odd / "cpoptimizer").symlink_to(EXECUTABLE)
    from zarn.cplexcpsolver import CplexCpSolver

    for cwd, path in ((os.path.dirname(EXECUTABLE), "cpoptimizer"), (tmp_path, str(odd / "cpoptimizer"))):
        monkeypatch.chdir(cwd)
        s = CplexCpSolver()
        s.Params.CpoptimizerPath = path
        x = s.addVar(0, 5, name="x")
        s.addConstr(x == 2, "c")
        assert s.optimize() == S.OPTIMAL and x.X == 2
        assert s.Params.CpoptimizerPath == path
    assert not marker.exists() and not (tmp_path / "pwned").exists()


# ---------------------------------------------------------------------------------------------
# deferred constraints and their handles


def deferred_calls(s, x, y, z, b):
    return [
        (lambda: s.addCpElement(x, [5, 6, 7], y, "el"), "y == element([5..7], x)"),
        (lambda: s.addCpAllowedAssignments([x, y], [(0, 1), (1, 0)], "al"), None),
        (lambda: s.addCpForbiddenAssignments([x, y], [(0, 0)], "fo"), None),
        (lambda: s.addCpInverse([x, y], [y, x], "inv"), None),
        (lambda: s.addCpImplication(b, z, "imp"), None),
        (lambda: s.addCpBoolTrueOr([b, z], "or"), None),
        (lambda: s.addCpBoolTrueAnd([b], "and"), None),
        (lambda: s.addCpGenConstrMax(z, [x, y, 3], "max"), None),
        (lambda: s.addCpGenConstrMin(z, [x, y], "min"), None),
        (lambda: s.addCpGenConstrDivision(z, x, 2, "div"), None),
        (lambda: s.addCpGenConstrModulo(z, x, 3, "mod"), None),
        (lambda: s.addCpGenConstrMultiplication(z, [x, y, 2], "mul"), None),
        (lambda: s.addCpGenConstrAllDifferent([x, y, z], "ad"), None),
        (lambda: s.addCpConstr(x + y <= 4, "cc"), None),
        (lambda: s.addCpNoOverlap([s.newIntervalVar(None, 2, None, None, "i")], "no"), None),
        (lambda: s.addCpExprInDomain(x, CpDomain.fromValue([1, 3]), "dom"), None),
    ]


def four_vars(s):
    return (s.addVar(0, 5, name="x"), s.addVar(0, 5, name="y"), s.addVar(0, 9, name="z"),
            s.addVar(vtype=Vtype.BINARY, name="b"))


def test_each_deferred_operation_records_one_entry_and_a_handle(solver):
    from zarn.cplexcpsolver import CplexCpConstraint

    x, y, z, b = four_vars(solver)
    calls = deferred_calls(solver, x, y, z, b)
    names = []
    for k, (call, text) in enumerate(calls, 1):
        handle = call()
        assert type(handle) is CplexCpConstraint and handle._CplexCpConstraint__idx == k - 1
        entry = entries(solver)[k - 1]
        assert len(entries(solver)) == k and len(entry) == 2
        names.append(entry[1])
        if text:
            assert str(entry[0]) == text  # the variables come first in `element`
    assert names == ["el", "al", "fo", "inv", "imp", "or", "and", "max", "min", "div", "mod", "mul", "ad", "cc",
                     "no", "dom"]
    assert solver.numConstraints() == 0  # nothing reaches the engine model before optimize


def test_deferred_expression_shapes(solver):
    x, y, z, b = four_vars(solver)
    solver.addCpGenConstrMultiplication(z, [x], "one")
    solver.addCpGenConstrMultiplication(z, (e for e in [x, y, 2]), "three")
    solver.addCpImplication(b, z, "imp")
    solver.addCpExprInDomain(x, CpDomain.fromInterval([(2, 4)]), "dom")
    solver.addCpBoolTrueAnd([[b], z], "and")
    one, three, imp, dom, conj = [e[0] for e in entries(solver)]
    assert str(one) == "z == x" and str(three) == "z == x * y * 2" and str(imp) == "b <= z"
    assert str(dom) == "allowedAssignments(x, [2..4])"
    assert str(conj) == "((b == 1) && (z == 1)) == 1"


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s, x: s.addCpGenConstrMultiplication(x, [], "m"), StopIteration, None),
        (lambda s, x: s.addCpExprInDomain(x, CpDomain.fromValue([]), "d"), ValueError, "domain is empty"),
        (lambda s, x: s.addCpExprInDomain(x, CpDomain.fromInterval([(4, 2)]), "d"), ValueError, "domain is empty"),
        (lambda s, x: s.addCpBoolTrueOr(3, "o"), TypeError, None),
        (lambda s, x: s.addCpConstr("x <= 3", "c"), TypeError, "addCpConstr takes CP Optimizer constraints"),
        (lambda s, x: s.addCpGenConstrMax(x, "not a list", "m"), Exception, None),
    ],
)
def test_failed_deferred_operation_records_nothing(solver, call, exc, text):
    x = solver.addVar(0, 5, name="x")
    kept = solver.addCpConstr(x >= 1, "kept")
    with pytest.raises(exc, match=text):
        call(solver, x)
    assert len(entries(solver)) == 1 and entries(solver)[0][1] == "kept"
    kept.OnlyEnforceIf(x == 2)  # the earlier handle still holds its entry
    assert len(entries(solver)[0]) == 3


def test_builders_return_the_engine_expressions_and_record_nothing(solver):
    x, y, z, b = four_vars(solver)
    iv = solver.newIntervalVar(None, 2, None, None, "iv")
    built = {
        "logical_and": solver.logical_and([x == 1, y == 1]), "logical_or": solver.logical_or(x == 1, y == 1),
        "if_then": solver.if_then(x == 1, y == 1), "max": solver.m_max([x, y]), "min": solver.m_min([x, y]),
        "div": solver.m_div(x, y), "mod": solver.m_mod(x, y), "times": solver.m_times(x, y),
        "all_diff": solver.m_all_diff([x, y]), "element": solver.m_element([x, y], z),
        "allowed": solver.m_allowed_assignments([x, y], [(1, 2)]),
        "forbidden": solver.m_forbidden_assignments([x, y], [(1, 2)]), "inverse": solver.m_inverse([x, y], [y, x]),
        "no_overlap": solver.m_no_overlap([iv]),
    }
    assert str(built["div"]) == "x / y" and str(built["element"]) == "element([x, y], z)"
    assert str(built["logical_or"]) == "(x == 1) || (y == 1)"
    assert entries(solver) == [] and solver.numConstraints() == 0
    with pytest.raises(TypeError):
        solver.if_then(x == 1)


@pytest.mark.parametrize(
    "args, expected",
    [
        (lambda b1, b2, b3, e: (b1,), ["b1 == 1"]),
        (lambda b1, b2, b3, e: (b1, b2), ["b1 == 1", "b2 == 1"]),
        # variables inside a list or tuple are literals too: CP Optimizer's conjunction takes no
        # integer variables
        (lambda b1, b2, b3, e: ([b1, b2],), ["b1 == 1", "b2 == 1"]),
        (lambda b1, b2, b3, e: ((b1, b2),), ["b1 == 1", "b2 == 1"]),
        (lambda b1, b2, b3, e: (b1, [b2, b3], e), ["b1 == 1", "b2 == 1", "b3 == 1", "x >= 2"]),
        (lambda b1, b2, b3, e: (), []),
    ],
)
def test_only_enforce_if_flattens_its_literals(solver, args, expected):
    x = solver.addVar(0, 5, name="x")
    b1, b2, b3 = (solver.addVar(vtype=Vtype.BINARY, name=f"b{i}") for i in (1, 2, 3))
    c = solver.addCpConstr(x <= 3, "c")
    other = solver.addCpConstr(x >= 1, "other")
    assert c.OnlyEnforceIf(*args(b1, b2, b3, x >= 2)) is None
    entry = entries(solver)[0]
    assert len(entry) == 3 and texts(entry[2]) == expected
    assert len(entries(solver)[1]) == 2  # the other handle's entry is untouched


def test_only_enforce_if_accumulates(solver):
    x = solver.addVar(0, 5, name="x")
    b1, b2 = solver.addVar(vtype=Vtype.BINARY, name="b1"), solver.addVar(vtype=Vtype.BINARY, name="b2")
    c = solver.addCpConstr(x <= 3, "c")
    c.OnlyEnforceIf(b1)
    c.OnlyEnforceIf([b2], x >= 1)
    entry = entries(solver)[0]
    assert len(entry) == 3 and texts(entry[2]) == ["b1 == 1", "b2 == 1", "x >= 1"]


def test_flatten_module_function():
    from zarn.cplexcpsolver import _flatten_to_expression_list as flatten

    with pytest.raises(TypeError):
        flatten(5)
    nested = [[1]]
    out = flatten(([nested, 2], "s"))
    assert out == [nested, 2, "s"] and out[0] is nested


# ---------------------------------------------------------------------------------------------
# solving


def test_enforcement_literals_decide_the_solution(solver):
    x = solver.addVar(0, 10, name="x")
    b, d = solver.addVar(vtype=Vtype.BINARY, name="b"), solver.addVar(vtype=Vtype.BINARY, name="d")
    solver.addConstr(b == 1, "b on")
    solver.addConstr(d == 0, "d off")
    c = solver.addCpConstr(x <= 3, "c")
    c.OnlyEnforceIf(b)
    solver.setObjective(x)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 3
    # A second call adds d: the constraint now holds only when b and d are both 1, and the earlier
    # form of it leaves the engine model.
    c.OnlyEnforceIf(d)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 10
    assert solver.numConstraints() == 3


def test_repeated_optimize_gives_the_engine_everything_once(solver):
    x, y = solver.addVar(0, 10, name="x"), solver.addVar(0, 10, name="y")
    solver.addConstr(x + y <= 7, "row")
    solver.addCpGenConstrAllDifferent([x, y], "ad")
    solver.addCpConstr(x >= 1, "lo")
    solver.setObjective(2 * x + y)
    counts = []
    for sense, best in ((ObjType.MAXIMIZE, 14), (ObjType.MAXIMIZE, 14), (ObjType.MINIMIZE, 2), (None, 14)):
        assert solver.optimize(sense) == S.OPTIMAL and solver.ObjVal == best
        counts.append((solver.numConstraints(), len(engine(solver).get_all_expressions())))
    assert counts == [(3, 4)] * 4  # three constraints and the one objective, however often solved
    assert solver.optimize() == S.OPTIMAL and solver.ObjVal == 2  # the default sense minimises


def test_objective_n_builds_a_weighted_sum(solver):
    x, y = solver.addVar(0, 4, name="x"), solver.addVar(0, 4, name="y")
    solver.addConstr(x + y <= 5, "c")
    solver.setObjectiveN(x, 0, weight=2)
    solver.setObjectiveN(y, 1, weight=3)
    assert str(solver._CplexCpSolver__line_expr_object) == "x * 2 + y * 3"
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and solver.ObjVal == 14 and (x.X, y.X) == (1, 4)
    solver.setObjective(x)  # replaces the stored objective, in the engine model too
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and solver.ObjVal == 4
    solver.setObjectiveN(y, 1)
    assert str(solver._CplexCpSolver__line_expr_object) == "x + y * 1"
    # docplex keeps a text (a weighted one repeated) and fails on it only later.
    for call in [lambda: solver.setObjective("junk"), lambda: solver.setObjectiveN(b"junk", 2),
                 lambda: solver.setObjectiveN(x, 2, weight="2")]:
        with pytest.raises(TypeError, match="must be a number, a variable or an expression of this model"):
            call()
    assert str(solver._CplexCpSolver__line_expr_object) == "x + y * 1"
    solver.setObjectiveN(x, 3, weight=2)
    assert str(solver._CplexCpSolver__line_expr_object) == "x + y * 1 + x * 2"


def knapsack(s, n=60, seed=1):
    import random

    rng = random.Random(seed)
    w = [rng.randint(10**4, 10**5) for _ in range(n)]
    v = [wi + rng.randint(-5000, 5000) for wi in w]
    xs = [s.addVar(vtype=Vtype.BINARY, name=f"x{i}") for i in range(n)]
    s.addConstr(s.Sum([wi * x for wi, x in zip(w, xs)]) <= sum(w) // 2, "cap")
    s.setObjective(s.Sum([vi * x for vi, x in zip(v, xs)]))
    return xs


def parity_trap(s, n=40, seed=5):
    """Even coefficients and an odd target: infeasible, and too hard to prove within a short limit."""
    import random

    rng = random.Random(seed)
    a = [2 * rng.randint(10**5, 10**6) for _ in range(n)]
    xs = [s.addVar(vtype=Vtype.BINARY, name=f"x{i}") for i in range(n)]
    s.addConstr(s.Sum([ai * x for ai, x in zip(a, xs)]) == sum(a) // 2 | 1, "target")


def test_statuses(solver):
    x = solver.addVar(0, 10, name="x")
    solver.addConstr(x >= 4, "lo")
    assert solver.wall_time() == solver.iterations() == solver.nodes() == 0  # no solve yet
    # a satisfaction problem: a solution is all there is to find
    assert solver.optimize() == S.OPTIMAL and 4 <= x.X <= 10
    solver.setObjective(x)
    assert solver.optimize() == S.OPTIMAL and x.X == 4 and solver.ObjVal == 4
    solver.addConstr(x <= 2, "hi")
    assert solver.optimize() == S.INFEASIBLE
    assert x.X == 4 and solver.ObjVal == 4  # the last solution stays readable


@pytest.mark.parametrize("build, status", [(knapsack, S.FEASIBLE), (parity_trap, S.NO_SOLUTION_FOUND)])
def test_statuses_under_a_time_limit(solver, build, status):
    build(solver)
    solver.setTimeLimit(1.0)  # long enough for a first solution on a loaded machine, too short for a proof
    assert solver.Params.TimeLimit == 1.0
    assert solver.optimize(ObjType.MAXIMIZE) == status
    assert 0.1 <= solver.wall_time() < 5 and solver.nodes() > 0 and solver.iterations() > 0
    assert (solver._solver is not None) == (status == S.FEASIBLE)


def test_time_limit_zero_or_none_sets_none(solver):
    x = solver.addVar(0, 3, name="x")
    solver.addConstr(x >= 1, "c")
    for limit, expected in ((5, 5), (0, None), (None, None)):
        solver.Params.TimeLimit = limit
        assert solver.optimize() == S.OPTIMAL
        assert engine(solver).get_parameters().TimeLimit == expected


def test_engine_log_goes_through_sys_stdout(solver, capsys):
    x = solver.addVar(0, 3, name="x")
    solver.addConstr(x >= 1, "c")
    solver.optimize()
    assert "CP Optimizer" not in capsys.readouterr().out
    solver.Params.EnableOutput = 1
    solver.optimize()
    assert "CP Optimizer" in capsys.readouterr().out


# ---------------------------------------------------------------------------------------------
# values


def test_value_expression(solver):
    x, y = solver.addVar(0, 10, name="x"), solver.addVar(0, 10, name="y")
    unused = solver.addVar(0, 10, name="unused")
    with pytest.raises(AssertionError, match="执行optimize后才能进行值评价"):
        solver.valueExpression(x)
    with pytest.raises(AttributeError, match="optimize"):
        solver.ObjVal
    solver.addConstr(x == 3, "x")
    solver.addConstr(y == 4, "y")
    assert solver.optimize() == S.OPTIMAL and solver.ObjVal == 0  # no objective: no value
    v = solver.valueExpression
    assert (v(x), v(x + y), v(2 * x - y * 1.5), v((x - 1) * (y + 2) + 7)) == (3, 7, 0.0, 19)
    chain = x
    for _ in range(5000):  # far deeper than the interpreter's recursion limit
        chain = chain + 1
    assert v(chain) == 5003
    with pytest.raises(RuntimeError, match="unused"):
        v(unused)
    with pytest.raises(ValueError, match="暂不支持的操作符floatDiv"):
        v(md.float_div(x, y))
    with pytest.raises(AssertionError, match="children`的长度必须等于2"):
        v(-x)
    from docplex.cp.expression import build_cpo_expr

    with pytest.raises(AssertionError, match="必须是CpoFunctionCall,传入的是:"):
        v(build_cpo_expr([1, 2]))


def test_value_of_an_interval(solver):
    a = solver.newIntervalVar((0, 10), 3, None, None, "a")
    b = solver.newIntervalVar(None, 2, None, None, "b")
    assert isinstance(a, CpoIntervalVar) and a.get_start() == (0, 10) and a.get_size() == (3, 3)
    solver.addConstr(md.end_before_start(a, b), "prec")
    solver.addNoOverlap([a, b], None, "no")
    assert solver.numConstraints() == 2  # added at once
    solver.setObjective(md.end_of(b))
    assert solver.optimize() == S.OPTIMAL and solver.ObjVal == 5
    assert tuple(solver.valueExpression(b))[:2] == (3, 5)
    with pytest.raises(AssertionError, match="不支持is_present参数"):
        solver.newIntervalVar(None, 2, None, False, "c")


# ---------------------------------------------------------------------------------------------
# clear, and what was made before it


def test_the_engine_model_has_what_docplex_gives_a_new_model():
    """Each engine model has the fields CpoModel(name) gives a model, in its order and with its
    values (the modeler's functions among them); its containers are its own, and the configuration
    and the calling file are read for each model, clear() included."""
    import time

    import docplex.cp.expression as expression
    from docplex.cp.config import context
    from zarn.cplexcpsolver import CplexCpSolver

    t0 = time.time()
    s1, s2 = CplexCpSolver("first"), CplexCpSolver("second")
    raw = docplex_cp.CpoModel("first")
    m1, m2 = engine(s1), engine(s2)
    assert type(m1) is docplex_cp.CpoModel and list(vars(m1)) == list(vars(raw))
    for key, value in vars(raw).items():
        if key in ("create_time", "last_add_time"):
            assert t0 <= vars(m1)[key] <= time.time()
        else:
            assert type(vars(m1)[key]) is type(value) and vars(m1)[key] == value, key
    assert m1.source_file == raw.source_file == __file__.replace("\\", "/") and m2.name == "second"
    for key in ("expr_list", "kpis", "listeners", "callbacks", "blackbox_funs"):
        assert vars(m1)[key] is not vars(m2)[key] and vars(m1)[key] is not vars(raw)[key], key
    x = s1.addVar(0, 3, name="x")
    s1.addConstr(x >= 1, "c")
    m1.add_kpi(x, "k")
    assert len(m1.expr_list) == 1 and m2.expr_list == [] and list(m2.kpis) == [] and raw.expr_list == []
    # the configuration as it is when each model is made
    saved = context.model.add_source_location, context.model.cache.active
    try:
        context.model.add_source_location, context.model.cache.active = False, False
        s3 = CplexCpSolver("third")
        assert engine(s3).source_loc is False and expression._CACHE_ACTIVE is False
        context.model.add_source_location, context.model.cache.active = True, True
        s3.clear()
        assert engine(s3).source_loc is True and expression._CACHE_ACTIVE is True
    finally:
        context.model.add_source_location, context.model.cache.active = saved
    s1.clear()
    assert engine(s1) is not m1 and engine(s1).expr_list == [] and engine(s1).name == "first"
    assert engine(s1).get_all_variables() == []


def test_clear_starts_an_empty_model(solver):
    x = solver.addVar(0, 10, name="x")
    c = solver.addCpConstr(x <= 3, "c")
    solver.addConstr(x >= 1, "row")
    solver.setObjective(x)
    solver.Params.TimeLimit = 7
    lazy = entries(solver)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    solver.clear()
    solver.clear()
    assert entries(solver) is lazy and lazy == [] and solver.numConstraints() == 0
    assert engine(solver).get_name() == "t" and solver.Params.TimeLimit == 7
    assert solver._solver is None and solver._CplexCpSolver__line_expr_object is None
    assert solver.wall_time() == solver.nodes() == 0
    with pytest.raises(AssertionError):
        x.X
    # what was made before clear is refused, not silently put into the new model
    stale_constraint, stale_var = "is not a constraint of this model", "is not a variable of this model"
    with pytest.raises(ValueError, match=stale_constraint):
        c.OnlyEnforceIf(x == 1)
    with pytest.raises(ValueError, match=stale_var):
        solver.addConstr(x >= 2, "again")
    y = solver.addVar(0, 10, name="y")
    d = solver.addCpConstr(y >= 2, "d")
    with pytest.raises(ValueError, match=stale_constraint):
        c.OnlyEnforceIf(y == 1)  # the old handle's index now holds another constraint
    assert len(entries(solver)[0]) == 2
    with pytest.raises(ValueError, match=stale_var):
        d.OnlyEnforceIf(x == 1)
    assert solver.optimize() == S.OPTIMAL and y.X >= 2
    with pytest.raises(ValueError, match=stale_var):
        x.X


@pytest.mark.parametrize(
    "use",
    [
        lambda s, v: s.addConstr(v >= 1, "c"),
        lambda s, v: s.addConstrs([v >= 1], "c"),
        lambda s, v: s.setObjective(v),
        lambda s, v: s.setObjectiveN(v, 0),
        lambda s, v: s.addCpGenConstrMax(v, [1, 2], "m"),
        lambda s, v: s.setHint([(v, 1)]),
        lambda s, v: s.valueExpression(v),
    ],
)
def test_variables_of_another_model_are_refused(solver, use):
    from zarn.cplexcpsolver import CplexCpSolver

    foreign = CplexCpSolver("other").addVar(0, 3, name="foreign")
    x = solver.addVar(0, 3, name="x")
    solver.addConstr(x >= 0, "c")
    solver.optimize()
    before = (solver.numConstraints(), len(entries(solver)))
    with pytest.raises(ValueError, match="belongs to another model"):
        use(solver, foreign)
    assert (solver.numConstraints(), len(entries(solver))) == before


# ---------------------------------------------------------------------------------------------
# rows, general constraints and bookkeeping


@pytest.mark.parametrize("op", ["addConstrs", "addConstr"])
def test_collections_of_rows_are_checked_whole_first(solver, op):
    # addConstr hands a collection to the engine model too, which would add it item by item
    x = solver.addVar(0, 5, name="x")
    for bad in ([x >= 1, x <= 4, "x <= 3"], (x >= 1, 7), (c for c in [x >= 1, None])):
        with pytest.raises(TypeError, match=op):
            getattr(solver, op)(bad, "c")
    assert solver.numConstraints() == 0
    getattr(solver, op)((c for c in [x >= 1, x <= 4]), "c")
    assert solver.numConstraints() == 2 and len(solver.getConstrs()) == 2


@pytest.mark.parametrize(
    "make, lb, ub, expr",
    [
        (lambda x, y: x <= 5, -INF, 5, "x"),
        (lambda x, y: x >= 2, 2, INF, "x"),
        (lambda x, y: 2 <= x, 2, INF, "x"),
        (lambda x, y: 7 >= x + y, -INF, 7, "x + y"),
        (lambda x, y: x == 3, 3, 3, "x"),
        (lambda x, y: x + 1 <= y, -INF, 0, "x + 1 - y"),
        (lambda x, y: md.range(x - y, -2, 4), -2, 4, "x - y"),
    ],
)
def test_calc_lbub_and_expr(solver, make, lb, ub, expr):
    x, y = solver.addVar(0, 9, name="x"), solver.addVar(0, 9, name="y")
    got = solver.calc_lbub_and_expr(make(x, y))
    assert (got[0], got[1]) == (lb, ub)
    assert got[2] is x if expr == "x" else str(got[2]) == expr


@pytest.mark.parametrize("bad", [lambda x: x < 3, lambda x: x != 3, lambda x: x, lambda x: "x <= 3"])
def test_calc_lbub_and_expr_refuses_what_has_no_bounds(solver, bad):
    with pytest.raises(ValueError, match="only comparisons"):
        solver.calc_lbub_and_expr(bad(solver.addVar(0, 9, name="x")))


@pytest.mark.parametrize(
    "cmp_type, ok_num, sense, expected",
    [
        (CmpType.EQUAL, 1, ObjType.MINIMIZE, 8),  # exactly one of x >= 8, y >= 8 holds
        (CmpType.GREATER_EQUAL, 2, ObjType.MINIMIZE, 16),
        (CmpType.LESS_EQUAL, 0, ObjType.MAXIMIZE, 14),  # neither holds
    ],
)
def test_constr_or(solver, cmp_type, ok_num, sense, expected):
    x, y = solver.addVar(0, 10, name="x"), solver.addVar(0, 10, name="y")
    solver.addConstrOr([x >= 8, y >= 8], ok_num=ok_num, cmp_type=cmp_type)
    solver.setObjective(x + y)
    assert solver.optimize(sense) == S.OPTIMAL and solver.ObjVal == expected


def test_constr_or_needs_no_big_m_whatever_the_bounds(solver):
    # the count of constraints that hold is the engine's own: bounds far apart, or none, change nothing
    x = solver.addVar(0, 6 * 10**11, name="x")
    solver.addConstrOr([2 * x <= 5, x >= 10], 1, CmpType.GREATER_EQUAL)
    solver.setObjective(x)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and x.X == 6 * 10**11
    y = solver.addVar(-10**9, 10**9, name="y")
    solver.addConstrOr([y <= -5 * 10**8, y >= 5 * 10**8], M=20)  # a given M is not needed
    with pytest.raises(ValueError):
        solver.addConstrOr([y == 4], M=float("nan"))


@pytest.mark.parametrize(
    "constrs, kwargs, exc",
    [
        (lambda x: [x >= 1], dict(cmp_type=1), Exception),  # the plain number is no CmpType member
        (lambda x: [x >= 1, x < 2], {}, ValueError),
        (lambda x: [x >= 1, "x <= 2"], {}, ValueError),
    ],
)
def test_constr_or_adds_nothing_when_refused(solver, constrs, kwargs, exc):
    x = solver.addVar(0, 5, name="x")
    with pytest.raises(exc):
        solver.addConstrOr(constrs(x), **kwargs)
    assert solver.numConstraints() == 0


def test_general_constraints_end_to_end(solver):
    b1, b2, r_and, r_or, r_xor = (solver.addVar(vtype=Vtype.BINARY, name=n) for n in ("b1", "b2", "and", "or", "xor"))
    solver.addConstr(b1 == 1, "b1")
    solver.addConstr(b2 == 0, "b2")
    solver.addGenConstrAnd(r_and, [b1, b2], "and")
    solver.addGenConstrOr(r_or, [b1, b2], "or")
    solver.addGenConstrXOr(r_xor, [b1, b2], "xor")
    v, a = solver.addVar(-5, 5, name="v"), solver.addVar(0, 9, name="a")
    solver.addConstr(v == -3, "v")
    solver.addGenConstrAbs(a, v, None, "abs")
    # a product with one 0-1 factor, exact for factors of either sign
    z0, z1 = solver.addVar(-9, 9, name="z0"), solver.addVar(-9, 9, name="z1")
    solver.addGenConstrMultiply(z0, (b2, v), "p0")
    solver.addGenConstrMultiply(z1, (v, b1), "p1")
    # an indicator with a big-M from the bounds, and one over any constraint
    w, u = solver.addVar(0, 20, name="w"), solver.addVar(0, 20, name="u")
    solver.addGenConstrIndicator(b1, True, w, CmpType.GREATER_EQUAL, 12, None, "ind")
    solver.addIndicator(b2, False, u >= 15, "ind2")
    solver.addRange(w + u, 20, 30, "range")
    pw_x, pw_y = solver.addVar(0, 10, name="px"), solver.addVar(0, 100, name="py")
    solver.addConstr(pw_x == 7, "px")
    solver.addGenConstrPWL(pw_x, pw_y, [5], [10, 20], CmpType.EQUAL, None, "pwl")
    solver.setObjective(w + u)
    assert solver.optimize() == S.OPTIMAL
    values = {n: var.X for n, var in dict(r_and=r_and, r_or=r_or, r_xor=r_xor, a=a, z0=z0, z1=z1, py=pw_y).items()}
    assert values == dict(r_and=0, r_or=1, r_xor=1, a=3, z0=0, z1=-3, py=20)
    assert w.X >= 12 and u.X >= 15 and 20 <= w.X + u.X <= 30 and solver.ObjVal == 27


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s, x, b: s.addGenConstrMultiply(x, (x, x), "m"), RuntimeError, "At least one binary variable"),
        (lambda s, x, b: s.addGenConstrMultiply(x, (b, b, x), "m"), RuntimeError, "Only need two variables"),
        (lambda s, x, b: s.addGenConstrXOr(b, [b, b, b], "x"), ValueError, "length of vars must be 2"),
        (lambda s, x, b: s.addGenConstrAnd(b, [b, x], "a"), RuntimeError, "is not a binary variable"),
        (lambda s, x, b: s.addRange(x, 5, 1, "r"), ValueError, "min_value is bigger than max_value"),
        (lambda s, x, b: s.addIndicator(b, 2, x >= 1, "i"), ValueError, "binval"),
        (lambda s, x, b: s.addIndicator(x, 1, x >= 1, "i"), RuntimeError, "is not a binary variable"),
        (lambda s, x, b: s.addIndicator(b, 1, "x >= 1", "i"), TypeError, "constraint"),
    ],
)
def test_general_constraint_refusals_add_nothing(solver, call, exc, text):
    x, b = solver.addVar(0, 5, name="x"), solver.addVar(vtype=Vtype.BINARY, name="b")
    with pytest.raises(exc, match=text):
        call(solver, x, b)
    assert solver.numConstraints() == 0


def test_sos_through_the_shared_reformulation(solver):
    xs = [solver.addVar(0, 4, name=f"x{i}") for i in range(3)]
    assert solver.addSOS(SOSType.SOS1, xs) is None
    assert solver.numConstraints() > 0  # in the engine model at once
    solver.setObjective(solver.Sum(xs))
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and solver.ObjVal == 4
    assert sorted(x.X for x in xs) == [0, 0, 4]


@pytest.mark.parametrize("sos", [SOSType.SOS1, SOSType.SOS2])
def test_sos_with_a_member_without_bounds_adds_nothing(solver, sos):
    x, y = solver.addVar(-3, 4, name="x"), solver.addVar(0, 4, name="y")
    with pytest.raises(TypeError, match="addSOS takes variables"):
        solver.addSOS(sos, [x, y, x + y])
    assert solver.numConstraints() == 0
    solver.setObjective(x + y)
    assert solver.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and solver.ObjVal == 8  # no SOS row stayed behind


def test_small_operations(solver):
    x = solver.addVar(0, 5, name="x")
    assert solver.Sum([]) == 0 and str(solver.Sum([x, x])) == "0 + x + x"
    assert solver.calc_lbub_and_expr(x <= 2)[1] == 2
    solver.setTimeLimit(30)
    assert solver.Params.TimeLimit == 30 and engine(solver).get_parameters() is None
    solver.setHint([(x, 2)])
    assert engine(solver).get_starting_point()[x] == 2
    solver.setHint([])
    with pytest.raises(ValueError):
        solver.setHint([(x, 1, 2)])
    with pytest.warns(UserWarning, match="不支持设置线程数"):
        assert solver.setNumThreads(4) is None
    with pytest.raises(TypeError):
        solver.setNumThreads(num_threads=4)
    solver.addConstr(x >= 1, "c")
    solver.setObjective(x)
    solver.optimize()
    assert solver.numConstraints() == 1 and solver.numVars() == solver.numVars(Vtype.BINARY) == 1
    assert solver.getVars() == [x]


REFUSED = [
    ("setCpSolutionCallback", (None,)), ("showCpAssumptionResult", ()), ("debugHint", ()),
    ("addCpBoolAssumptions", ([],)), ("addVarsFromDomain", (2, 3)), ("addVarFromDomain", (None,)),
    ("addCpNoOverlap2D", ([], [], "n")), ("addCpCircuit", ([], "n")), ("addCpMultiCircuit", ([], "n")),
    ("addCpExactlyOneIsTrue", ([], "n")), ("addCpAtMostOneIsTrue", ([], "n")), ("addCpAtLeastOneIsTrue", ([], "n")),
    ("addCpExactlyNumIsTrue", ([],)), ("addCpBoolTrueXor", ([], "n")), ("addCpMapDomain", (None, [], 0, "n")),
    ("addCpGenConstrCumulative", ([], [], 1, "n")), ("addCpGenConstrAutomaton", ([], 0, [], [], "n")),
    ("addCpGenConstrFlowBalance", ([], [], 0, 1)), ("close", ()), ("write", ("m.cpo",)), ("read", ("m.cpo",)),
]


@pytest.mark.parametrize("op, args", REFUSED, ids=[op for op, _ in REFUSED])
def test_refused_operations(solver, op, args):
    x = solver.addVar(0, 5, name="x")
    solver.addConstr(x >= 1, "c")
    kwargs = {"domain": None} if op == "addVarsFromDomain" else {}
    with pytest.raises(NotImplementedError) as info:
        getattr(solver, op)(*args, **kwargs)
    assert info.value.args == () and str(info.value) == ""
    assert solver.numConstraints() == 1 and entries(solver) == []


def test_refused_operations_still_check_their_arguments(solver):
    with pytest.raises(TypeError):
        solver.addCpCircuit()
    with pytest.raises(TypeError):
        solver.addVarsFromDomain(2, 3)  # the keyword-only domain is missing
    with pytest.raises(NotImplementedError):
        solver.close()
    x = solver.addVar(0, 5, name="x")  # still usable after close
    solver.addConstr(x == 5, "c")
    assert solver.optimize() == S.OPTIMAL and x.X == 5


# ---------------------------------------------------------------------------------------------
# loading


def test_cp_layer_loads_only_for_a_cplex_cp_model(tmp_path):
    require_executable()
    marker = tmp_path / "config-ran"
    (tmp_path / "cpo_config.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    code = textwrap.dedent(
        """
        import os, sys
        import zarn
        m = zarn.CpModel()                      # CP-SAT
        l = zarn.Model("CPLEX")                 # CPLEX's linear layer
        loaded = [k for k in sys.modules if k.startswith("docplex.cp") or k == "zarn.cplexcpsolver"]
        print("before", loaded, os.path.exists(sys.argv[1]))
        c = zarn.CpModel("CPLEX_CP")
        print("after", "zarn.cplexcpsolver" in sys.modules, "docplex.cp.model" in sys.modules)
        """
    )
    r = subprocess.run([sys.executable, "-c", code, str(marker)], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert "before [] False" in r.stdout and "after True True" in r.stdout
