import collections
import copy
import gc
import itertools
import pickle
import random

import numpy as np
import pytest

import zarn
from zarn.tupledict import ITupledict, tupledict
from zarn.types import TupleDict


class Term:
    """A stand-in for an engine expression: records how it was added and multiplied."""

    def __init__(self, text):
        self.text = text

    def __add__(self, other):
        return Term(f"({self.text}+{getattr(other, 'text', other)})")

    def __radd__(self, other):
        return Term(f"({other}+{self.text})")

    def __mul__(self, c):
        return Term(f"{self.text}*{c}")

    def __repr__(self):
        return self.text


def td_of(keys, values=None):
    values = values if values is not None else [Term(f"x{k}") for k in keys]
    return tupledict([[k, v] for k, v in zip(keys, values)])


@pytest.fixture
def quad():
    return td_of([(1, 2, 3, 4), (2, 3, 4, 5), (3, 4, 5, 6)], ["a", "b", "c"])


# ----------------------------------------------------------------------------------------------
# Classes


def test_class_structure():
    assert zarn.tupledict is tupledict and zarn.TupleDict is TupleDict is ITupledict
    assert tupledict.__bases__ == (ITupledict,)
    assert issubclass(ITupledict, collections.UserDict)
    assert ITupledict.__abstractmethods__ == {
        "prod", "select", "sum", "quicksum", "quickselect", "quickprod", "keyset", "keyPatternSet"}
    assert not tupledict.__abstractmethods__
    assert TupleDict[int, int, int].__origin__ is ITupledict
    for cls in (ITupledict, TupleDict):
        with pytest.raises(TypeError):
            cls()
    td = tupledict()
    assert isinstance(td, collections.UserDict) and len(td) == 0 and td._dim is None
    assert tupledict.__doc__.strip() == "the keys are a tuplelist."
    assert ITupledict.__doc__ is None
    assert "快速求和" in ITupledict.sum.__doc__
    assert "快速挑选符合模式的items" in tupledict.quickselect.__doc__
    assert "coeff为一个dict类型" in tupledict.prod.__doc__
    assert "按pattern匹配的key集合" in ITupledict.keyset.__doc__
    assert "按pattern匹配的key pattern集合" in ITupledict.keyPatternSet.__doc__


def test_abstract_operations_give_none_through_the_base(quad):
    assert ITupledict.select(quad, "*", "*", "*", "*") is None
    assert ITupledict.prod(quad, {}, "*") is None


def test_partial_subclass_stays_abstract():
    class Half(ITupledict):
        def select(self, *pattern):
            return []

    with pytest.raises(TypeError):
        Half()


# ----------------------------------------------------------------------------------------------
# Construction, stores, reads


def test_construction_from_pairs_and_mapping():
    td = tupledict([[(1, 2), "a"], [(3, 4), "b"], [(1, 2), "c"]])
    assert list(td.items()) == [((1, 2), "c"), ((3, 4), "b")]
    assert td._dim == 2
    td = tupledict({1: "a"}, z=3)
    assert list(td.keys()) == [1, "z"] and td._dim == 1
    td.update(other=4)  # the mapping argument is positional only
    assert td["other"] == 4
    with pytest.raises(TypeError, match="at most 1 argument"):
        td.update({}, {})
    with pytest.raises(ValueError, match="长度1与tupledict中的维度2"):
        tupledict({(1, 2): "a"}, z=3)  # the keyword key has another length
    assert tupledict([])._dim is None and len(tupledict([])) == 0
    with pytest.raises(TypeError):
        tupledict([[[1], "x"]])  # a list is no key


@pytest.mark.parametrize("pairs, error", [
    ([(1, 2, 3)], "too many values to unpack (expected 2)"),
    ([(1,)], "not enough values to unpack (expected 2, got 1)"),
    ([5], "cannot unpack non-iterable int object"),
])
def test_construction_with_bad_pairs(pairs, error):
    with pytest.raises((TypeError, ValueError), match=error.replace("(", r"\(").replace(")", r"\)")):
        tupledict(pairs)


def test_read_missing_key_and_missing_hook(quad):
    with pytest.raises(KeyError) as info:
        quad[9, 9, 9, 9]
    assert info.value.args == ((9, 9, 9, 9),)

    class WithDefault(tupledict):
        def __missing__(self, key):
            return "default"

    assert WithDefault([[1, "a"]])[2] == "default"


