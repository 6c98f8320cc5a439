"""What the Gurobi backend reads per call (bounds as numbers, the engine's type codes, the model handle
of a variable, the facade's objective record) gives what Python itself would, also where the value is
at the edge of what a double holds, the engine's classes change, or a field is of a subclass."""
import math
import warnings

import pytest

gp = pytest.importorskip("gurobipy")

from zarn import Model, Vtype  # noqa: E402
from zarn.gurobisolver import GurobiSolver  # noqa: E402

B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS
NAN = float("nan")
BIG = 2**53


@pytest.fixture(params=["backend", "facade"])
def m(request):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield GurobiSolver("g") if request.param == "backend" else Model("GUROBI", "g")


def engine(m):
    return getattr(m, "_Model__model", m)._GurobiSolver__model


# (lb, ub, vtype, engine bounds after update, or the error text)
BOUNDS = [
    (-(2**60), 2**60, B, (0.0, 1.0)),          # ints beyond a double's exact range, clipped to 0-1
    (0.5, 0.5, B, "变量lb > ub"),               # 0.5 rounds up as a lower bound, down as an upper one
    (NAN, 1, B, "the lower bound of a variable is nan"),  # compared, it would fix the variable
    (0, NAN, B, "the upper bound of a variable is nan"),
    (True, True, B, (1.0, 1.0)),               # bools are numbers here too
    (0, 1.0, B, (0.0, 1.0)),
    (-10**40, 10**40, C, (-math.inf, math.inf)),
    (-1e30, 1e30, C, (-math.inf, math.inf)),
    (-7, 2.5, C, (-7.0, 2.5)),
    (-(10**12) + 3, 10**12 - 1, C, (-1e12 + 3, 1e12 - 1)),  # just inside the finite range
    (NAN, 1, C, "the lower bound of a variable is nan"),
    (0, NAN, C, "the upper bound of a variable is nan"),
    (1.5, 2.5, I, (2.0, 2.0)),
    (False, 3, I, (0.0, 3.0)),
]


@pytest.mark.parametrize("lb, ub, vtype, want", BOUNDS)
def test_bounds_of_a_new_variable(m, lb, ub, vtype, want):
    if isinstance(want, str):
        with pytest.raises(Exception, match=want):
            m.addVar(lb, ub, vtype, "v")
        return
    v = m.addVar(lb, ub, vtype, "v")
    engine(m).update()
    assert (v.LB, v.UB, v.VType) == (*want, vtype.value)


def test_an_int_order_beyond_a_doubles_reach_is_exact():
    # 2**53 + 1 and 2**53 are the same double: only the facade's exact comparison tells them apart.
    m = Model("GUROBI", "g")
    with pytest.raises(Exception, match="变量lb > ub"):
        m.addVar(BIG + 1, BIG, C, "v")
    m.addVar(BIG, float(BIG), C, "w")  # equal: accepted


def test_the_engines_type_codes_are_read_again_when_grb_changes(m, monkeypatch):
    assert m.addVar(0, 5, C, "a") is not None
    monkeypatch.setattr(gp.GRB, "CONTINUOUS", gp.GRB.INTEGER)
    v = m.addVar(0, 5, C, "b")
    monkeypatch.undo()
    w = m.addVar(0, 5, C, "c")
    engine(m).update()
    assert (v.VType, w.VType) == ("I", "C")


def test_the_model_handle_of_a_variable_is_what_python_reads(m, monkeypatch):
    other = gp.Model("o")
    b = [m.addVar(0, 1, B, f"b{i}") for i in range(3)]
    engine(m).update()
    m.addGenConstrAnd(b[0], [b[1], b[2]], "ok")

    # A handle held by the variable itself.
    saved = b[1].__dict__["_cmodel"]
    b[1].__dict__["_cmodel"] = other._cmodel
    with pytest.raises(ValueError, match="not a variable of this model"):
        m.addGenConstrAnd(b[0], [b[1], b[2]], "foreign")
    # None: the engine's own lookup answers, as Python would.
    del b[1].__dict__["_cmodel"]
    with pytest.raises(Exception) as got:
        m.addGenConstrAnd(b[0], [b[1], b[2]], "none")
    with pytest.raises(type(got.value)):
        b[1]._cmodel
    b[1].__dict__["_cmodel"] = saved

    # A class attribute that takes precedence over the instance's.
    monkeypatch.setattr(gp.Var, "_cmodel", property(lambda v: other._cmodel), raising=False)
    with pytest.raises(ValueError, match="not a variable of this model"):
        m.addGenConstrAnd(b[0], [b[1], b[2]], "class")
    monkeypatch.undo()
    m.addGenConstrAnd(b[0], [b[1], b[2]], "again")
    engine(m).update()
    assert [g.GenConstrName for g in engine(m).getGenConstrs()] == ["ok", "again"]


class Entries(list):
    """An objective record that notes the calls made on it."""

    def __init__(self, *a):
        super().__init__(*a)
        self.calls = []

    def clear(self):
        self.calls.append("clear")
        super().clear()

    def append(self, item):
        self.calls.append("append")
        super().append(item)


@pytest.mark.parametrize("kind", [list, Entries])
def test_set_objective_keeps_the_record_in_its_own_list(kind):
    m = Model("GUROBI", "g")
    x = m.addVar(0, 4, C, "x")
    stale = ("stale", 1, "old")
    m._multi_object_expr = kind([stale])
    record = m._multi_object_expr
    m.setObjective(2 * x)
    assert m._multi_object_expr is record
    assert len(record) == 1 and record[0][1:] == (1, "单一目标")
    if kind is Entries:
        assert record.calls == ["clear", "append"]
    # A refused objective leaves the record as it was, in the same list.
    m._flag_objective_n = None
    with pytest.raises(Exception):
        m.setObjective(object())
    assert m._multi_object_expr is record and len(record) == 1 and record[0][1:] == (1, "单一目标")
