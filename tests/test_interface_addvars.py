"""The shared addVars body: index expansion, key order, generated names and the result."""
import importlib.util

import pytest

from zarn.constants import Vtype
from zarn.interface_ import _name_str
from zarn.func import name_str
from test_interface_support import RecordingModel

HAS_TUPLEDICT = importlib.util.find_spec("zarn.tupledict") is not None
C = Vtype.CONTINUOUS


def add_vars(m, *indices, name="x"):
    """Runs the shared body; returns the family, or None while zarn.tupledict is not built."""
    try:
        return m.addVars(*indices, lb=0, ub=4, vtype=C, name=name)
    except ImportError:
        if HAS_TUPLEDICT:
            raise
        return None


@pytest.fixture
def m():
    return RecordingModel(family=False)


@pytest.mark.parametrize("indices, keys, names", [
    ((3,), [0, 1, 2], ["x_0", "x_1", "x_2"]),
    ((True,), [0], ["x_0"]),
    ((False,), [], []),
    ((0,), [], []),
    ((-2,), [], []),
    ((-10**30,), [], []),
    ((2, 0), [], []),
    (("ab",), ["ab"], ["x_ab"]),
    (([5, 7],), [5, 7], ["x_5", "x_7"]),
    (([(0, 1), (1, "a")],), [(0, 1), (1, "a")], ["x_(0, 1)", "x_(1, 'a')"]),
    ((2, [5, 7]), [(0, 5), (0, 7), (1, 5), (1, 7)], ["x_(0, 5)", "x_(0, 7)", "x_(1, 5)", "x_(1, 7)"]),
    ((2, 3), [(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)],
     ["x_(0, 0)", "x_(0, 1)", "x_(0, 2)", "x_(1, 0)", "x_(1, 1)", "x_(1, 2)"]),
    # A tuple among several specifications is one value, spliced into the key.
    (("s", (1, 2)), [("s", 1, 2)], ["x_('s', 1, 2)"]),
    (("s", [1, 2]), [("s", 1), ("s", 2)], ["x_('s', 1)", "x_('s', 2)"]),
])
def test_keys_names_and_calls(m, indices, keys, names):
    family = add_vars(m, *indices)
    assert [c for c in m.calls if c[0] == "addVar"] == [("addVar", 0, 4, C, n) for n in names]
    if family is not None:
        assert list(family.keys()) == keys
        assert [v.VarName for v in family.values()] == names


def test_repeated_key_creates_every_variable(m):
    family = add_vars(m, [1, 1, 2])
    assert [c[4] for c in m.calls if c[0] == "addVar"] == ["x_1", "x_1", "x_2"]
    if family is not None:
        assert list(family.keys()) == [1, 2] and family[1] is m.vars[1]


@pytest.mark.parametrize("name, expected", [("", ["", ""]), (None, ["None_0", "None_1"])])
def test_base_names(m, name, expected):
    add_vars(m, 2, name=name)
    assert [v.VarName for v in m.vars] == expected


@pytest.mark.parametrize("bad", [2.0, {1: 2}, {1, 2}, range(3), None, (i for i in range(2))])
def test_other_specifications_refused_before_any_variable(m, bad):
    with pytest.raises(ValueError, match="error input"):
        m.addVars(2, bad, lb=0, ub=1, vtype=C)
    assert m.vars == []


def test_huge_count_refused_before_any_variable(m):
    with pytest.raises(OverflowError):
        m.addVars(2, 10**30, lb=0, ub=1, vtype=C)
    assert m.vars == []


@pytest.mark.parametrize("indices", [(0, 2**40), (2**40, 0), (2**62, [], 5), ([1, 2], -1, 2**40)])
def test_empty_product_returns_at_once(m, indices):
    family = add_vars(m, *indices)
    assert m.vars == []
    if family is not None:
        assert len(family) == 0


@pytest.mark.parametrize("indices", [(2**40,), (2**20, 2**20), (2**31, 2**31, 3), (list(range(10**4)),) * 4])
def test_product_too_large_is_refused_before_any_variable(m, indices):
    with pytest.raises(MemoryError, match="do not fit in memory"):
        m.addVars(*indices, lb=0, ub=1, vtype=C)
    assert m.vars == []


def test_no_index_terminates_with_empty_family(m):
    family = add_vars(m)
    assert m.vars == []
    if family is not None:
        assert len(family) == 0


def test_add_var_is_looked_up_on_the_model(m):
    created = []

    class Model(RecordingModel):
        def addVar(self, lb=0, ub=1, vtype=C, name=""):
            created.append((lb, ub, vtype, name))
            return name

    family = add_vars(Model(family=False), 2, name="y")
    assert created == [(0, 4, C, "y_0"), (0, 4, C, "y_1")]
    if family is not None:
        assert dict(family) == {0: "y_0", 1: "y_1"}


@pytest.mark.skipif(not HAS_TUPLEDICT, reason="zarn.tupledict is not built yet")
def test_result_is_a_tupledict(m):
    from zarn.tupledict import tupledict
    family = add_vars(m, 2, 2)
    assert type(family) is tupledict and len(family) == 4


@pytest.mark.parametrize("base, values, expected", [
    (None, (1,), ""), ("", (1, 2), ""), ("r", (2,), "r_2"), ("r", (1, 2), "r_[1,2]"), ("r", ((0, 1),), "r_(0, 1)"),
])
def test_name_str_filtering(base, values, expected):
    assert _name_str(base, *values) == expected
    if base:
        assert name_str(base, *values) == expected
