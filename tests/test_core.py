import gc
import math
import pickle
import subprocess
import sys
import weakref
from collections import UserDict
from fractions import Fraction

import numpy as np
import pytest

import zarn
from zarn import constants
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus, Params, SOSType, Vtype
from zarn.func import debugVar, name_str, name_str_filter_empty, success
from zarn.utilx import (
    INFINITY,
    check_bool_var,
    get_combinations,
    get_length,
    get_update_lub,
    is_bool_var,
    is_generator,
    is_list_or_tuple,
    is_real,
    pre_condition,
    tuple_fuzz_match_list,
    tuple_fuzzy_match,
)


class FakeVar:
    def __init__(self, name, lb=0, ub=1, x=None):
        self.VarName, self.LB, self.UB, self.X = name, lb, ub, x


# ---------------------------------------------------------------------------------------------
# enumerations and records


@pytest.mark.parametrize(
    "enum, members",
    [
        (Vtype, [("BINARY", "B"), ("CONTINUOUS", "C"), ("INTEGER", "I")]),
        (ObjType, [("MINIMIZE", "MIN"), ("MAXIMIZE", "MAX")]),
        (CmpType, [("LESS_EQUAL", 0), ("EQUAL", 1), ("GREATER_EQUAL", 2)]),
        (SOSType, [("SOS1", 1), ("SOS2", 2)]),
        (
            OptimizationStatus,
            [("ERROR", -1), ("OPTIMAL", 0), ("INFEASIBLE", 1), ("UNBOUNDED", 2), ("FEASIBLE", 3),
             ("INT_INFEASIBLE", 4), ("NO_SOLUTION_FOUND", 5), ("LOADED", 6), ("CUTOFF", 7), ("OTHER", 10000)],
        ),
    ],
)
def test_enumerations(enum, members):
    assert [(m.name, m.value) for m in enum] == members
    assert enum.__module__ == "zarn.constants"
    for m in enum:
        assert m != m.value  # members equal only themselves
        assert enum(m.value) is m
        assert pickle.loads(pickle.dumps(m)) is m
    assert type(Vtype.BINARY.value) is str and type(CmpType.GREATER_EQUAL.value) is int


def test_enumeration_lookup_errors():
    assert OptimizationStatus(10000) is OptimizationStatus.OTHER
    with pytest.raises(ValueError):
        OptimizationStatus(8)
    assert repr(Vtype.BINARY).startswith("<Vtype.BINARY")


def test_powers_and_all():
    assert [getattr(constants, f"P{i}") for i in range(1, 10)] == [10**k for k in range(9)]
    assert constants.__all__ == ["P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "Vtype", "SOSType",
                                 "ObjType", "OptimizationStatus", "CmpType", "Params", "fromValue",
                                 "fromInterval", "CpDomain"]
    ns = {}
    exec("from zarn.constants import *", ns)
    assert "Enum" not in ns and "Union" not in ns and "Vtype" in ns


@pytest.mark.parametrize("field", ["MIPGap", "Precision", "TimeLimit"])
@pytest.mark.parametrize("value", [float("nan"), -1, -1e-9, float("-inf")])
def test_params_refuse_nan_and_negative_magnitudes(field, value):
    p = Params()
    p.MIPGap, p.Precision, p.TimeLimit = 0.01, 1e-6, 5
    with pytest.raises(ValueError, match=f"Params.{field} must be a non-negative number"):
        setattr(p, field, value)
    assert (p.MIPGap, p.Precision, p.TimeLimit) == (0.01, 1e-6, 5)  # the old value stays
    setattr(p, field, 0)
    setattr(p, field, None)


def test_params_record():
    p = Params()
    assert vars(p) == {"TimeLimit": None, "MIPGap": None, "EnableOutput": False, "Precision": None,
                       "CpoptimizerPath": None}
    p.TimeLimit = "soon"  # not a number: the engine reports it when it is used
    p.Other = 1
    assert p.TimeLimit == "soon" and type(p).__module__ == "zarn.constants"
    assert Params() is not Params()


