"""Every route by which a variable reaches the OR-Tools backend, through the backend and through the
Model facade: a variable of another model, or of this model before clear(), is refused with the one
ownership error; a call that raises leaves the model as it was (nothing is added before the last
argument is checked), and the model then solves as before."""
import math

import pytest

pytest.importorskip("ortools.linear_solver.pywraplp")

from zarn import INFINITY, CmpType, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402
from zarn.lineExpr import LineExpr  # noqa: E402
from zarn.model import Model  # noqa: E402

I, B, C = Vtype.INTEGER, Vtype.BINARY, Vtype.CONTINUOUS
FOREIGN = "not a variable of this model"


def base(make, sid):
    """x, y in [0, 5], a 0-1 variable b and one row; maximising x + y gives 8."""
    m = make(sid)
    x, y = m.addVar(0, 5, I, "x"), m.addVar(0, 5, I, "y")
    b = m.addVar(0, 1, B, "b")
    m.addConstr(x + y <= 8, "cap")
    return m, x, y, b


def solves_as_before(m, x, y):
    m.setObjective(x + y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL and m.ObjVal == pytest.approx(8)


def another_model(make, sid, m):
    other = make(sid)
    return other.addVar(0, 1, B, "f"), other


def before_clear(make, sid, m):
    # A model of its own, cleared: the variable made before clear() is refused after it.
    old = make(sid)
    v = old.addVar(0, 1, B, "f")
    old.clear()
    return v, old


def closed_model(make, sid, m):
    old = make(sid)
    v = old.addVar(0, 1, B, "f")
    old.close()
    return v, old


ORIGINS = {"another model": another_model, "before clear": before_clear, "closed model": closed_model}

# Each route takes the model, its x, y and b, and the foreign variable f, which comes last.
ROUTES = {
    "row, sum on the left": lambda m, x, y, b, f: m.addConstr(x + y + f <= 3, "r"),
    "row, sum on the right": lambda m, x, y, b, f: m.addConstr(x <= y + 2 * f, "r"),
    "row, equality": lambda m, x, y, b, f: m.addConstr(x + 1 == f - y, "r"),
    "rows": lambda m, x, y, b, f: m.addConstrs([x <= 3, y <= 4, f <= 1], "r"),
    "line expression": lambda m, x, y, b, f: m.addConstr(LineExpr([x, y, f]) <= 4, "r"),
    "range": lambda m, x, y, b, f: m.addRange(x + f, 0, 3, "r"),
    "objective": lambda m, x, y, b, f: m.setObjective(x + f),
    "weighted objective": lambda m, x, y, b, f: m.setObjectiveN(y - f, 0, weight=2),
    "hint": lambda m, x, y, b, f: m.setHint([(x, 1), (y, 2), (f, 1)]),
    "and": lambda m, x, y, b, f: m.addGenConstrAnd(b, [b, f], "g"),
    "or": lambda m, x, y, b, f: m.addGenConstrOr(b, [b, f], "g"),
    "xor": lambda m, x, y, b, f: m.addGenConstrXOr(b, [b, f], "g"),
    "max": lambda m, x, y, b, f: m.addGenConstrMax(x, CmpType.EQUAL, [y, 1, f], "g"),
    "min": lambda m, x, y, b, f: m.addGenConstrMin(x, CmpType.LESS_EQUAL, [y, f], "g"),
    "pwl": lambda m, x, y, b, f: m.addGenConstrPWL(x, f, [2], [0, 1], CmpType.EQUAL, None, "g"),
    "indicator": lambda m, x, y, b, f: m.addGenConstrIndicator(b, True, x + y, CmpType.LESS_EQUAL, f, None, "g"),
    "indicator switch": lambda m, x, y, b, f: m.addGenConstrIndicator(f, True, x, CmpType.LESS_EQUAL, 2, None, "g"),
    "add indicator": lambda m, x, y, b, f: m.addIndicator(b, True, x + f <= 3, "g"),
    "abs": lambda m, x, y, b, f: m.addGenConstrAbs(x, f, None, "g"),
    "product": lambda m, x, y, b, f: m.addGenConstrMultiply(x, [b, f], "g"),
    "k of n": lambda m, x, y, b, f: m.addConstrOr([x <= 1, y >= 2, f <= 2], 1, CmpType.GREATER_EQUAL, None, "g"),
    "sos": lambda m, x, y, b, f: m.addSOS(SOSType.SOS1, [x, y, f]),
    "interval": lambda m, x, y, b, f: m.newIntervalVar(x, 2, f, "g"),
    "no overlap": lambda m, x, y, b, f: m.addNoOverlap([_interval(m, x), _Interval(f, 1, f + 1)], None, "g"),
}


class _Interval:
    def __init__(self, start, size, end):
        self.start, self.size, self.end = start, size, end


def _interval(m, x):
    return _Interval(x, 1, x + 1)


@pytest.mark.parametrize("make", [CommonModelSolver, Model], ids=["backend", "facade"])
@pytest.mark.parametrize("origin", ORIGINS.values(), ids=ORIGINS.keys())
@pytest.mark.parametrize("route", ROUTES.values(), ids=ROUTES.keys())
def test_foreign_variables_are_refused_and_nothing_is_added(make, origin, route):
    m, x, y, b = base(make, "CBC")
    f, keep = origin(make, "CBC", m)
    before = (m.numVars(), m.numConstraints())
    with pytest.raises(ValueError, match=FOREIGN):
        route(m, x, y, b, f)
    assert (m.numVars(), m.numConstraints()) == before
    solves_as_before(m, x, y)
    del keep


READERS = {
    "valueExpression of the variable": lambda m, x, f: m.valueExpression(f),
    "valueExpression of a sum": lambda m, x, f: m.valueExpression(x + 2 * f),
    "X of the variable": lambda m, x, f: m.X(f),
}


@pytest.mark.parametrize("origin", ORIGINS.values(), ids=ORIGINS.keys())
@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_values_of_foreign_variables_are_refused(origin, read):
    # The engine answers 0, or the other model's value, for a column of another solver.
    m, x, y, b = base(Model, "CBC")
    f, keep = origin(Model, "CBC", m)
    solves_as_before(m, x, y)
    with pytest.raises(ValueError, match=FOREIGN):
        read(m, x, f)
    assert m.valueExpression(x + y) == pytest.approx(8)
    del keep


@pytest.mark.parametrize("sid", ["GLOP", "CLP"])
def test_duals_are_read_only_while_the_solution_stands(sid):
    m = Model(sid)
    x, y = m.addVar(0, INFINITY, name="x"), m.addVar(0, INFINITY, name="y")
    c1, c2 = m.addConstr(x + y <= 4, "c1"), m.addConstr(x + 3 * y <= 6, "c2")
    with pytest.raises(RuntimeError, match="Pi: there is no solution to read: the model has not been solved"):
        c1.Pi
    m.setObjective(2 * x + 3 * y)
    assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
    assert (c1.Pi, c2.Pi) == pytest.approx((1.5, 0.5))
    m.addConstr(x + y <= 100, "slack")  # the engine answers 0 for the old rows now
    with pytest.raises(RuntimeError, match="Pi: there is no solution to read: variables or rows were added"):
        c1.Pi
    m.optimize(ObjType.MAXIMIZE)
    assert (c1.Pi, c2.Pi) == pytest.approx((1.5, 0.5))


# A bad argument that comes last, after good ones; each call raises and adds nothing.
NAN = float("nan")
BAD_LAST = {
    "rows, an item that is no row": (lambda m, x, y, b: m.addConstrs([x <= 3, y <= 4, "a"], "r"), TypeError),
    "rows, a NaN bound": (lambda m, x, y, b: m.addConstrs((r for r in [x <= 3, y <= NAN]), "r"), ValueError),
    "and, a non-binary operand": (lambda m, x, y, b: m.addGenConstrAnd(b, [b, x], "g"), RuntimeError),
    "or, not a variable": (lambda m, x, y, b: m.addGenConstrOr(b, [b, "a"], "g"), TypeError),
    "max, an element that is no expression": (lambda m, x, y, b: m.addGenConstrMax(x, CmpType.EQUAL, [y, "a"]),
                                              TypeError),
    "min, a NaN element": (lambda m, x, y, b: m.addGenConstrMin(x, CmpType.GREATER_EQUAL, [y, NAN]), ValueError),
    "pwl, a level that is no number": (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, "a"],
                                                                             CmpType.EQUAL, None, "g"), TypeError),
    "pwl, a NaN level": (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, NAN], CmpType.EQUAL, None, "g"),
                         ValueError),
    "pwl, a sense that is no CmpType": (lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, 2],
                                                                              [CmpType.EQUAL] * 2 + [1], None, "g"),
                                        ValueError),
    "indicator, NaN M": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, 2, NAN, "g"),
                         ValueError),
    "indicator, infinite M": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, 2, math.inf,
                                                                         "g"), ValueError),
    "indicator, NaN side": (lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, CmpType.EQUAL, NAN, None, "g"),
                            ValueError),
    "abs, NaN M": (lambda m, x, y, b: m.addGenConstrAbs(x, y, NAN, "g"), ValueError),
    "product, no 0-1 factor": (lambda m, x, y, b: m.addGenConstrMultiply(x, [y, y], "g"), RuntimeError),
    "range, a bound that is no number": (lambda m, x, y, b: m.addRange(x, 0, "a", "g"), TypeError),
    "k of n, a row that is no row": (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2, "a"]), TypeError),
    "k of n, a continuous row counted exactly": (
        lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2, 0.5 * x <= 1], 1, CmpType.EQUAL), ValueError),
    "k of n, NaN count": (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], NAN, CmpType.GREATER_EQUAL), ValueError),
    "k of n, a count that is no number": (lambda m, x, y, b: m.addConstrOr([x <= 1], "a", CmpType.GREATER_EQUAL),
                                          TypeError),
    "k of n, bad comparison": (lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], 1, 1), Exception),
    "sos, an expression member": (lambda m, x, y, b: m.addSOS(SOSType.SOS2, [x, y, x + y]), AttributeError),
    "sos, NaN weight": (lambda m, x, y, b: m.addSOS(SOSType.SOS1, [x, y], [1, NAN]), ValueError),
    "no overlap, NaN M": (lambda m, x, y, b: m.addNoOverlap([_interval(m, x), _interval(m, y)], NAN, "g"),
                          ValueError),
    "no overlap, not an interval": (lambda m, x, y, b: m.addNoOverlap([_interval(m, x), x], None, "g"),
                                    AttributeError),
}


