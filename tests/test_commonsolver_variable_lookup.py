"""The OR-Tools linear backend reads a variable's scaling marks and its expression form through the
engine's own attribute lookup (the instance, the class, Variable.__getattr__, the module's
VariableExpr and the builtins that hook uses). Every change a user makes to any step of that lookup
is seen when it is made, and forgotten when it is undone."""
import builtins

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")
natural = pytest.importorskip("ortools.linear_solver.python.linear_solver_natural_api")

from zarn import CmpType, Model, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402

# The marks of a scaled variable: its bounds are read divided by the factor.
MARKS = {"_enable_scale": True, "_scale_factor": 2}
# The big-M of x + y <= 3 with x in [0, 6], y in [0, 2]: 5; x marked (x in [0, 3]): 2; every
# variable marked (y in [0, 1] too): 1.
PLAIN_M, ONE_MARKED_M, ALL_MARKED_M = 5, 2, 1


def marked_hook(self, name):  # its code runs with the engine module's globals
    if name == "_enable_scale":
        return True
    if name == "_scale_factor":
        return 2
    return getattr(VariableExpr(self), name)  # noqa: F821


def swap(obj, name, value):
    """Sets obj.name to value; returns what undoes it."""
    missing = object()
    old = obj.__dict__.get(name, missing) if isinstance(obj, type) else getattr(obj, name, missing)
    setattr(obj, name, value)

    def undo():
        if old is missing:
            delattr(obj, name)
        else:
            setattr(obj, name, old)
    return undo


def instance_marks(x):
    for k, v in MARKS.items():
        setattr(x, k, v)
    return lambda: [delattr(x, k) for k in MARKS]


def subclass(x):
    x.__class__ = type("MarkedVariable", (pywraplp.Variable,), dict(MARKS))

    def undo():
        x.__class__ = pywraplp.Variable
    return undo


def class_attributes(cls):
    def change(x):
        undos = [swap(cls, k, v) for k, v in MARKS.items()]
        return lambda: [u() for u in undos]
    return change


def hook_replaced(x):
    original = pywraplp.Variable.__getattr__
    return swap(pywraplp.Variable, "__getattr__", lambda self, name: MARKS[name] if name in MARKS else original(self, name))


def hook_code_replaced(x):
    hook = pywraplp.Variable.__getattr__
    return swap(hook, "__code__", marked_hook.__code__)


def getattribute_added(x):
    def lookup(self, name):
        return MARKS[name] if name in MARKS else object.__getattribute__(self, name)
    return swap(pywraplp.Variable, "__getattribute__", lookup)


def expr_class_replaced(x):
    return swap(pywraplp, "VariableExpr", type("MarkedExpr", (natural.VariableExpr,), dict(MARKS)))


def expr_init_replaced(x):
    init = natural.VariableExpr.__init__

    def marked_init(self, var):
        init(self, var)
        for k, v in MARKS.items():
            setattr(self, k, v)
    return swap(natural.VariableExpr, "__init__", marked_init)


def expr_getattr_added(x):
    return swap(natural.LinearExpr, "__getattr__", lambda self, name: MARKS[name] if name in MARKS else
                object.__getattribute__(self, name))


def module_getattr_shadowed(x):
    return swap(pywraplp, "getattr", lambda obj, name: MARKS[name] if name in MARKS else builtins.getattr(obj, name))


CHANGES = {  # name: (change, big-M while it holds)
    "instance attributes": (instance_marks, ONE_MARKED_M),
    "subclass": (subclass, ONE_MARKED_M),
    "Variable class attributes": (class_attributes(pywraplp.Variable), ALL_MARKED_M),
    "Variable.__getattr__ replaced": (hook_replaced, ALL_MARKED_M),
    "Variable.__getattr__.__code__ replaced": (hook_code_replaced, ALL_MARKED_M),
    "Variable.__getattribute__ added": (getattribute_added, ALL_MARKED_M),
    "module VariableExpr replaced": (expr_class_replaced, ALL_MARKED_M),
    "VariableExpr class attributes": (class_attributes(natural.VariableExpr), ALL_MARKED_M),
    "LinearExpr class attributes": (class_attributes(natural.LinearExpr), ALL_MARKED_M),
    "VariableExpr.__init__ replaced": (expr_init_replaced, ALL_MARKED_M),
    "LinearExpr.__getattr__ added": (expr_getattr_added, ALL_MARKED_M),
    "module getattr shadowed": (module_getattr_shadowed, ALL_MARKED_M),
}


def indicator_m(m, x, y, z):
    """The big-M that addIndicator derives for x + y <= 3: the coefficient of its switch."""
    m.addIndicator(z, True, x + y <= 3, "")
    return m.getConstrs()[-1].GetCoefficient(z)