def test_item_read_by_subscript_follows_the_class_and_the_data():
    td = tupledict([[(1, 2), "a"]])
    assert td[1, 2] == "a" == td.__getitem__((1, 2)) == ITupledict.__getitem__(td, (1, 2))

    class Doubled(tupledict):
        def __getitem__(self, key):
            return 2 * super().__getitem__(key)

    assert Doubled([[(1, 2), "a"]])[1, 2] == "aa"

    td.data = collections.UserDict({(1, 2): "b"})  # another mapping than a dict: UserDict's rules
    assert td[1, 2] == "b"
    with pytest.raises(KeyError):
        td[3, 4]

    class Patched(tupledict):
        pass

    p = Patched([[(1, 2), "a"]])
    Patched.__getitem__ = lambda self, key: ("patched", key)
    assert p[1, 2] == ("patched", (1, 2))
    del Patched.__getitem__
    assert p[1, 2] == "a"

    # `data` as the class or a base defines it after reads through the instance's own entry
    class Layered(tupledict):
        pass

    class Inner(Layered):
        pass

    q = Inner([[(1, 2), "a"]])
    assert q[1, 2] == "a" and q[1, 2] == "a"
    Layered.data = property(lambda self: {(1, 2): "from the base"})
    assert q[1, 2] == "from the base"
    del Layered.data
    assert q[1, 2] == "a"
    q.data = {(1, 2): "c"}
    assert q[1, 2] == "c"
    del q.data
    with pytest.raises(AttributeError):
        q[1, 2]


def test_first_key_fixes_the_key_length_and_other_lengths_are_refused():
    td = tupledict()
    td[1, 2] = "a"
    with pytest.raises(ValueError, match=r"键\(1, 2, 3\)的长度3与tupledict中的维度2不匹配"):
        td[1, 2, 3] = "b"
    with pytest.raises(ValueError, match="长度1"):
        td.update({5: "c"})
    assert dict(td) == {(1, 2): "a"} and td._dim == 2
    scalar = tupledict([["abc", 1]])
    assert scalar._dim == 1  # a string key is one position
    with pytest.raises(ValueError, match="形式不一致"):
        scalar[("x",)] = 2
    with pytest.raises(TypeError):
        tupledict()[[1, 2]] = 1  # unhashable: the base's error, after the length is fixed


# ----------------------------------------------------------------------------------------------
# Queries: the documented cases


def test_scalar_keys():
    td = td_of([3, 1, 2], ["a", "b", "c"])
    assert td.select() == ["a", "b", "c"]
    assert td.select("*") == ["b", "c", "a"]
    assert td.select([2, 3]) == ["c", "a"]
    assert td.select(1) == ["b"]
    assert td.select("-") == ["b", "c", "a"]
    assert td.keyPatternSet("-") == [1, 2, 3]
    assert td.keyset("*") == [1, 2, 3] and td.keyset() == [3, 1, 2]
    assert td._key_np_array().tolist() == [3, 1, 2]


@pytest.mark.parametrize("op, pattern, expected", [
    ("select", ("*", "*", [3, 4], 4), ["a"]),
    ("select", ("*", "*", "*", "*"), ["a", "b", "c"]),
    ("select", ("*", "*", (5, 3), "*"), ["a", "c"]),
    ("select", ("*", "*", [], "*"), []),
    ("keyPatternSet", ("-", "*", [3, 4], 4), [["*", 2, 3, 4]]),
    ("keyPatternSet", ("*", "*", "*", "*"), [[1, 2, 3, 4], [2, 3, 4, 5], [3, 4, 5, 6]]),
    ("keyPatternSet", (), [[1, 2, 3, 4], [2, 3, 4, 5], [3, 4, 5, 6]]),
    ("keyset", ("-", "*", [3, 4], 4), [[2, 3, 4]]),
    ("keyset", ("*", "-", "*", "*"), [[1, 3, 4], [2, 4, 5], [3, 5, 6]]),
    ("keyset", (), [[1, 2, 3, 4], [2, 3, 4, 5], [3, 4, 5, 6]]),
    ("keyset", ("-", "-", "-", "-"), [[]]),
])
def test_queries_on_four_position_keys(quad, op, pattern, expected):
    assert getattr(quad, op)(*pattern) == expected


