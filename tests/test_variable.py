"""zarn.variable: the common attributes of OR-Tools linear variables, IntervalVar, Var and CpVar."""
import gc
import subprocess
import sys
import textwrap

import pytest
from ortools.linear_solver import pywraplp
from ortools.sat.python import cp_model
from ortools.util.python.sorted_interval_list import Domain

from zarn.interface_ import IVar


@pytest.fixture(autouse=True, scope="module")
def _load_variable_module():
    # Loaded when these tests run, not when pytest collects them: loading installs read-only
    # properties on every OR-Tools linear variable of the process.
    global variable, CpVar, CpVarAffine, IntervalVar, Var
    import zarn.variable as variable
    from zarn.variable import CpVar, CpVarAffine, IntervalVar, Var


def run_isolated(code):
    """Runs code in a fresh interpreter (the attributes are installed once per process)."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()


# ---------------------------------------------------------------------------------------------
# The common attributes of OR-Tools linear variables


def test_attributes_installed_only_by_zarn_variable_and_reach_older_variables():
    assert run_isolated(
        """
        from ortools.linear_solver import pywraplp
        import zarn, zarn.lineExpr
        print(hasattr(pywraplp.Variable, "X"))
        s = pywraplp.Solver.CreateSolver("GLOP")
        x = s.NumVar(1, 4, "early")
        import zarn.variable
        print(x.VarName, x.LB, x.UB)
        """
    ) == ["False", "early", "1.0", "4.0"]


@pytest.fixture
def lp():
    s = pywraplp.Solver.CreateSolver("GLOP")
    x = s.NumVar(0, 5, "x")
    s.Maximize(x)
    return s, x


def test_attributes_read_the_engine_each_time(lp):
    s, x = lp
    assert s.Solve() == pywraplp.Solver.OPTIMAL
    assert (x.X, x.VarName, x.LB, x.UB) == (x.solution_value(), "x", 0.0, 5.0) == (5.0, "x", 0.0, 5.0)
    x.SetBounds(-2, 3)
    assert (x.LB, x.UB) == (-2.0, 3.0)


@pytest.mark.parametrize("name", ["X", "VarName", "LB", "UB"])
def test_attributes_are_the_var_properties_and_read_only(lp, name):
    _, x = lp
    assert getattr(pywraplp.Variable, name) is Var.__dict__[name]
    assert isinstance(Var.__dict__[name], property)
    with pytest.raises(AttributeError):
        setattr(x, name, 1)


def test_linear_variable_is_neither_var_nor_ivar(lp):
    _, x = lp
    assert not isinstance(x, (Var, IVar))
    assert Var.__mro__[1:3] == (pywraplp.Variable, IVar)


def test_second_import_changes_nothing():
    import importlib

    before = pywraplp.Variable.X
    importlib.import_module("zarn.variable")
    assert pywraplp.Variable.X is before


def test_module_surface():
    assert variable.__doc__ == "\n变量\n"
    names = [n for n in vars(variable) if not n.startswith("__")]
    assert names == [
        "Fraction", "reduce", "Any", "List", "Optional", "Variable", "IntVar", "CpSolver", "cp_model_helper",
        "Domain", "IVar", "IntervalVar", "Var", "custom_gcd", "custom_lcm_multiple", "scale_constr",
        "update_infos", "CpVarAffine", "CpVar",
    ]


# ---------------------------------------------------------------------------------------------
# IntervalVar


def test_interval_var_holds_its_objects():
    a, b, c = object(), [1], "end"
    r = IntervalVar(a, b, c)
    assert (r.start, r.size, r.end) == (a, b, c) and r.size is b
    k = IntervalVar(start=a, size=b, end=c)
    assert (k.start, k.size, k.end) == (a, b, c)
    assert r != k
    r.start = 7
    assert r.start == 7
    assert IntervalVar.__doc__ is None


@pytest.mark.parametrize("args, kwargs", [((1, 2), {}), ((1, 2, 3, 4), {}), ((1, 2), {"stop": 3})])
def test_interval_var_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        IntervalVar(*args, **kwargs)


# ---------------------------------------------------------------------------------------------
# CpVar


class Backend:
    """The part of the CP-SAT backend that CpVar uses."""

    def __init__(self, model):
        self.model = model
        self.solver = cp_model.CpSolver()

    def solve(self):
        assert self.solver.solve(self.model) in (cp_model.OPTIMAL, cp_model.FEASIBLE)

    def valueExpression(self, expression):
        if type(expression) is CpVarAffine:
            expression = expression.new_constr(False)
        return self.solver.value(expression)


@pytest.fixture
def cp():
    model = cp_model.CpModel()
    backend = Backend(model)

    def var(lb, ub, name, enable_scale=True, factor=None, domain=None, is_bool=False):
        d = domain if domain is not None else Domain(lb, ub)
        return CpVar(model.model_proto, d, is_bool, name, backend, enable_scale, factor, True)

    return model, backend, var


def test_cpvar_fields_and_engine_part(cp):
    model, backend, var = cp
    x = var(5, 25, "x", factor=10)
    assert (x._solver, x._is_bool, x._name, x._enable_scale, x._scale_factor) == (backend, False, "x", True, 10)
    assert x._model is model.model_proto
    assert isinstance(x, cp_model.IntVar) and isinstance(x, IVar)
    assert (x.VarName, x.LB, x.UB) == ("x", 5, 25)
    assert len(model.model_proto.variables) == 1


def test_cpvar_domain_and_name_are_the_engines(cp):
    model, _, var = cp
    x = var(5, 25, "x")
    assert (x._domain.flattened_intervals(), x._name) == ([5, 25], "x")
    # the engine's copy is the one read: a change through the engine shows at once
    x.with_domain(Domain(1, 3))
    assert (x.LB, x.UB, x._domain.flattened_intervals()) == (1, 3, [1, 3])
    # a value set on the variable takes precedence, as a field would
    x._domain, x._name = Domain(7, 9), "renamed"
    assert (x.LB, x.UB, x._name, x.VarName) == (7, 9, "renamed", "x")


def test_cpvar_bounds_from_value_domain(cp):
    _, _, var = cp
    x = var(None, None, "v", domain=Domain.from_values([4, 1, 9]))
    assert (x.LB, x.UB) == (1, 9)


@pytest.mark.parametrize(
    "enable_scale, factor, engine_value, expected",
    [(True, 10, 17, 1.7), (True, 1, 3, 3.0), (True, None, 17, 17), (False, 10, 17, 17)],
)
def test_cpvar_x_divides_by_the_factor(cp, enable_scale, factor, engine_value, expected):
    model, backend, var = cp
    x = var(0, 25, "x", enable_scale, factor)
    model.add_linear_constraint(x, engine_value, engine_value)
    backend.solve()
    assert x.X == expected and type(x.X) is type(expected)


def test_cpvar_is_unhashable(cp):
    _, _, var = cp
    x = var(0, 1, "x")
    with pytest.raises(TypeError):
        hash(x)
    with pytest.raises(TypeError):
        {x}


@pytest.mark.parametrize(
    "build, infos",
    [
        (lambda x: x + 2, ["x", "*", 1, "+", 2]),
        (lambda x: 2 + x, [2, "+", ["x", "*", 1]]),
        (lambda x: x - 2, ["x", "*", 1, "-", 2]),
        (lambda x: 2 - x, [2, "-", ["x", "*", 1]]),
        (lambda x: x * 2, ["x", "*", 2]),
        (lambda x: 2 * x, [2, "*", "x"]),
        (lambda x: x / 4, [0.25, "*", "x"]),
        (lambda x: x / True, [1.0, "*", "x"]),
    ],
)
def test_cpvar_operators_with_scaling_build_chains(cp, build, infos):
    _, _, var = cp
    x = var(0, 10, "x")
    chain = build(x)
    assert type(chain) is CpVarAffine
    assert named(chain._infos) == infos


def named(infos):
    return [named(i) if isinstance(i, list) else (i.name if isinstance(i, CpVar) else i) for i in infos]


@pytest.mark.parametrize(
    "build",
    [lambda x: x + 2, lambda x: 2 + x, lambda x: x - 2, lambda x: 2 - x, lambda x: x * 2, lambda x: 2 * x,
     lambda x: x / 4, lambda x: x >= 3, lambda x: x <= 3, lambda x: x == 3],
)
def test_cpvar_operators_without_scaling_are_the_engines(cp, build):
    _, _, var = cp
    x = var(0, 10, "x", enable_scale=False, factor=10)
    e = build(x)
    assert type(e) is not CpVarAffine
    assert type(e).__module__.startswith("ortools")


def test_left_operand_decides(cp):
    _, _, var = cp
    x = var(0, 10, "x", factor=10)
    y = var(0, 10, "y", enable_scale=False)
    assert type(x + y) is CpVarAffine
    assert type(y + x) is not CpVarAffine


FIELDS = ["_solver", "_is_bool", "_enable_scale", "_scale_factor", "_model"]


@pytest.mark.parametrize("field", FIELDS)
def test_a_field_written_or_deleted_on_one_variable_stays_with_it(cp, field):
    # variables made alike hold the same values: a write to one of them must not reach the others
    _, _, var = cp
    xs = [var(0, 5, f"x{i}", factor=10) for i in range(4)]
    before = [getattr(x, field) for x in xs]
    setattr(xs[1], field, "written")
    delattr(xs[2], field)
    assert [getattr(xs[i], field) for i in (0, 3)] == [before[0], before[3]]
    assert getattr(xs[1], field) == "written"
    with pytest.raises(AttributeError, match=field):
        getattr(xs[2], field)
    # the other fields of both are as they were
    for f in FIELDS:
        if f != field:
            assert getattr(xs[1], f) is getattr(xs[0], f) and getattr(xs[2], f) is getattr(xs[0], f)
    # a variable made afterwards with the first values takes those values
    assert getattr(var(0, 5, "z", factor=10), field) is before[0]


def test_variables_made_before_a_collection_keep_their_fields():
    # a model dropped with its variables, and another one made after it: each variable reads its own
    # model's fields, also when the old ones were freed by the cyclic collector
    import weakref

    from zarn import CpModel

    for _ in range(3):
        m = CpModel(enable_scale=True)
        x = m.addVar(0, 3, name="x")
        m.setObjective(x)  # a cycle: the backend holds the objective, which holds x
        backend = weakref.ref(m._model)
        del m, x
        gc.collect()
        assert backend() is None
    m = CpModel(enable_scale=True)
    ys = [m.addVar(0, 3, name=f"y{i}", scale_factor=s) for i, s in enumerate([None, 2, None, 2])]
    assert [y._solver for y in ys] == [m._model] * 4
    assert [y._scale_factor for y in ys] == [None, 2, None, 2]


@pytest.mark.parametrize(
    "build, scaled",
    [
        (lambda x, y: x + 2, True), (lambda x, y: 2 + x, True), (lambda x, y: x - y, True),
        (lambda x, y: 2 - x, True), (lambda x, y: x * 2, True), (lambda x, y: 2 * x, True),
        (lambda x, y: y + x, False), (lambda x, y: y * 3, False), (lambda x, y: 3 - y, False),
    ],
)
@pytest.mark.parametrize("subclassed", [False, True])
def test_operators_follow_the_left_operand_and_the_switch(cp, build, scaled, subclassed):
    _, _, var = cp
    if subclassed:  # a subclass reaches the same operators through the class's methods

        class Sub(CpVar):
            pass

        model, backend, _ = cp
        x = Sub(model.model_proto, Domain(0, 10), False, "x", backend, True, 10, True)
    else:
        x = var(0, 10, "x", factor=10)
    y = var(0, 10, "y", enable_scale=False)
    assert (type(build(x, y)) is CpVarAffine) == scaled
    # the switch is read at every operation
    x._enable_scale, y._enable_scale = y._enable_scale, x._enable_scale
    assert (type(build(x, y)) is CpVarAffine) == (not scaled)


def test_operator_errors_reach_the_caller(cp):
    _, _, var = cp
    x = var(0, 10, "x", enable_scale=False)
    with pytest.raises(TypeError):
        x + "a"
    with pytest.raises(TypeError):
        "a" - x
    del x._enable_scale
    with pytest.raises(AttributeError, match="_enable_scale"):
        x + 1
    with pytest.raises(AttributeError, match="_enable_scale"):
        x <= 1
    assert type(x < 1).__module__.startswith("ortools")  # not ours: the engine's own


INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


@pytest.mark.parametrize(
    "build, bounds",
    [
        (lambda x: x >= 3, [0, INT64_MAX]),
        (lambda x: 3 <= x, [0, INT64_MAX]),
        (lambda x: x <= 3, [INT64_MIN, 0]),
        (lambda x: 3 >= x, [INT64_MIN, 0]),
        (lambda x: x == 3, [0, 0]),
        (lambda x: 3 == x, [0, 0]),
    ],
)
def test_cpvar_comparisons_scale_into_integers(cp, build, bounds):
    _, _, var = cp
    x = var(0, 100, "x", factor=10)
    c = build(x)  # x stands for x'/10: x' - 30 compared with 0
    assert type(c).__name__ == "BoundedLinearExpression"
    assert (c.coeffs, c.offset, c.bounds.flattened_intervals()) == ([1], -30, bounds)


def test_cpvar_engine_only_operators(cp):
    _, _, var = cp
    x = var(0, 100, "x", factor=10)
    for e in (x > 3, x < 3, x != 3, -x):
        assert type(e) is not CpVarAffine


@pytest.mark.parametrize("enable_scale", [True, False])
def test_cpvar_invert_is_the_engines_negation(cp, enable_scale):
    _, _, var = cp
    b = var(0, 1, "b", enable_scale, is_bool=True)
    assert str(~b) == str(b.negated()) == "not(b)"


@pytest.mark.parametrize("divisor, error, text", [(0, ZeroDivisionError, None), ("a", AssertionError, "被除数必须是数字")])
def test_cpvar_division_errors(cp, divisor, error, text):
    _, _, var = cp
    x = var(0, 10, "x")
    with pytest.raises(error) as info:
        x / divisor
    if text:
        assert str(info.value) == text


@pytest.mark.parametrize(
    "model, domain, name, is_var_change, text",
    [
        # Neither four- nor three-argument engine construction exists here: the second error propagates.
        ("proto", Domain(0, 1), "x", False, "incompatible constructor arguments"),
        ("proto", "0..1", "x", True, "with_domain"),
        ("proto", Domain(0, 1), None, True, "with_name"),
        # the engine would dereference a bad model description
        (None, Domain(0, 1), "x", True, "CpModelProto"),
        ("model", Domain(0, 1), "x", True, "CpModelProto"),
    ],
)
def test_cpvar_constructor_errors_reach_the_caller(model, domain, name, is_var_change, text):
    m = cp_model.CpModel()
    arg = {"proto": m.model_proto, "model": m, None: None}[model]
    with pytest.raises(TypeError, match=text):
        CpVar(arg, domain, False, name, None, True, None, is_var_change)
    # refused before the engine adds anything: no half-made variable spoils the model
    assert len(m.model_proto.variables) == 0


def test_scaled_model_solves_end_to_end(cp):
    model, backend, var = cp
    x = var(0, 1000, "x", factor=100)  # real value 0..10 in steps of 0.01
    y = var(0, 10, "y")
    model.add(0.29 * x <= 1)
    model.add((x + y) / 2 <= 3)
    model.maximize(x)
    backend.solve()
    assert x.X == 3.44  # 0.29 * 3.44 <= 1 < 0.29 * 3.45
