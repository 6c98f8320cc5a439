"""The OR-Tools linear backend calls the engine's functions directly where the Python path would
reach the same function (a variable's bounds, the backend's own addVar inside addVars). Whatever a
user changes on that path (a subclass, an instance or class attribute) is taken as the Python path
takes it, and both give the same values, counts and errors."""
import math

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")

from zarn import Model, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402

ENGINES = ["CBC", "GLOP", "SCIP"]


# ---------------------------------------------------------------------------------------------
# Bounds of a variable: LB and UB follow the lb/ub method the variable finds.

class Sub(pywraplp.Variable):
    def lb(self):
        return 11.0

    def ub(self):
        return 12.0


def replace_class_methods(monkeypatch, x):
    monkeypatch.setattr(pywraplp.Variable, "lb", lambda self: 21.0)
    monkeypatch.setattr(pywraplp.Variable, "ub", lambda self: 22.0)
    return 21.0, 22.0


def replace_on_instance(monkeypatch, x):
    x.lb = lambda: 31.0
    x.ub = lambda: 32.0
    return 31.0, 32.0


def subclass(monkeypatch, x):
    x.__class__ = Sub
    return 11.0, 12.0


def class_method_reading_engine(monkeypatch, x):
    # Another function on the class that calls the engine's own: same value, through that function.
    calls = []
    own_lb, own_ub = pywraplp.Variable.lb, pywraplp.Variable.ub
    monkeypatch.setattr(pywraplp.Variable, "lb", lambda self: calls.append("lb") or own_lb(self))
    monkeypatch.setattr(pywraplp.Variable, "ub", lambda self: calls.append("ub") or own_ub(self))
    return -3.0, 7.5


def infinite_ub(monkeypatch, x):
    monkeypatch.setattr(pywraplp.Variable, "ub", lambda self: math.inf)
    return -3.0, 1e12  # the engine's infinity reads back as the package's INFINITY