@pytest.mark.parametrize(
    "domain, expected",
    [
        (CpDomain.fromValue([3, 1, 3]), [1, 3]),
        (CpDomain.fromInterval([(1, 3), (2, 5)]), [1, 2, 3, 4, 5]),
        (CpDomain.fromInterval([(5, 2)]), []),
        (CpDomain.fromValue([]), []),
        (CpDomain.fromInterval([[1, 3]]), []),
        (CpDomain.fromValue([1.5, 2]), [1.5, 2]),
        (CpDomain.fromValue([1, 1.0, True]), [1]),
        (CpDomain([(1, 2), 7, "x", None], False), [1, 2, 7]),
        (CpDomain([(10**15, 10**15 + 2)], False), [10**15, 10**15 + 1, 10**15 + 2]),
    ],
)
def test_cpdomain_all_values(domain, expected):
    values = domain.all_values()
    assert sorted(values) == sorted(expected) and len(values) == len(expected)
    assert [type(v) for v in sorted(values)] == [type(v) for v in sorted(expected)]


@pytest.mark.parametrize("domain, error", [([(1,)], IndexError), ([(1.0, 3)], TypeError), (5, TypeError)])
def test_cpdomain_errors(domain, error):
    d = CpDomain(domain, False)
    with pytest.raises(error):
        d.all_values()
    assert d._domain is domain


def test_cpdomain_factories_keep_the_list():
    values = [1, 2]
    for make, discrete in [(zarn.fromValue, True), (CpDomain.fromValue, True), (zarn.fromInterval, False)]:
        d = make(values)
        assert d._domain is values and d._is_discrete is discrete
    assert CpDomain([1], "yes")._is_discrete == "yes"
    assert CpDomain(domain=[1], is_discrete=True).all_values() == [1]
    assert zarn.fromValue is CpDomain.fromValue


# ---------------------------------------------------------------------------------------------
# package entry


def test_package_surface():
    assert zarn.succ is zarn.success and zarn.nameStr is zarn.name_str
    assert zarn.BINARY is Vtype.BINARY and zarn.CONTINUOUS is Vtype.CONTINUOUS and zarn.INTEGER is Vtype.INTEGER
    assert (zarn.MINIMIZE, zarn.MAXIMIZE) == tuple(ObjType)
    assert (zarn.LESS_EQUAL, zarn.EQUAL, zarn.GREATER_EQUAL) == tuple(CmpType)
    assert (zarn.SOS1, zarn.SOS2) == tuple(SOSType)
    assert zarn.OPTIMAL is OptimizationStatus.OPTIMAL and zarn.FEASIBLE is OptimizationStatus.FEASIBLE
    assert zarn.name == "zarn" and zarn.__version__ == "0.10.2" and zarn.INFINITY == 10**12
    from zarn import _version

    assert (_version.__title__, _version.__version__) == ("zarn", "0.10.2")
    for missing in ["INFEASIBLE", "ERROR", "Enum"]:
        assert not hasattr(zarn, missing)
    for present in ["fromValue", "fromInterval", "Params", "P9", "INFINITY", "debugVar"]:
        assert hasattr(zarn, present)


