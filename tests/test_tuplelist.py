import collections
import warnings

import pytest

from zarn.tuplelist import tuplelist

DIM = "传入的数据维度不一致。"
SET = "append传入参数不能为集合"
COUNT = "传入的数据个数异常"

PAIRS = [(1, 2), (1, 3), (2, 3), (2, 4)]


@pytest.fixture
def pairs():
    return tuplelist(PAIRS)


@pytest.fixture(autouse=True)
def quiet_deprecation():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        yield


def test_is_a_list_wrapper():
    t = tuplelist()
    assert isinstance(t, collections.UserList) and t.dim is None and len(t) == 0
    assert tuplelist(None).dim is None and tuplelist([]).dim is None


@pytest.mark.parametrize("seq, keys, dim", [
    ([(1, 2), (1, 2), [1, 3]], {(1, 2), (1, 3)}, 2),
    ((1, 2), {1, 2}, 1),
    ([1, (2,)], {1, (2,)}, 1),
    ([1, 1.0], {1}, 1),
    ({"a": 0, "b": 1}, {"a", "b"}, 1),
])
def test_construction(seq, keys, dim):
    t = tuplelist(seq)
    assert set(t) == keys and len(t) == len(keys) and t.dim == dim


@pytest.mark.parametrize("seq, error", [
    ([(1, 2), (1, 2, 3)], ValueError),
    ([((1, [2]), 3)], TypeError),
    (5, TypeError),
])
def test_construction_errors(seq, error):
    with pytest.raises(error):
        tuplelist(seq)


def test_append_and_extend():
    t = tuplelist([(1, 2)])
    t.append((1, 2))
    assert t.data == [(1, 2)]
    for bad, text in [([1, 2], SET), (tuplelist([(3, 4)]), SET), ((1, 2, 3), DIM)]:
        with pytest.raises(ValueError, match=text):
            t.append(bad)
    with pytest.raises(ValueError, match=SET):
        tuplelist().append([1, 2])
    s = tuplelist()
    s.append({1, 2})
    assert s.dim == 1

    class Row(list):
        pass

    t.append(Row([1, 3]))  # only a list of exactly the built-in type is refused
    assert t.data == [(1, 2), [1, 3]] and type(t.data[1]) is Row
    e = tuplelist()
    with pytest.raises(ValueError, match=SET):
        e.extend([(1, 2), [3, 4]])
    assert e.data == [(1, 2)]
    e.extend(tuplelist([(5, 6)]))
    assert e.data == [(1, 2), (5, 6)]


def test_dim_survives_clear_and_get_dim():
    t = tuplelist(PAIRS)
    t.clear()
    with pytest.raises(ValueError, match=DIM):
        t.append((1, 2, 3))
    empty = tuplelist()
    assert empty._get_dim() == 0
    with pytest.raises(ValueError, match=DIM):
        empty.append((1, 2))


@pytest.mark.parametrize("pattern, quick, old", [
    (("*", 3), [(1, 3), (2, 3)], [(1, 3), (2, 3)]),
    ((1, "*"), [(1, 2), (1, 3)], [(1, 2), (1, 3)]),
    ((1, [3, 4]), [], [(1, 3)]),
    ((1, 3, 9), [(1, 3)], ValueError),
    ((3,), [], ValueError),
    ((1,), IndexError, ValueError),
])
def test_selections_on_pairs(pairs, pattern, quick, old):
    for op, expected in (("quickselect", quick), ("select", old)):
        if isinstance(expected, type):
            with pytest.raises(expected, match=None if expected is IndexError else COUNT):
                getattr(pairs, op)(*pattern)
        else:
            assert getattr(pairs, op)(*pattern) == expected


@pytest.mark.parametrize("keys, pattern, quick, old", [
    ([1, 2, 3], (2,), [2], [2]),
    ([1, 2, 3], ([1, 3],), [], [1, 3]),
    ([1, 2, 3], (2, 99), [2], ValueError),
    ([(1,), (2,)], (1,), [], [(1,)]),
    ([(1,), (2,)], ((1,),), [(1,)], [(1,)]),
])
def test_selections_on_single_positions(keys, pattern, quick, old):
    t = tuplelist()
    t.extend(keys)
    assert t.quickselect(*pattern) == quick
    if old is ValueError:
        with pytest.raises(ValueError, match=COUNT):
            t.select(*pattern)
    else:
        assert t.select(*pattern) == old


def test_select_without_pattern_and_on_empty(pairs):
    everything = pairs.select()
    assert everything is pairs.data
    everything.append((9, 9))
    assert (9, 9) in pairs
    quick = pairs.quickselect()
    assert quick == pairs.data and quick is not pairs.data
    assert tuplelist().select(1, 2, 3) == []
    with pytest.raises(TypeError):
        pairs.select(1, None)


def test_select_warns_once_from_its_own_location(pairs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pairs.select("*", 3)
    assert [str(w.message) for w in caught] == ["call to deprecated function,use quickselect function"]
    assert caught[0].category is UserWarning and caught[0].filename.endswith("tuplelist.py")


def test_new_containers_are_deduplicated(pairs):
    for other in (pairs[0:3], pairs.copy(), pairs + [(1, 2), [7, 7]], pairs * 3):
        assert type(other) is tuplelist and len(set(other)) == len(other)
    assert set(pairs * 3) == set(PAIRS)
    assert (7, 7) in pairs + [[7, 7]]