def test_query_order_and_projection():
    td = td_of([(2, 1), (1, 2), (1, 1)])
    assert td.keyset("*", "-") == [[1], [2]]
    assert td.keyset("*", "*") == [[1, 1], [1, 2], [2, 1]]
    assert td.keyset() == [[2, 1], [1, 2], [1, 1]]
    assert td_of([(1, 2, 5), (3, 4, 5), (3, 4, 6)]).keyPatternSet("-", "-", 5) == [["*", "*", 5]]
    rows = td.keyset()
    rows[0].append(99)  # the rows are new lists
    assert td.keyset() == [[2, 1], [1, 2], [1, 1]]


def test_sum_results():
    x = Term("x")
    assert td_of([1], [x]).sum() is x
    assert td_of([1], [x]).quicksum("*") is x
    total = td_of([1, 2, 3], [1, 2, 3]).sum()
    assert total == 6 and isinstance(total, np.integer)
    empty_match = td_of([(1, 2)], [1]).sum(9, "*")
    assert empty_match == 0 and type(empty_match) is int
    folded = td_of([1, 2, 3], [Term("a"), Term("b"), Term("c")]).quicksum()
    assert folded.text == "((a+b)+c)"
    assert td_of([1, 2], [2, Term("b")]).sum().text == "(2+b)"
    # a run of one class, then a nested sequence: NumPy's sum, which refuses the ragged list
    with pytest.raises(ValueError, match="sequence"):
        td_of([1, 2, 3], [Term("a"), Term("b"), [1, 2]]).sum()


def test_empty_dictionary_checks_nothing():
    td = tupledict()
    for pattern in [(), ("*",), (1, 2, 3), (1.5,)]:
        assert td.select(*pattern) == []
        assert td.keyset(*pattern) == []
    assert type(td.sum()) is int and td.sum() == 0 and td.quicksum(1, 2) == 0
    assert td.keyPatternSet("-", "*") == [] and td.prod({}, "*") == 0
    assert td._key_np_array("*").size == 0
    only_empty_tuple = tupledict([[(), "v"]])
    assert only_empty_tuple.select() == [] and only_empty_tuple.keyset() == []


@pytest.mark.parametrize("pattern, error, text", [
    (("*",), AssertionError, "传入的pattern长度1与tupledict中的维度2不匹配"),
    (("*", "*", "*"), AssertionError, "传入的pattern长度3与tupledict中的维度2不匹配"),
    ((1.5, "*"), ValueError, "匹配模式1.5异常"),
    (("*", None), ValueError, "匹配模式None异常"),
    (({1}, "*"), ValueError, r"匹配模式\{1\}异常"),
])
@pytest.mark.parametrize("op", ["select", "sum", "quicksum", "quickselect", "keyset", "keyPatternSet",
                                "_key_np_array"])
def test_pattern_errors(op, pattern, error, text):
    td = td_of([(1, 2), (2, 3)])
    with pytest.raises(error, match=text):
        getattr(td, op)(*pattern)
    with pytest.raises(error, match=text):
        td.prod({}, *pattern)


def test_key_np_array_forms():
    td = td_of([(1, 2), (2, 3)])
    arr = td._key_np_array()
    assert arr is td._key_array and arr.dtype == np.int64 and arr.shape == (2, 2)
    assert td._key_np_array(9, "*").shape == (0, 2)
    assert td_of([(1, 2.5), (2, 3.5)]).keyset() == [[1.0, 2.5], [2.0, 3.5]]
    strings = td_of([("a", "b"), ("c", "d")])
    assert strings._key_np_array("*", "-").tolist() == [["a"], ["c"]]
    assert tupledict()._key_np_array().shape == (0,)
    static = tupledict._key_np_array_(np.array([[3, 1], [1, 2], [1, 1]]), 1, "*")
    assert static.tolist() == [[1, 1], [1, 2]] and static.dtype == np.int64
    # a given key array may repeat a key: the result is still distinct and sorted
    assert tupledict._key_np_array_(np.array([3, 1, 3])).tolist() == [1, 3]
    assert tupledict._key_np_array_(np.array([3, 1, 3]), "*").tolist() == [1, 3]
    assert tupledict._key_np_array_(np.array([[1, 2], [1, 2], [0, 1]]), "*", "*").tolist() == [[0, 1], [1, 2]]