@pytest.mark.parametrize("sid", ["CBC", "SCIP"])
@pytest.mark.parametrize("call, error", BAD_LAST.values(), ids=BAD_LAST.keys())
def test_a_bad_last_argument_leaves_the_model_as_it_was(sid, call, error):
    m, x, y, b = base(CommonModelSolver, sid)
    before = (m.numVars(), m.numConstraints())
    with pytest.raises(error):
        call(m, x, y, b)
    assert (m.numVars(), m.numConstraints()) == before
    solves_as_before(m, x, y)


def test_rows_of_a_generator_are_read_whole_and_not_kept():
    import gc
    import weakref

    m, x, y, b = base(CommonModelSolver, "CBC")
    alive, read = [], []

    def rows(bad_at=None, fail_at=None):
        for i in range(6):
            read.append(i)
            if i == fail_at:
                raise KeyError("the generator's own error")
            r = y <= NAN if i == bad_at else x + y <= 10 + i
            alive.append(weakref.ref(r))
            yield r
            # The conditions already checked are dropped (no cycle keeps them: collection is off).
            assert sum(w() is not None for w in alive) <= 1

    was = gc.isenabled()
    gc.disable()
    try:
        m.addConstrs(rows(), "r")
    finally:
        if was:
            gc.enable()
    assert m.numConstraints() == 7 and [c.name() for c in m.getConstrs()[1:]] == [f"r_{i}" for i in range(6)]

    # A refused row: the rest is still read, then the refusal is raised and nothing is added.
    read.clear()
    with pytest.raises(ValueError, match="nan"):
        m.addConstrs(rows(bad_at=1), "s")
    assert read == list(range(6)) and m.numConstraints() == 7
    # The generator's own error comes first, as when the whole argument is read before any check.
    read.clear()
    with pytest.raises(KeyError, match="own error"):
        m.addConstrs(rows(bad_at=1, fail_at=4), "s")
    assert read == list(range(5)) and m.numConstraints() == 7
    solves_as_before(m, x, y)