def test_import_loads_no_engine():
    code = (
        "import sys, zarn\n"
        "engines = ['ortools', 'gurobipy', 'pyscipopt', 'docplex', 'cplex']\n"
        "print([m for m in sys.modules if m.split('.')[0] in engines])\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------------------------------------
# zarn.utilx

C, I, B = Vtype.CONTINUOUS, Vtype.INTEGER, Vtype.BINARY
inf = float("inf")


@pytest.mark.parametrize(
    "lb, ub, vtype, expected",
    [
        (None, None, C, (0, INFINITY)),
        (0.5, 3.7, I, (1, 3)),
        (None, None, I, (0, INFINITY)),
        (None, None, B, (0, 1)),
        (-5, 7, B, (0, 1)),
        (2, 3, B, (1, 1)),
        (0.5, 0.5, C, (0.5, 0.5)),
        (-2.5, 2.5, "I", (-2.5, 2.5)),  # the bare letter is no member: bounds unchanged
        (-inf, inf, I, (-INFINITY, INFINITY)),  # infinite integer bounds become the package's own
        (-inf, 4.5, I, (-INFINITY, 4)),
        (-inf, inf, C, (-inf, inf)),
        # 0-1 bounds from ints beyond a double's exact range, fractions and bools
        (-(2**70), 2**70, B, (0, 1)),
        (Fraction(-1, 2), Fraction(3, 2), B, (0, 1)),
        (Fraction(1, 2), 2**70, B, (1, 1)),
        (False, True, B, (0, 1)),
    ],
)
def test_get_update_lub(lb, ub, vtype, expected):
    result = get_update_lub(lb, ub, vtype)
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


@pytest.mark.parametrize(
    "lb, ub, vtype, error",
    [
        (0.5, 0.5, B, "变量lb > ub"),
        (Fraction(1, 2), Fraction(1, 2), B, "变量lb > ub"),
        (2**70, -(2**70), B, "变量lb > ub"),
        (3, 2, C, "变量lb > ub"),
        (2.5, 2.5, I, "变量lb > ub"),
        (inf, 5, I, "变量lb > ub"),
    ],
)
def test_get_update_lub_rejects_empty_ranges(lb, ub, vtype, error):
    with pytest.raises(Exception) as info:
        get_update_lub(lb, ub, vtype)
    assert info.type is Exception and info.value.args == (error,)


def test_get_update_lub_other_errors():
    with pytest.raises(ValueError):
        get_update_lub(float("nan"), 1, I)
    # a NaN bound of a 0-1 variable would fix it (at 1 as its lower bound, at 0 as its upper one)
    for lb, ub, side in [(float("nan"), 1, "lower"), (0, float("nan"), "upper"), (np.float64("nan"), 1, "lower")]:
        with pytest.raises(ValueError, match=f"the {side} bound of a variable is nan, not a number"):
            get_update_lub(lb, ub, B)
    with pytest.raises(TypeError):
        get_update_lub("a", 1, C)
    assert get_update_lub(lb=1, ub=2, vtype=C) == (1, 2)


@pytest.mark.parametrize(
    "lst, expected",
    [
        ([[1, 2], [3, 4]], [(1, 3), (1, 4), (2, 3), (2, 4)]),
        ([[1, 2], [3], [4, 5, 6]], [(1, 3, 4), (1, 3, 5), (1, 3, 6), (2, 3, 4), (2, 3, 5), (2, 3, 6)]),
        ([(1, 2, 3)], (1, 2, 3)),
        ([7], 7),
        (5, 5),
        ("ab", "ab"),
        ([[(2, 8), (2, 3)], [(1, 2), (2, 3)]], [(2, 8, 1, 2), (2, 8, 2, 3), (2, 3, 1, 2), (2, 3, 2, 3)]),
        ([(1, 2), [3, 4]], [(1, 2, 3), (1, 2, 4)]),
        ([[3, 4], (1, 2)], [(3, 1, 2), (4, 1, 2)]),
        ([[1, 2], "a"], [(1, "a"), (2, "a")]),
        ([["a", ["b", "c"]], [1]], [("a", 1), ("b", "c", 1)]),
        ([[1, 2], []], []),
        ([[], [1, 2]], []),
        ([], []),
    ],
)
def test_get_combinations(lst, expected):
    assert get_combinations(lst) == expected


class Node:
    pass


def test_keys_holding_objects_stay_in_reference_cycles():
    node = Node()
    keys = get_combinations([[node, 2], ["a"]])
    node.keys = keys  # node -> keys -> (node, "a") -> node
    gone = weakref.ref(node)
    del node, keys
    gc.collect()
    assert gone() is None


def test_get_combinations_returns_the_single_list_itself():
    keys = [0, 1, 2]
    assert get_combinations([keys]) is keys


def test_get_combinations_of_many_positions_needs_no_deep_recursion():
    # One key of 50,000 positions; the product is built without a C++ frame per position.
    lists = [[i] for i in range(50_000)]
    result = get_combinations(lists)
    assert result == [tuple(range(50_000))]
    lists[-1] = [(-1, -2), -3]  # a tuple alternative is spliced
    result = get_combinations(lists)
    assert [len(k) for k in result] == [50_001, 50_000] and result[0][-2:] == (-1, -2)
    assert get_combinations([[1, 2]] * 3 + [[]]) == []


def test_cpdomain_refuses_a_list_the_machine_cannot_hold():
    # refused at once, before a single value is made
    for domain in ([(0, 10**15)], [(0, 10**12), (5, 10**12)], [(-10**40, 10**40)]):
        with pytest.raises(MemoryError, match="more than this machine's memory"):
            CpDomain.fromInterval(domain).all_values()
    assert CpDomain.fromInterval([(10**40, 10**40 + 1)]).all_values() == [10**40, 10**40 + 1]


def test_cpdomain_accepts_any_arguments():
    for d in (CpDomain(None, None), CpDomain(domain=None, is_discrete=None)):
        assert d._domain is None and d._is_discrete is None
    assert CpDomain.fromValue(None)._domain is None and CpDomain.fromValue(None)._is_discrete is True
    assert zarn.fromInterval(None)._domain is None and zarn.fromInterval(None)._is_discrete is False
    with pytest.raises(TypeError):
        CpDomain(None, None).all_values()


INTERRUPTED = """
import signal, sys
{setup}
def stop(*_): raise KeyboardInterrupt
signal.signal(signal.SIGALRM, stop)
signal.setitimer(signal.ITIMER_REAL, 0.2)
try:
    {call}
except KeyboardInterrupt:
    sys.exit(0)
sys.exit("finished without being interrupted")
"""


@pytest.mark.parametrize("setup, call", [
    ("import zarn.utilx as u", "u.get_combinations([list(range(20000)), list(range(20000))])"),
    ("import zarn; d = zarn.CpDomain.fromInterval([(0, 3 * 10**7)])", "d.all_values()"),
    ("import zarn; m = zarn.Model('CBC')", "m.addVars(10**6, 10)"),
], ids=["get_combinations", "all_values", "addVars"])
def test_long_loops_stop_on_a_signal(setup, call):
    # The handler's exception must end the loop promptly (Ctrl-C works the same way). Imports and the
    # model come first: on a busy machine they alone can outlast the timer.
    r = subprocess.run([sys.executable, "-c", INTERRUPTED.format(setup=setup, call=call)], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-2000:]


def test_bool_var_checks():
    x, y, z = FakeVar("x"), FakeVar("y"), FakeVar("z")
    assert check_bool_var(x, [y, z]) is None
    assert check_bool_var(3, object()) is None  # no bounds to read: passes
    assert is_bool_var(object()) is True
    with pytest.raises(RuntimeError, match=r"^x_1 is not a binary variable\.$"):
        check_bool_var(x, [y, FakeVar("x_1", 1, 1)], z)
    assert is_bool_var(FakeVar("c", 0.0, 1.0)) is True
    assert is_bool_var(FakeVar("c", 0, 2)) is False

    seen = []

    def gen():
        for v in [x, FakeVar("bad", 0, 5), y]:
            seen.append(v)
            yield v

    with pytest.raises(RuntimeError, match="bad is not"):
        check_bool_var(gen())
    assert len(seen) == 2

    def yielding():
        yield x

    with pytest.raises(TypeError):
        check_bool_var(yielding)

    class NoName:
        UB, LB = 5, 0

    with pytest.raises(AttributeError):
        check_bool_var(NoName())


def test_is_bool_var_lets_interrupts_through():
    class Interrupting:
        @property
        def UB(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        is_bool_var(Interrupting())


@pytest.mark.parametrize(
    "a, b, expected",
    [("a", "*", True), (("a", 1), ["a", "*"], True), (("a", 1), ("a", "1"), False), ("ab", ("a", "b"), True),
     ((), [], True), (1, 1, True), (1, 2, False)],
)
def test_tuple_fuzzy_match(a, b, expected):
    assert tuple_fuzzy_match(a, b) is expected


def test_tuple_fuzzy_match_errors_and_lists():
    with pytest.raises(ValueError, match="元组大小不匹配"):
        tuple_fuzzy_match((1, 2), (1,))
    with pytest.raises(TypeError):
        tuple_fuzzy_match(5, (1,))
    assert tuple_fuzz_match_list((1, 2), [(1, 3), ("*", 2), (1, 2)]) == (True, ("*", 2))
    assert tuple_fuzz_match_list((1, 2), []) == (False, None)


def test_small_predicates():
    assert [get_length("abc"), get_length((1, 2, 3)), get_length([]), get_length(None)] == [1, 3, 0, 1]
    assert is_list_or_tuple([]) and is_list_or_tuple(()) and not is_list_or_tuple(range(3))
    assert is_real(True) and is_real(1.5) and not is_real(1j) and not is_real("1")
    assert is_generator(x for x in []) and not is_generator([1]) and not is_generator(iter([1]))

    def g():
        yield 1

    assert is_generator(g) and not is_generator(len)
    assert pre_condition(1, "m") is None
    with pytest.raises(Exception) as info:
        pre_condition([], "addVars中多维参数缺失")
    assert info.value.args == ("addVars中多维参数缺失",)


# ---------------------------------------------------------------------------------------------
# zarn.func


class Shown(int):
    """An int whose repr and str differ from the plain int's."""

    def __repr__(self):
        return "shown"

    def __str__(self):
        return "str-shown"


@pytest.mark.parametrize(
    "base, keys, expected",
    [
        ("x", (3,), "x_3"),
        ("x", ("a",), "x_a"),
        ("x", (1, 2), "x_[1,2]"),
        ("x", ("a", 5, 7), "x_[a,5,7]"),
        ("x", ((1, 2),), "x_(1, 2)"),
        ("x", ((0, "a"),), "x_(0, 'a')"),
        ("x", (), "x_"),
        ("", (3,), ""),
        (None, (3,), "None_3"),
        (7, (1,), "7_1"),
        # one index value: characters of every width, and the key's own str()
        ("变量", (1,), "变量_1"),
        ("x", ("é",), "x_é"),
        ("变", ("😀",), "变_😀"),
        ("😀", ((1, "é"),), "😀_(1, 'é')"),
        ("x", (Fraction(1, 2),), "x_1/2"),
        # ints and tuples of ints: exactly str() of the key, whatever their size or kind
        ("x", (-12,), "x_-12"),
        ("x", ((7,),), "x_(7,)"),
        ("x", ((-1, 0, 2**63 - 1),), f"x_{(-1, 0, 2**63 - 1)}"),
        ("x", ((2**64, -(2**70)),), f"x_{(2**64, -(2**70))}"),
        ("x", (2**64,), f"x_{2**64}"),
        ("x", ((True, 1),), "x_(True, 1)"),
        ("x", (False,), "x_False"),
        ("x", ((1, (2, 3)),), "x_(1, (2, 3))"),
        ("x", ((),), "x_()"),
        ("x", ((1, 2.5),), "x_(1, 2.5)"),
        ("x", (tuple(range(-60, 0)),), f"x_{tuple(range(-60, 0))}"),  # a long text
        ("x", ((Shown(4),),), "x_(shown,)"),
        ("x", (Shown(4),), "x_str-shown"),
        ("变", ((1, 2),), "变_(1, 2)"),
        # a tuple of ints as one index value: the tuple's own str()
        ("x", ((0, -5, 12),), "x_(0, -5, 12)"),
        ("变", ((2**70, 1),), f"变_({2**70}, 1)"),
        ("x", ((7,),), "x_(7,)"),
        ("x", ((True, 2),), "x_(True, 2)"),
        ("x", ((1.5, 2),), "x_(1.5, 2)"),
        ("x", (((1, 2), 3),), "x_((1, 2), 3)"),
    ],
)
def test_name_str(base, keys, expected):
    assert name_str(base, *keys) == expected
    if base is not None:
        assert name_str_filter_empty(base, *keys) == expected


def test_name_str_filter_empty():
    assert name_str_filter_empty(None, 0) == "" and name_str_filter_empty("", 0) == ""
    assert name_str_filter_empty("c", 0) == "c_0"


def test_success():
    assert success(OptimizationStatus.OPTIMAL) and success(OptimizationStatus.FEASIBLE)
    for st in OptimizationStatus:
        if st not in (OptimizationStatus.OPTIMAL, OptimizationStatus.FEASIBLE):
            assert success(st) is False
    assert success(0) is False and success(3) is False and success(statue=zarn.OPTIMAL)


def test_debug_var(capsys):
    a, b, c = FakeVar("a", x=3.0), FakeVar("b", x=0.01), FakeVar("c", x=0.02)
    debugVar([a, b, c])
    debugVar({"k1": a, "k2": b}, no_zero=True)
    debugVar(UserDict({1: c}))
    debugVar(FakeVar("z", x=0), no_zero=True)
    debugVar([])
    debugVar({})
    assert capsys.readouterr().out.split() == ["a:3.0", "b:0.01", "c:0.02", "a:3.0", "c:0.02", "z:0"]
    with pytest.raises(TypeError):
        debugVar([FakeVar("n", x=None)], no_zero=True)


def test_preconditions_hold_under_optimisation():
    # Argument checks raise AssertionError explicitly, so `python -O` keeps them.
    code = (
        "import zarn\n"
        "td = zarn.tupledict([[(1, 2), 'a']])\n"
        "try:\n"
        "    td.select(1)\n"
        "except AssertionError as e:\n"
        "    print('refused', e)\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.startswith("refused 传入的pattern长度1与tupledict中的维度2不匹配")