# ----------------------------------------------------------------------------------------------
# prod


def test_prod_coefficient_lookup():
    td = td_of([(1, 2), (1, 3), (2, 2)])
    coeff = {(1, "*"): 2, (1, 3): 5}
    assert repr(td.prod(coeff, "*", "*")) == "(x(1, 2)*2+x(1, 3)*5)"
    assert repr(td.prod(coeff)) == "x(1, 3)*5"
    assert repr(td.quickprod({"*": 3})) == "((x(1, 2)*3+x(1, 3)*3)+x(2, 2)*3)"
    zero = td.prod({"*": 3}, "*", "*")
    assert zero == 0.0 and isinstance(zero, float)
    assert repr(td.prod({("*", "*"): 4}, 1, "*")) == "(x(1, 2)*4+x(1, 3)*4)"
    # an explicit 0 beats the wildcard entry
    assert repr(td.prod({(1, "*"): 2, (1, 3): 0}, "*", "*")) == "x(1, 2)*2"
    assert td.prod({"*": 3}, 9, "*") == 0 and type(td.prod({}, 9, "*")) is int
    with pytest.raises(TypeError):
        td.prod({5: 1}, "*", "*")  # a number key supports no "*" test


def test_prod_on_one_index_family():
    td = td_of([0, 1, 2])
    assert repr(td.quickprod({0: 1.5, "*": 1}, "*")) == "((x0*1.5+x1*1)+x2*1)"
    assert repr(td.prod({"*": 2}, "*")) == "((x0*2+x1*2)+x2*2)"
    assert td_of([0, 1], [2, 3]).prod({0: 1, 1: 10}) == 32


def test_is_match_coeff_key():
    assert tupledict()._is_match_coeff_key({1: 2}, 1) is True
    assert tupledict()._is_match_coeff_key({1: 2}, 3) is None


# ----------------------------------------------------------------------------------------------
# Mends


@pytest.mark.parametrize("change, keys_after", [
    (lambda td: td.__delitem__((1, 1)), [[1, 2], [2, 1]]),
    (lambda td: td.pop((1, 2)), [[1, 1], [2, 1]]),
    (lambda td: td.popitem(), [[1, 1], [1, 2]]),
    (lambda td: td.clear(), []),
    (lambda td: td.update({(3, 3): "n"}), [[1, 1], [1, 2], [2, 1], [3, 3]]),
    (lambda td: td.__ior__({(0, 0): "n"}), [[0, 0], [1, 1], [1, 2], [2, 1]]),
    (lambda td: td.setdefault((0, 5), "n"), [[0, 5], [1, 1], [1, 2], [2, 1]]),
    (lambda td: td.__setitem__((1, 1), "new value"), [[1, 1], [1, 2], [2, 1]]),
])
def test_key_cache_follows_every_change(change, keys_after):
    td = td_of([(2, 1), (1, 2), (1, 1)])
    assert td.keyset("*", "*") == [[1, 1], [1, 2], [2, 1]]  # index built
    change(td)
    assert td.keyset("*", "*") == keys_after
    assert td.select("*", "*") == [td[tuple(k)] for k in keys_after]
    assert td._dim == 2


@pytest.mark.parametrize("change, keys_after", [
    (lambda d: (d.pop((2, 2)), d.__setitem__((5, 5), "n")), [[0, 1], [1, 0], [1, 1], [2, 0], [5, 5]]),
    (lambda d: d.__setitem__((0, 1), d.pop((0, 1))), [[1, 0], [1, 1], [2, 0], [2, 2], [0, 1]]),
    (lambda d: (d.clear(), d.update({(7, 7): "n", (6, 6): "m"})), [[7, 7], [6, 6]]),
])
def test_changes_made_to_data_directly_are_seen(change, keys_after):
    td = td_of([(0, 1), (1, 0), (1, 1), (2, 0), (2, 2)])
    td.keyset("*", "*")
    change(td.data)  # the same number of keys, behind the index's back
    assert td._key_ok is None
    assert td.keyset() == keys_after
    assert td.select("*", "*") == [td[tuple(k)] for k in sorted(keys_after)]


def test_changes_that_break_the_key_shape_raise():
    td = td_of([(0, 1), (2, 2)])
    td.keyset("*", "*")
    del td.data[2, 2]
    td.data[5] = "scalar"
    with pytest.raises(ValueError, match="形式不一致"):
        td.keyset("*", 2)