def test_a_list_of_rows_is_read_as_it_was_at_the_call():
    # A coefficient whose conversion to float appends to the very list being read.
    from ortools.linear_solver import pywraplp

    m, x, y, b = base(CommonModelSolver, "CBC")
    rows = []

    class Coefficient:
        def __float__(self):
            rows.append(x <= 1)
            return 2.0

    class Odd(pywraplp.LinearExpr):
        def GetCoeffs(self):
            return {x: Coefficient()}

    rows[:] = [pywraplp.LinearConstraint(Odd(), 0, 4), y <= 3]
    m.addConstrs(rows, "r")
    assert len(rows) == 3 and [c.name() for c in m.getConstrs()] == ["cap", "r_0", "r_1"]


def _engine_sum_subclass():
    from ortools.linear_solver.python.linear_solver_natural_api import SumArray

    class Sum(SumArray):
        """The engine's sum under another class: rows of it are read by the general route."""

    return Sum


# The row's expression of each kind the engine's operators make, and one of a subclass of its sum.
def _kinds(x, term, constant):
    from ortools.linear_solver.pywraplp import LinearConstraint

    sub = _engine_sum_subclass()
    return {
        "sum": LinearConstraint(x + constant + term, -math.inf, 3),
        "variable": LinearConstraint(term if constant == 0 else term + constant, -math.inf, 3),
        "product": LinearConstraint(2 * (term if constant == 0 else term + constant), -math.inf, 3),
        "subclass of the sum": LinearConstraint(sub([x, constant, term]), -math.inf, 3),
    }