BOUND_CHANGES = {
    "none": lambda monkeypatch, x: (-3.0, 7.5),
    "class methods replaced": replace_class_methods,
    "instance attributes": replace_on_instance,
    "subclass": subclass,
    "class method calling the engine": class_method_reading_engine,
    "infinite bound from a method": infinite_ub,
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("change", BOUND_CHANGES.values(), ids=BOUND_CHANGES.keys())
def test_bounds_follow_the_method_found(monkeypatch, engine, change):
    b = CommonModelSolver(engine)
    x = b.addVar(-3, 7.5, Vtype.CONTINUOUS, "x")
    lb, ub = change(monkeypatch, x)
    assert (x.LB, x.UB) == (lb, ub)
    assert (x.LB, x.UB) == (x.lb(), x.ub()) or math.isinf(x.ub())
    monkeypatch.undo()
    if type(x) is pywraplp.Variable and "lb" not in vars(x):
        assert (x.LB, x.UB) == (-3.0, 7.5)


def test_bound_errors_are_the_methods_own(monkeypatch):
    b = CommonModelSolver("CBC")
    x = b.addVar(-3, 7.5, Vtype.CONTINUOUS, "x")
    y = b.addVar(0, 1, Vtype.BINARY, "y")
    # A method that raises: its error, unchanged.
    monkeypatch.setattr(pywraplp.Variable, "lb", lambda self: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        x.LB
    monkeypatch.undo()
    # A variable without its engine handle: the engine's own error, as lb() gives it.
    del y.this
    for read, method in (("LB", "lb"), ("UB", "ub")):
        with pytest.raises(Exception) as direct:
            getattr(y, method)()
        with pytest.raises(Exception) as through:
            getattr(y, read)
        assert (type(through.value), str(through.value)) == (type(direct.value), str(direct.value))
    assert (x.LB, x.UB) == (-3.0, 7.5)


# ---------------------------------------------------------------------------------------------
# addVars: the backend's own addVar is called directly; any other addVar is called per key.

def own(engine):
    return CommonModelSolver(engine), None


class Recording(CommonModelSolver):
    def addVar(self, lb=0.0, ub=float("inf"), vtype=Vtype.CONTINUOUS, name=""):
        self.calls.append(name)
        return CommonModelSolver.addVar(self, lb, ub, vtype, name)


def subclass_add_var(engine):
    b = Recording(engine)
    b.calls = []
    return b, b.calls


def instance_add_var(engine):
    b = CommonModelSolver(engine)
    calls = []
    own_add_var = b.addVar
    b.addVar = lambda lb, ub, vtype, name: calls.append(name) or own_add_var(lb, ub, vtype, name)
    return b, calls


def other_models_add_var(engine):
    # The backend's own function, bound to another model: the variables are that model's.
    b, other = CommonModelSolver(engine), CommonModelSolver(engine)
    b.addVar = other.addVar
    return b, other


MAKERS = {"own": own, "subclass": subclass_add_var, "instance attribute": instance_add_var}

FAMILIES = [
    ((3,), dict(lb=0, ub=5, vtype=Vtype.INTEGER, name="v")),
    ((2, ["a", "b"]), dict(lb=-1.5, ub=1e12, name="w")),
    ((2,), dict(vtype=Vtype.BINARY, lb=-4, ub=9)),
    (([],), dict(name="none")),
]


def family_state(b, family):
    return ([(k, v.name(), v.LB, v.UB, v.integer(), v.v_type) for k, v in family.items()],
            b.numVars(), b._num_coutinuous_vars, b._num_inter_vars, b._num_binary_vars)


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("maker", [subclass_add_var, instance_add_var], ids=["subclass", "instance attribute"])
def test_add_vars_same_family_through_any_add_var(engine, maker):
    for indices, kw in FAMILIES:
        (b0, _), (b1, calls) = own(engine), maker(engine)
        f0, f1 = b0.addVars(*indices, **kw), b1.addVars(*indices, **kw)
        assert family_state(b0, f0) == family_state(b1, f1)
        assert len(calls) == len(f1)  # the override made every variable
        assert all(c == v.name() for c, v in zip(calls, f1.values()) if c)
        for v in f0.values():
            assert v._solver is b0 and v._engine is b0._CommonModelSolver__solver


def test_add_vars_with_another_models_add_var():
    b, other = other_models_add_var("CBC")
    family = b.addVars(2, name="v")
    assert b.numVars() == 0 and other.numVars() == 2
    assert all(v._solver is other for v in family.values())


BAD = {
    "vtype": dict(vtype="I"),
    "nan bound": dict(lb=float("nan")),
    "bound the engine refuses": dict(ub="x"),
    "name with NUL": dict(name="v\0"),
}


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("kw", BAD.values(), ids=BAD.keys())
def test_add_vars_errors_through_any_add_var(engine, kw):
    outcomes = []
    for maker in MAKERS.values():
        b, _ = maker(engine)
        with pytest.raises(Exception) as e:
            b.addVars(2, **kw)
        outcomes.append((type(e.value), str(e.value), b.numVars(), b._num_coutinuous_vars))
    assert len(set(outcomes)) == 1, outcomes


def test_add_vars_through_the_facade_names_and_counts():
    m = Model("CBC")
    m.addVar(name="v_0")  # the engine needs unique names: the family's first is renamed
    family = m.addVars(2, name="v")
    own_names = [v.VarName for v in family.values()]
    r = Recording("CBC")
    r.calls = []
    r.addVar(name="v_0")
    assert [v.name() for v in r.addVars(2, name="v").values()] == own_names


# ---------------------------------------------------------------------------------------------
# Rows, the objective and new variables reach the engine through the objects' engine handles: the
# same coefficients as the engine's own Add; an object without its handle fails as the engine fails.

@pytest.mark.parametrize("engine", ENGINES)
def test_rows_and_objective_as_the_engine_makes_them(engine):
    b = CommonModelSolver(engine)
    x, y = b.addVar(0, 4, Vtype.CONTINUOUS, "x"), b.addVar(-2, 3, Vtype.CONTINUOUS, "y")
    raw = pywraplp.Solver.CreateSolver(engine)
    rx, ry = raw.NumVar(0, 4, "x"), raw.NumVar(-2, 3, "y")
    rows = [b.addConstr(2 * x - 3 * y + 1 <= 7, "r"), b.addConstr(x + y >= -1, "")]
    raw_rows = [raw.Add(2 * rx - 3 * ry + 1 <= 7, "r"), raw.Add(rx + ry >= -1, "")]
    for row, raw_row in zip(rows, raw_rows):
        assert (row.lb(), row.ub()) == (raw_row.lb(), raw_row.ub())
        assert [row.GetCoefficient(v) for v in (x, y)] == [raw_row.GetCoefficient(v) for v in (rx, ry)]
    b.setObjective(x - 2 * y + 5)
    b.optimize()
    raw.Minimize(rx - 2 * ry + 5)
    raw.Solve()
    assert b.ObjVal == pytest.approx(raw.Objective().Value())
    assert b.numConstraints() == raw.NumConstraints() and b.numVars() == raw.NumVariables()


def test_a_column_without_its_handle_fails_as_in_the_engine():
    b = CommonModelSolver("CBC")
    x, y = b.addVar(0, 4, name="x"), b.addVar(0, 4, name="y")
    del y.this
    solver = b._CommonModelSolver__solver
    with pytest.raises(Exception) as engine_error:
        solver.Constraint(0, 1, "probe").SetCoefficient(y, 1.0)
    with pytest.raises(Exception) as ours:
        b.addConstr(x + 0 <= 3, "ok") and b.addConstr(x + y <= 3, "bad")
    assert type(ours.value) is type(engine_error.value)