class CountedKey:
    """A key component that counts the hashing and equality tests run on it."""

    calls = 0

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        CountedKey.calls += 1
        return hash(self.value)

    def __eq__(self, other):
        CountedKey.calls += 1
        return isinstance(other, CountedKey) and other.value == self.value


@pytest.mark.parametrize("keys", [
    [(0, "a"), (1, "b"), (2.5, None), (True, "c")],  # plain components: no index tables built
    [(CountedKey(1), 0), (CountedKey(2), 0)],  # components with their own hashing: the index built
    [3, 1, 2],
    [()],  # empty tuple keys: no elements
])
def test_whole_selection_reads_values_in_order_and_leaves_a_fresh_key_cache(keys):
    td = td_of(keys, values=list(range(10, 10 + len(keys))))
    expected = [] if keys == [()] else list(range(10, 10 + len(keys)))
    CountedKey.calls = 0
    assert td.select() == expected and td._key_ok is True
    hooks = CountedKey.calls
    assert td.sum() == sum(expected) and td.select() == expected
    assert CountedKey.calls == hooks  # a fresh index is not rebuilt
    # the tables, built only now for plain keys, answer queries as an index built at once does
    if keys != [()]:
        other = td_of(keys, values=list(range(10, 10 + len(keys))))
        pattern = ("*",) * (len(keys[0]) if isinstance(keys[0], tuple) else 1)
        assert td.keyset(*pattern) == other.keyset(*pattern) and td.select(*pattern) == other.select(*pattern)
        assert td._key_array.tolist() == other._key_array.tolist()


@pytest.mark.parametrize("change, error", [
    (lambda d: (d.pop((2, 2)), d.__setitem__(5, "scalar")), "形式不一致"),
    (lambda d: (d.pop((2, 2)), d.__setitem__((5, 5, 5), "long")), "不匹配"),
])
def test_whole_selection_checks_keys_changed_in_data_directly(change, error):
    td = td_of([(0, 1), (2, 2)])
    td.select()
    change(td.data)
    for read in (td.select, td.sum):
        with pytest.raises(ValueError, match=error):
            read()
    assert td._key_ok is None


class Emptying:
    """A key component whose hook (hash, order or text form) empties the dictionary holding it."""

    def __init__(self, value, hook):
        self.value, self.hook, self.td = value, hook, None

    def _empty(self):
        if self.td is not None and len(self.td.data) > 3:
            self.td.data.clear()
            gc.collect()

    def __hash__(self):
        if self.hook == "hash" and self.value == 5:
            self._empty()
        return hash(self.value)

    def __eq__(self, other):
        return isinstance(other, Emptying) and other.value == self.value

    def __lt__(self, other):
        if self.hook == "order":
            self._empty()
        return self.value < other.value


class EmptyingText(str):
    td = None
    __hash__ = str.__hash__
    __eq__ = str.__eq__

    def __str__(self):
        self.td.data.clear()
        gc.collect()
        return "changed"


@pytest.mark.parametrize("hook, error", [
    ("hash", "changed size"),  # while the index is built
    ("order", "被改变"),        # while the rows are sorted
    ("text", "被改变"),         # while the keys are returned
])
def test_component_code_that_empties_the_dictionary_during_a_query(hook, error):
    td = tupledict()
    for i in range(30):
        comp = EmptyingText(f"a{i}") if hook == "text" else Emptying(i, hook)
        td[comp, "b" * 40 + str(i)] = i
        comp.td = td
    with pytest.raises(RuntimeError, match=error):
        td.keyset("*", "*")
    gc.collect()
    td[1, 2] = "after"
    assert td.keyset("*", "*") == [[1, 2]]


def test_store_under_present_key_keeps_its_place():
    td = td_of([(2, 1), (1, 2)], ["a", "b"])
    td.keyset()
    td[2, 1] = "z"
    assert td.keyset() == [[2, 1], [1, 2]] and td.select("*", "*") == ["b", "z"]