ROW_OPERATIONS = {
    "add indicator": lambda m, b, row: m.addIndicator(b, True, row, "g"),
    "k of n": lambda m, b, row: m.addConstrOr([row], 1, CmpType.GREATER_EQUAL, None, "g"),
}


def _rows(m):
    solver = m._CommonModelSolver__solver
    variables = solver.variables()
    return [(c.lb(), c.ub(), [c.GetCoefficient(v) for v in variables]) for c in solver.constraints()]


@pytest.mark.parametrize("op", ROW_OPERATIONS.values(), ids=ROW_OPERATIONS.keys())
def test_rows_of_every_expression_kind_are_checked_and_added_alike(op):
    # The same row, held by an expression of each kind: a foreign variable, an infinite constant and
    # an infinite coefficient raise the same error whatever the kind, and a good row (its constant
    # between its variables) adds the same engine rows, big-M included.
    errors = {}
    for case in ("foreign", "infinite constant", "infinite coefficient"):
        seen = set()
        for kind in ("sum", "subclass of the sum", "variable", "product"):
            m, x, y, b = base(CommonModelSolver, "CBC")
            f, keep = another_model(CommonModelSolver, "CBC", m)
            term = f if case == "foreign" else (y if case == "infinite constant" else math.inf * y)
            constant = math.inf if case == "infinite constant" else 0
            if kind == "variable" and case == "infinite coefficient":
                continue  # a lone variable has coefficient 1
            before = _rows(m)
            with pytest.raises(Exception) as raised:
                op(m, b, _kinds(x, term, constant)[kind])
            seen.add((type(raised.value), str(raised.value).replace("'x'", "").replace("'y'", "")))
            assert _rows(m) == before
            del keep
        errors[case] = seen
    assert all(len(seen) == 1 for seen in errors.values()), errors
    assert FOREIGN in next(iter(errors["foreign"]))[1]
    made = {}
    for kind in ("sum", "subclass of the sum", "variable", "product"):
        m, x, y, b = base(CommonModelSolver, "CBC")
        op(m, b, _kinds(x, y, 0.1)[kind])
        m.setObjective(x + y)
        assert m.optimize(ObjType.MAXIMIZE) is OptimizationStatus.OPTIMAL
        made[kind] = (_rows(m), m.ObjVal)
    assert made["sum"] == made["subclass of the sum"]
    assert len(made["variable"][0]) == len(made["product"][0]) == len(made["sum"][0])


def test_indicator_rows_reach_a_replaced_addConstr_as_before():
    # The backend's own addConstr and a replaced one write the same engine rows; the replaced one
    # is handed each row built on the expression less its constant.
    seen = []

    class Recording(CommonModelSolver):
        def addConstr(self, lin_expr, name):
            seen.append(str(lin_expr))
            return super().addConstr(lin_expr, name)

    rows = {}
    for cls in (CommonModelSolver, Recording):
        m, x, y, b = base(cls, "CBC")
        m.addIndicator(b, True, x + y <= 3, "i")
        m.addIndicator(b, False, x + 2 <= y, "j")
        rows[cls] = _rows(m)
    assert rows[CommonModelSolver] == rows[Recording]
    assert seen[-2:] == ["(((x + y) - 0.0) - (7 * (-b + 1))) <= 3.0", "((((x + 2) - y) - 2.0) - (7 * b)) <= -2.0"]