@pytest.mark.parametrize("change, changed_m", CHANGES.values(), ids=CHANGES.keys())
def test_bounds_follow_every_step_of_the_engine_lookup(change, changed_m):
    m = Model("CBC")
    x, y = m.addVar(0, 6, Vtype.CONTINUOUS, "x"), m.addVar(0, 2, Vtype.CONTINUOUS, "y")
    z = m.addVar(0, 1, Vtype.BINARY, "z")
    assert indicator_m(m, x, y, z) == pytest.approx(PLAIN_M)  # read once unchanged first
    undo = change(x)
    try:
        assert indicator_m(m, x, y, z) == pytest.approx(changed_m)
    finally:
        undo()
    assert indicator_m(m, x, y, z) == pytest.approx(PLAIN_M)
    # Changed before the first read of a fresh model too.
    m2 = Model("CBC")
    x2, y2 = m2.addVar(0, 6, Vtype.CONTINUOUS, "x"), m2.addVar(0, 2, Vtype.CONTINUOUS, "y")
    z2 = m2.addVar(0, 1, Vtype.BINARY, "z")
    undo = change(x2)
    try:
        assert indicator_m(m2, x2, y2, z2) == pytest.approx(changed_m)
    finally:
        undo()


def hide_coeffs(x):
    original = pywraplp.Variable.__getattr__

    def hook(self, name):
        if name == "GetCoeffs":
            raise AttributeError(name)
        return original(self, name)
    return swap(pywraplp.Variable, "__getattr__", hook)


OPERATIONS = {
    "addIndicator": lambda m, x, y, z: m.addIndicator(z, True, x + y <= 3, ""),
    "addGenConstrAnd": lambda m, x, y, z: m.addGenConstrAnd(z, [z], ""),
    "addGenConstrMax": lambda m, x, y, z: m.addGenConstrMax(x, CmpType.GREATER_EQUAL, [y, 3], ""),
    "addGenConstrMultiply": lambda m, x, y, z: m.addGenConstrMultiply(x, [z, y], ""),
}


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_a_variable_without_expression_form_is_refused(op):
    m = Model("CBC")
    x, y = m.addVar(0, 6, Vtype.CONTINUOUS, "x"), m.addVar(0, 2, Vtype.CONTINUOUS, "y")
    z = m.addVar(0, 1, Vtype.BINARY, "z")
    op(m, x, y, z)  # the lookup learnt unchanged
    undo = hide_coeffs(x)
    try:
        with pytest.raises(TypeError, match="must be a linear expression of this model's variables"):
            op(m, x, y, z)
    finally:
        undo()
    op(m, x, y, z)


def doubled_coeffs(self):
    """The terms of 2 * expr + 1."""
    coeffs = {k: 2 * v for k, v in natural.LinearExpr.GetCoeffs(self).items()}
    coeffs[natural.OFFSET_KEY] = coeffs.get(natural.OFFSET_KEY, 0) + 1
    return coeffs


def coeffs_hook(x):
    original = pywraplp.Variable.__getattr__

    def hook(self, name):
        return (lambda: doubled_coeffs(VariableExprOf(self))) if name == "GetCoeffs" else original(self, name)
    return swap(pywraplp.Variable, "__getattr__", hook)


def VariableExprOf(var):
    return natural.VariableExpr(var)


COEFF_CHANGES = {
    "Variable.__getattr__ replaced": coeffs_hook,
    "module VariableExpr replaced": lambda x: swap(
        pywraplp, "VariableExpr", type("DoubledExpr", (natural.VariableExpr,), {"GetCoeffs": doubled_coeffs})),
    "VariableExpr.GetCoeffs set": lambda x: swap(natural.VariableExpr, "GetCoeffs", doubled_coeffs),
    "instance attribute": lambda x: (setattr(x, "GetCoeffs", lambda: doubled_coeffs(VariableExprOf(x))),
                                     lambda: delattr(x, "GetCoeffs"))[1],
}


PlainVariable = type("PlainVariable", (pywraplp.Variable,), {})


def automatic_m(change, through_subclass):
    """The automatic big-M of x in [-10, 5] (1 + the largest |term| + |constant|), read while
    `change` holds; `through_subclass`: x of a subclass that adds nothing."""
    m = CommonModelSolver("CBC")
    x = m.addVar(-10, 5, Vtype.CONTINUOUS, "x")
    if through_subclass:
        x.__class__ = PlainVariable
    undo = change(x) if change else (lambda: None)
    try:
        return m.calc_ava_m(x)
    finally:
        undo()


@pytest.mark.parametrize("change", COEFF_CHANGES.values(), ids=COEFF_CHANGES.keys())
def test_a_variable_is_read_in_the_expression_form_in_force(change):
    assert automatic_m(None, False) == pytest.approx(11)
    changed = automatic_m(change, False)
    assert changed == pytest.approx(automatic_m(change, True))
    assert changed == pytest.approx(22)  # x read as 2 x + 1
    assert automatic_m(None, False) == pytest.approx(11)