def test_mixed_strings_and_numbers_keep_their_objects():
    td = td_of([(1, "a"), (2, "b"), ("c", 3)], ["v1", "v2", "v3"])
    assert td.keyset() == [[1, "a"], [2, "b"], ["c", 3]]
    assert td.select("*", "*") == ["v1", "v2", "v3"]
    assert td.select(1, "*") == ["v1"] and td.select("1", "*") == []
    assert td.keyset("*", "-") == [[1], [2], ["c"]]
    assert td.prod({(1, "a"): 2, ("c", 3): 3}, "*", "*") == "v1v1v3v3v3"
    arr = td._key_np_array()
    assert arr.dtype == object and arr[0, 0] == 1 and arr[2, 0] == "c"
    scalar = td_of(["b", 2, "a", 1.5, True])
    assert scalar.keyset("*") == [True, 1.5, 2, "a", "b"]  # numbers first, then strings


def test_sort_order_of_mixed_components():
    nan = float("nan")
    td = td_of([(nan, 0), (2, 0), (-1.5, 0), ("b", 0), ("a", 0), (None, 0), ((2, 1), 0), ((1, 9), 0)])
    rows = td.keyset("*", "-")
    assert rows[:3] == [[-1.5], [2], [rows[2][0]]] and rows[2][0] != rows[2][0]  # NaN after numbers
    assert rows[3:] == [["a"], ["b"], [None], [(1, 9)], [(2, 1)]]  # then strings, then by type name


@pytest.mark.parametrize("op", ["select", "sum", "quicksum", "quickselect"])
def test_dash_selects_like_star(op):
    td = td_of([(2, 1), (1, 2), (1, 1)], [10, 20, 30])
    by_star = getattr(td, op)("*", "*")
    assert getattr(td, op)("-", "*") == by_star
    assert getattr(td, op)(1, "-") == getattr(td, op)(1, "*")
    assert td.prod({(1, 1): 1, (1, 2): 2}, "-", "*") == td.prod({(1, 1): 1, (1, 2): 2}, "*", "*") == 70


# ----------------------------------------------------------------------------------------------
# Forwarding and overrides


def test_quick_operations_forward_through_the_receiver():
    class Custom(tupledict):
        def sum(self, *pattern):
            return ("sum", pattern)

        def select(self, *pattern):
            return ["picked"]

        def prod(self, coeff, *pattern):
            return ("prod", coeff, pattern)

        def keyset(self, *pattern):
            return [[7, 8], [9, 10]]

    td = Custom([[(1, 2), "a"]])
    assert td.quicksum(1, "*") == ("sum", (1, "*"))
    assert td.quickselect("*", "*") == ["picked"]
    assert td.quickprod({1: 2}, "*") == ("prod", {1: 2}, ("*",))
    assert td.keyPatternSet("-", "*") == [["*", 7, 8], ["*", 9, 10]]
    assert tupledict.sum(td) == "picked"  # our sum takes the receiver's select


def test_overridden_key_query_feeds_select_and_prod():
    class Fixed(tupledict):
        def _key_np_array(self, *pattern):
            return np.array([[1, 2]])

    td = Fixed([[(1, 2), 3], [(2, 2), 4]])
    assert td.select("*", "*") == [3]
    assert td.keyset("*", "*") == [[1, 2]]
    assert td.prod({(1, 2): 2}, "*", "*") == 6


# ----------------------------------------------------------------------------------------------
# Gurobi's tuple dictionary


def test_key_set_for_gurobi_on_any_mapping(monkeypatch):
    gp = pytest.importorskip("gurobipy")
    g = gp.tupledict({(1, 1): "a", (1, 2): "b", (2, 1): "c"})
    monkeypatch.setattr(gp.tupledict, "keyset", tupledict._key_set_for_gurobi, raising=False)
    monkeypatch.setattr(gp.tupledict, "keyPatternSet", tupledict.keyPatternSet, raising=False)
    assert g.keyset(1, "*") == [[1, 1], [1, 2]]
    assert g.keyset("*", "-") == [[1], [2]]
    assert g.keyPatternSet("*", "-") == [[1, "*"], [2, "*"]]
    assert g.keyset() == [[1, 1], [1, 2], [2, 1]]
    plain = {(2, 1, 0): 1, (1, 2, 0): 2, (1, 1, 0): 3}
    assert tupledict._key_set_for_gurobi(plain, 1, "*") == [[1, 1], [1, 2]]  # shorter pattern
    with pytest.raises(IndexError):
        tupledict._key_set_for_gurobi(plain, "*", "*", "*", 1)
    assert tupledict._key_set_for_gurobi({}, 1) == []


# ----------------------------------------------------------------------------------------------
# Copies


def test_copies_have_their_own_index():
    td = td_of([(1, 2), (2, 3)], [1, 2])
    td.keyset("*", "*")
    for other in (td.copy(), copy.copy(td), copy.deepcopy(td), pickle.loads(pickle.dumps(td))):
        assert type(other) is tupledict and other == td and other._dim == 2
        other[5, 5] = 3
        assert other.keyset("*", "*") == [[1, 2], [2, 3], [5, 5]]
        assert td.keyset("*", "*") == [[1, 2], [2, 3]]


def test_debugvar_accepts_tupledict(capsys):
    class V:
        def __init__(self, n, x):
            self.VarName, self.X = n, x

    zarn.debugVar(tupledict([[1, V("a", 1)], [2, V("b", 0)]]), True)
    assert capsys.readouterr().out == "a:1\n"


# ----------------------------------------------------------------------------------------------
# Against a plain scan


def reference(keys, pattern, drop=True):
    out = []
    for k in keys:
        if all(p in ("*", "-") or (k[i] in p if isinstance(p, list) else k[i] == p) for i, p in enumerate(pattern)):
            out.append([c for c, p in zip(k, pattern) if not (drop and p == "-")])
    return sorted({tuple(r) for r in out})


def test_random_patterns_match_a_scan():
    rng = random.Random(7)
    keys = [(i, j, k) for i, j, k in itertools.product(range(6), "abcd", range(5)) if rng.random() < 0.7]
    rng.shuffle(keys)
    td = td_of(keys)
    choices = ["*", "-", 2, [1, 3], "b", ["a", "d"], 9, []]
    for step in range(300):
        if step % 50 == 49:
            for k in rng.sample(list(td), 5):
                del td[k]
            td[rng.randrange(6), "e", rng.randrange(5)] = Term("new")
        pattern = tuple(rng.choice(choices) for _ in range(3))
        live = list(td)
        assert [tuple(r) for r in td.keyset(*pattern)] == reference(live, pattern)
        assert td.select(*pattern) == [td[k] for k in map(tuple, reference(live, pattern, drop=False))]


@pytest.mark.parametrize("shuffled", [False, True])
def test_several_fixed_positions_match_a_scan(shuffled):
    rng = random.Random(11)
    keys = list(itertools.product(range(12), range(9), "abcde", range(7)))
    if shuffled:
        rng.shuffle(keys)
    td = td_of(keys)
    values = [[0, 3, 11, 20], [0, 8, 4, 9], ["a", "c", "z"], [6, 0, 2]]
    for _ in range(120):
        pattern = []
        for pos in range(4):
            r = rng.random()
            pattern.append("*" if r < 0.25 else "-" if r < 0.35 else rng.choice(values[pos]) if r < 0.9
                           else rng.sample(values[pos], 2))
        full = reference(keys, pattern, drop=False)
        kept = [i for i, p in enumerate(pattern) if p != "-"]
        assert [tuple(r) for r in td.keyset(*pattern)] == sorted({tuple(k[i] for i in kept) for k in full})
        assert td.select(*pattern) == [td[k] for k in full]


def test_cache_fields_and_allocation():
    td = td_of([(2, 1), (1, 2)])
    assert td._key_ok is None
    arr = td._key_np_array()
    assert td._key_ok is True and td._key_array is arr and arr.tolist() == [[2, 1], [1, 2]]
    td[3, 3] = "new"
    assert td._key_ok is None
    assert td._key_array.tolist() == [[2, 1], [1, 2], [3, 3]]
    # Every store unsets the flag, a new value under a present key too; the next query sets it.
    for query in [td.keyset, td.select, lambda: td.select("*", 3), lambda: td.prod({}), td._key_np_array]:
        td[2, 1] = "again"
        assert td._key_ok is None
        query()
        assert td._key_ok is True
    with pytest.raises(TypeError):
        td[[1, 2]] = 0  # unhashable: the flag is unset before the store fails
    assert td._key_ok is None
    for bad, error in [("2", TypeError), (True, TypeError), (-1, ValueError), (10**30, OverflowError)]:
        with pytest.raises(error):
            td._dim = bad
    assert td._dim == 2
    bare = tupledict.__new__(tupledict, 1, 2, x=3)
    assert type(bare) is tupledict and not hasattr(bare, "data")
    with pytest.raises(TypeError):
        ITupledict.__new__(ITupledict)


def test_cycles_through_the_index_are_collected():
    import gc
    import weakref

    class Box:
        pass

    td = tupledict()
    box = Box()
    td[1] = box
    box.owner = td
    td.keyset("*")
    ref = weakref.ref(box)
    del td, box
    gc.collect()
    assert ref() is None


def test_importing_the_package_loads_no_engine():
    import subprocess
    import sys

    code = ("import sys, zarn, zarn.tuplelist, zarn.types; "
            "print(sorted(m for m in ('gurobipy', 'ortools', 'pyscipopt', 'docplex', 'cplex') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


def _family(kind):
    """A family of two variables from each builder that makes its tupledict itself."""
    if kind == "shared body":
        m = zarn.Model("GLOP")
    elif kind == "CP-SAT":
        from zarn.cpsolver import CpModelSolver

        m = CpModelSolver()
    else:
        m = zarn.CpModel("CP")
    return m.addVars(2, lb=0, ub=1, vtype=zarn.Vtype.INTEGER, name="v")


@pytest.mark.parametrize("kind", ["shared body", "CP-SAT", "CP facade"])
@pytest.mark.parametrize("replaced", ["__new__", "__init__"])
def test_families_are_made_by_the_class_as_it_is_now(kind, replaced, monkeypatch):
    # A family is made as tupledict() makes it: a __new__ or __init__ set on the class later is
    # the one that runs, and once it is gone the family is made as before.
    seen = []
    original = tupledict.__dict__[replaced]
    if replaced == "__new__":
        def spy(cls, *args, **kwargs):
            seen.append(cls)
            return original.__func__(cls, *args, **kwargs) if hasattr(original, "__func__") else original(cls)
        monkeypatch.setattr(tupledict, "__new__", staticmethod(spy))
    else:
        def spy(self, *args, **kwargs):
            seen.append(type(self))
            return original(self, *args, **kwargs)
        monkeypatch.setattr(tupledict, "__init__", spy)
    family = _family(kind)
    assert seen == [tupledict] and type(family) is tupledict and len(family) == 2
    monkeypatch.undo()
    again = _family(kind)
    assert seen == [tupledict]
    assert type(again) is tupledict and list(again.keys()) == [0, 1] and again.select(1) == [again[1]]
    assert vars(again).keys() == vars(tupledict()).keys() and again.data == dict(again)


def _domain_family(m, *indices, name):
    from zarn.constants import CpDomain

    return m.addVarsFromDomain(*indices, domain=CpDomain([1, 3], True), name=name)


@pytest.mark.parametrize("make, add", [
    (lambda: zarn.Model("CBC"), None),
    (lambda: zarn.Model("SCIP_ORI"), None),
    (lambda: zarn.Model("CPLEX"), None),
    (lambda: zarn.CpModel(), None),
    (lambda: zarn.CpModel("CPLEX_CP"), None),
    (lambda: zarn.CpModel(), _domain_family),
])
def test_families_refuse_keys_of_other_lengths_before_any_variable(make, add):
    m = make()
    add = add or (lambda m, *indices, name: m.addVars(*indices, name=name))
    good = add(m, ["a", "b"], [1], name="k")
    before = m.numVars()
    with pytest.raises(ValueError, match=r"键\('b', 'c', 1\)的长度3与tupledict中的维度2不匹配"):
        add(m, ["a", ["b", "c"]], [1], name="k")
    with pytest.raises(ValueError, match="形式不一致"):
        add(m, [(1,), 3], name="k")  # a tuple key, then a plain one
    assert m.numVars() == before and list(good.keys()) == [("a", 1), ("b", 1)]


def test_prod_names_a_coefficient_the_engine_refuses_without_a_word():
    # OR-Tools refuses a product with a text with a TypeError that has no text of its own.
    m = zarn.Model("CBC")
    x = m.addVars(2, name="v")
    with pytest.raises(TypeError, match=r"prod: the coefficient 'a' cannot multiply the value v_1"):
        x.prod({0: 2, 1: "a"})
    # Other refusals keep their own text.
    with pytest.raises(TypeError, match="unsupported operand"):
        tupledict({0: object()}).prod({0: 2})
    assert str(x.prod({0: 2, 1: 3})) != ""
