import array
import inspect
import itertools
from typing import List, Tuple, Union

import numpy as np
import pytest
from numpy.typing import NDArray

import zarn.flow
from zarn.flow import MaxFlowStatus, MinCostStatus, SimpleMaxFlow, SimpleMinCostFlow

from child import ATTEMPT, run_child


# ---------------------------------------------------------------------------------------------
# Module surface and enumerations


def test_package_exports_the_module_classes():
    from zarn.flow import maxflow, mincost

    assert zarn.flow.SimpleMaxFlow is maxflow.SimpleMaxFlow
    assert zarn.flow.MaxFlowStatus is maxflow.MaxFlowStatus
    assert zarn.flow.SimpleMinCostFlow is mincost.SimpleMinCostFlow
    assert zarn.flow.MinCostStatus is mincost.MinCostStatus
    assert SimpleMaxFlow.__module__ == "zarn.flow.maxflow" and SimpleMaxFlow.__doc__ == "最大流"
    for name in ("_np", "NDArray", "_or_max_flow", "Enum", "List", "Union", "Tuple"):
        assert hasattr(maxflow, name)
    assert hasattr(mincost, "_or_min_cost_flow")


def test_max_flow_status_members_and_class_attributes():
    assert [(m.name, m.value) for m in MaxFlowStatus] == [
        ("OPTIMAL", 0), ("POSSIBLE_OVERFLOW", 1), ("BAD_INPUT", 2), ("BAD_RESULT", 3)]
    for m in MaxFlowStatus:
        assert getattr(SimpleMaxFlow, m.name) is m
    assert MaxFlowStatus(1) is MaxFlowStatus.POSSIBLE_OVERFLOW
    assert MaxFlowStatus.OPTIMAL != 0


def test_min_cost_status_members_status_four_is_unbalanced_with_old_name():
    assert [(m.name, m.value) for m in MinCostStatus] == [
        ("NOT_SOLVED", 0), ("OPTIMAL", 1), ("FEASIBLE", 2), ("INFEASIBLE", 3), ("UNBALANCED", 4),
        ("BAD_RESULT", 5), ("BAD_COST_RANGE", 6), ("BAD_CAPACITY_RANGE", 7)]
    assert MinCostStatus(4) is MinCostStatus.UNBALANCED is MinCostStatus.UNBOUNDED
    assert SimpleMinCostFlow.UNBOUNDED is SimpleMinCostFlow.UNBALANCED is MinCostStatus.UNBALANCED
    for m in MinCostStatus:
        assert getattr(SimpleMinCostFlow, m.name) is m
    assert MinCostStatus.OPTIMAL != 1


ARRAY, NDARRAY, EMPTY = Union[List[int], NDArray[np.int32]], NDArray[np.int32], inspect.Signature.empty
GUARD_NOTE = "\n        求解成功后才可以使用"

# (method, parameters with their annotations, result annotation), in definition order.
MAX_FLOW_API = [
    ("__init__", {}, None),
    ("add_arcs_with_capacity", {"tails": ARRAY, "heads": ARRAY, "capacities": ARRAY}, NDARRAY),
    ("add_arc_with_capacity", {"tail": int, "head": int, "capacity": int}, int),
    ("optimize", {"source": int, "sink": int}, MaxFlowStatus),
    ("num_nodes", {}, EMPTY),
    ("num_arcs", {}, EMPTY),
    ("tail", {"arc": int}, int),
    ("head", {"arc": int}, int),
    ("capacity", {"arc": int}, int),
    ("flow", {"arc": int}, int),
    ("flows", {"arcs": ARRAY}, NDARRAY),
    ("get_source_side_min_cut", {}, NDARRAY),
    ("get_sink_side_min_cut", {}, NDARRAY),
    ("optimal_flow", {}, int),
    ("get_solution", {}, List[Tuple[int, int, int]]),
]
MIN_COST_API = [
    ("__init__", {}, None),
    ("add_arc_with_capacity_and_unit_cost", {"tail": int, "head": int, "capacity": int, "unit_cost": int}, int),
    ("add_arcs_with_capacity_and_unit_cost",
     {"tails": ARRAY, "heads": ARRAY, "capacities": ARRAY, "unit_costs": ARRAY}, NDARRAY),
    ("set_node_supply", {"node": int, "supply": int}, None),
    ("set_nodes_supplies", {"nodes": ARRAY, "supplies": ARRAY}, None),
    ("num_nodes", {}, int),
    ("num_arcs", {}, int),
    ("tail", {"arc": int}, int),
    ("head", {"arc": int}, int),
    ("capacity", {"arc": int}, int),
    ("unit_cost", {"arc": int}, int),
    ("supply", {"node": int}, int),
    ("optimize", {}, MinCostStatus),
    ("optimal_cost", {}, int),
    ("maximun_flow", {}, int),
    ("flow", {"arc": int}, int),
    ("flows", {"arcs": ARRAY}, NDARRAY),
    ("solve_max_flow_with_min_cost", {}, EMPTY),
]


@pytest.mark.parametrize("cls, api", [(SimpleMaxFlow, MAX_FLOW_API), (SimpleMinCostFlow, MIN_COST_API)],
                         ids=["max", "min-cost"])
def test_methods_order_signatures_and_annotations(cls, api):
    methods = [k for k, v in vars(cls).items() if callable(v) and not isinstance(v, (MaxFlowStatus, MinCostStatus))]
    assert methods == [name for name, _, _ in api]
    for name, params, result in api:
        sig = inspect.signature(getattr(cls, name))
        assert list(sig.parameters)[0] == "self"
        got = {p.name: p.annotation for p in list(sig.parameters.values())[1:]}
        assert got == params, name
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in sig.parameters.values())
        assert sig.return_annotation == result, name
        expected = dict(params, **({} if result is EMPTY else {"return": result}))
        assert getattr(cls, name).__annotations__ == expected


def test_max_flow_docstrings():
    undocumented = {"__init__", "get_solution"}
    for name, _, _ in MAX_FLOW_API:
        doc = getattr(SimpleMaxFlow, name).__doc__
        assert (doc is None) == (name in undocumented), name
    for name in ("flow", "flows", "get_source_side_min_cut", "get_sink_side_min_cut"):
        assert getattr(SimpleMaxFlow, name).__doc__.startswith(GUARD_NOTE + "\n")
    assert SimpleMaxFlow.optimal_flow.__doc__.startswith("\n        ") and SimpleMinCostFlow.__doc__ is None


def _doc(summary, params=(), returns=None):
    lines = [summary] + [f":param {p}: {t}" for p, t in params] + ([f":return: {returns}"] if returns else [])
    return "".join("\n        " + line for line in lines) + "\n        "


@pytest.mark.parametrize("name, doc", [
    ("add_arc_with_capacity_and_unit_cost",
     _doc("添加弧", [("tail", "起点"), ("head", "终点"), ("capacity", "容量"), ("unit_cost", "单位费用")], "弧的编号")),
    ("add_arcs_with_capacity_and_unit_cost",
     _doc("添加弧", [("tails", "起点列表"), ("heads", "终点列表"), ("capacities", "容量列表"), ("unit_costs", "费用列表")],
          "弧的编号列表")),
    ("set_node_supply", _doc("设置节点供应量", [("node", "节点编号"), ("supply", "供应量")])),
    ("set_nodes_supplies", _doc("设置节点供应量", [("nodes", "节点编号列表"), ("supplies", "供应量列表")])),
    ("num_nodes", _doc("获取节点数量", returns="节点数量")),
    ("num_arcs", _doc("获取弧数量", returns="弧数量")),
    ("tail", _doc("获取弧的起点", [("arc", "弧编号")], "起点编号")),
    ("head", _doc("获取弧的终点", [("arc", "弧编号")], "终点编号")),
    ("capacity", _doc("获取弧的容量", [("arc", "弧编号")], "容量")),
    ("unit_cost", _doc("获取弧的单位费用", [("arc", "弧编号")], "单位费用")),
    ("supply", _doc("获取节点的供应量", [("node", "节点编号")], "供应量")),
    ("optimize", _doc("最低费用流优化", returns="最低费用流")),
] + [(name, None) for name in ("__init__", "optimal_cost", "maximun_flow", "flow", "flows",
                               "solve_max_flow_with_min_cost")])
def test_min_cost_docstrings(name, doc):
    assert getattr(SimpleMinCostFlow, name).__doc__ == doc


def test_methods_take_keywords_and_subclasses_reach_them():
    class Scaled(SimpleMaxFlow):
        def __init__(self):
            super().__init__()
            self.asked = []

        def flow(self, arc):  # get_solution reads flows through the instance's own method
            self.asked.append(arc)
            return super().flow(arc=arc) * 10

    m = Scaled()
    assert m.add_arc_with_capacity(tail=0, head=1, capacity=3) == 0
    assert m.optimize(sink=1, source=0) is MaxFlowStatus.OPTIMAL
    assert m.get_solution() == [(0, 1, 30)] and m.asked == [0]
    with pytest.raises(TypeError, match="missing required argument: 'sink'"):
        m.optimize(0)


# ---------------------------------------------------------------------------------------------
# Maximum flow


@pytest.fixture
def small_max_flow():
    m = SimpleMaxFlow()
    assert [m.add_arc_with_capacity(0, 1, 3), m.add_arc_with_capacity(1, 2, 2), m.add_arc_with_capacity(0, 2, 0)] == [
        0, 1, 2]
    return m


def test_max_flow_solves_and_reports(small_max_flow):
    m = small_max_flow
    assert m.optimize(0, 2) is SimpleMaxFlow.OPTIMAL
    assert m.optimal_flow() == 2
    assert m.get_solution() == [(0, 1, 2), (1, 2, 2)]
    assert list(m.flows([0, 1, 2])) == [2, 2, 0]
    assert list(m.flows(np.array([2, 0], dtype=np.int32))) == [0, 2]
    assert list(m.get_source_side_min_cut()) == [0, 1] and list(m.get_sink_side_min_cut()) == [2]
    assert (m.num_nodes(), m.num_arcs(), m.tail(1), m.head(1), m.capacity(0)) == (3, 3, 1, 2, 3)
    # A second solve with other terminals replaces the results.
    assert m.optimize(0, 1) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 3


@pytest.mark.parametrize("arrays", [
    ([0, 1, 0], [1, 2, 2], [3, 2, 0]),
    (np.array([0, 1, 0], dtype=np.int32), np.array([1, 2, 2], dtype=np.int32), np.array([3, 2, 0], dtype=np.int32)),
    (np.array([0, 1, 0]), np.array([1, 2, 2], dtype=np.uint8), np.array([3.0, 2.0, 0.0])),
    ((0, 1, 0), (1, 2, 2), [3, 2, 0]),
    ([0, 1, 0], [1, 2, 2], np.array([3, 2, 0], dtype=np.int64)[::1]),
], ids=["lists", "int32", "mixed-dtypes", "tuples", "int64"])
def test_max_flow_bulk_arcs(arrays):
    m = SimpleMaxFlow()
    arcs = m.add_arcs_with_capacity(*arrays)
    assert isinstance(arcs, np.ndarray) and list(arcs) == [0, 1, 2]
    assert m.optimize(0, 2) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 2


def _operand(values, kind):
    """`values` as one of the operand kinds the bulk methods take."""
    if kind == "list":
        return list(values)
    if kind == "tuple":
        return tuple(values)
    if kind == "array.array":
        return array.array("q", values)
    if kind == "strided":
        return np.repeat(np.array(values, dtype=np.int32), 2)[::2]
    if kind == "reversed":
        return np.array(values[::-1], dtype=np.int64)[::-1]
    if kind == "unaligned":
        raw = np.zeros(4 * len(values) + 1, dtype=np.uint8)[1:].view(np.int32)
        raw[:] = values
        return raw
    if kind == "numpy scalars":
        return [np.int16(v) for v in values]
    return np.array(values, dtype=kind)


OPERAND_KINDS = ["list", "tuple", "array.array", "strided", "reversed", "unaligned", "numpy scalars", "int32",
                 "int64", "uint8", "int16", "uint32", "uint64", ">i4", "float64", "float32", "object"]


@pytest.mark.parametrize("kind", OPERAND_KINDS)
def test_bulk_methods_take_every_operand_kind(kind):
    # A small network with a known answer, every array given in the same kind.
    tails, heads, caps, costs = [0, 0, 1, 2, 1], [1, 2, 2, 3, 3], [4, 2, 1, 3, 2], [1, 3, 1, 1, 4]
    m = SimpleMaxFlow()
    arcs = m.add_arcs_with_capacity(*(_operand(v, kind) for v in (tails, heads, caps)))
    assert arcs.dtype == np.int32 and arcs.tolist() == [0, 1, 2, 3, 4]
    assert m.optimize(0, 3) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 5
    flows = m.flows(_operand([4, 0, 3, 1, 2, 4], kind))
    assert flows.dtype == np.int64 and flows.tolist() == [2, 3, 3, 2, 1, 2]
    f = SimpleMinCostFlow()
    f.add_arcs_with_capacity_and_unit_cost(*(_operand(v, kind) for v in (tails, heads, caps, costs)))
    f.set_nodes_supplies(_operand([0, 3], kind), [4, -4] if kind.startswith("u") else _operand([4, -4], kind))
    assert f.optimize() is MinCostStatus.OPTIMAL and f.optimal_cost() == 16
    assert f.flows(_operand([0, 1, 2, 3, 4], kind)).tolist() == [2, 2, 1, 3, 1]


@pytest.mark.parametrize("kind", ["list", "int32", "int64", "strided", "float64"])
@pytest.mark.parametrize("values, error, text", [
    ([0, 1, -1, 1, -1], ValueError, "tails[2] = -1 is not a valid node: it must lie in 0..2147483644"),
    ([0, 2**24 + 9, 1, 2**24 + 9], ValueError, "tails[1] = 16777225 is far beyond the arcs"),
])
def test_bad_nodes_are_named_by_their_first_position(kind, values, error, text):
    n = len(values)
    with pytest.raises(error) as e:
        SimpleMaxFlow().add_arcs_with_capacity(_operand(values, kind), [0] * n, [1] * n)
    assert text in str(e.value)


@pytest.mark.parametrize("kind", ["list", "int64", "reversed", "int32"])
def test_bad_values_and_arcs_are_named_by_their_first_position(kind):
    with pytest.raises(ValueError, match=r"capacities\[1\] = -3 is negative"):
        SimpleMaxFlow().add_arcs_with_capacity([0, 1, 2], [1, 2, 3], _operand([1, -3, -3], kind))
    m = SimpleMaxFlow()
    m.add_arcs_with_capacity([0, 1], [1, 2], [1, 1])
    m.optimize(0, 2)
    m.add_arc_with_capacity(2, 0, 1)  # carries no flow
    for arcs, text in [([1, 5, 0, 5], "arcs[1] = 5 is not a valid arc: it must lie in 0..2"),
                       ([2, 1, 7, -1, -1], "arcs[3] = -1 is not a valid arc"),
                       ([1, -2, -2], "arcs[1] = -2 is not a valid arc")]:
        with pytest.raises(IndexError) as e:
            m.flows(_operand(arcs, kind))
        assert text in str(e.value)
    empty = SimpleMinCostFlow()
    empty.optimize()
    with pytest.raises(IndexError, match=r"arcs\[0\] = 0 is not a valid arc: there is none"):
        empty.flows(_operand([0], kind))


def _outcome(call):
    try:
        return "ok", call().tolist()
    except Exception as e:  # noqa: BLE001 - compared whole
        return type(e).__name__, str(e)


# Values around each check's limits, placed first, in the middle and last of arrays long enough to
# run through the checks' vector loops and their leftover elements: the caller's own int32 arrays
# (read in place) and int64 ones (narrowed) must give what the same values as a list give.
LIMIT = 2 * 40 + 2**24  # node ids a graph of 40 arcs takes lie below this


@pytest.mark.parametrize("size", [1, 31, 32, 40])
@pytest.mark.parametrize("bad", [-1, -2**31, 2**31 - 1, 2**31 - 4, LIMIT - 1, LIMIT, 2**24 + 3, 2**31, -2**40])
def test_arrays_read_in_place_are_checked_as_lists_are(size, bad):
    kinds = [np.int64] + ([np.int32] if -2**31 <= bad < 2**31 else [])
    for at in sorted({0, size // 2, size - 1}):
        tails = [i % 3 for i in range(size)]
        tails[at] = bad
        heads = tails[::-1]
        for node_arrays in ((tails, [1] * size), ([1] * size, heads)):
            # the same number of arcs in the graph before, whatever the size
            def add(kind):
                m = SimpleMaxFlow()
                m.add_arcs_with_capacity(list(range(40 - size)), [0] * (40 - size), [1] * (40 - size))
                return m.add_arcs_with_capacity(*(np.array(a, dtype=kind) if kind else a for a in node_arrays),
                                                np.ones(size, dtype=np.int64) if kind else [1] * size)
            listed = _outcome(lambda: add(None))
            for kind in kinds:
                assert _outcome(lambda: add(kind)) == listed
        caps = [3] * size
        caps[at] = -abs(bad) or -1
        f = SimpleMinCostFlow()
        assert _outcome(lambda: f.add_arcs_with_capacity_and_unit_cost(
            np.zeros(size, dtype=np.int32), np.ones(size, dtype=np.int32), np.array(caps, dtype=np.int64),
            np.zeros(size, dtype=np.int64))) == ("ValueError", f"capacities[{at}] = {caps[at]} is negative")
    m = SimpleMaxFlow()
    m.add_arcs_with_capacity([0, 1, 0], [1, 2, 2], [3, 2, 1])
    m.optimize(0, 2)
    for arc in (2, 3, bad):  # the last arc, the first past it
        for at in sorted({0, size // 2, size - 1}):
            arcs = [i % 3 for i in range(size)]
            arcs[at] = arc
            listed = _outcome(lambda: m.flows(arcs))
            for kind in kinds:
                assert _outcome(lambda: m.flows(np.array(arcs, dtype=kind))) == listed
            assert listed[0] == ("ok" if arc == 2 else "IndexError")


# Arrays long enough for the checks to read them in several parts side by side, with vectors and
# elements left over after them: a bad value is found wherever it lies, and named by its first
# position when it comes again further on.
@pytest.mark.parametrize("size", [64, 203, 1000])
def test_long_arrays_are_checked_in_every_part(size):
    def placed(values, at, bad):
        values = list(values)
        values[at] = bad
        if again:
            values[-1] = bad
        return values

    def kinds(values):
        fits = all(-2**31 <= v < 2**31 for v in values)
        return [values, np.array(values, dtype=np.int64)] + ([np.array(values, dtype=np.int32)] if fits else [])

    m = SimpleMaxFlow()
    m.add_arcs_with_capacity([0, 1, 0], [1, 2, 2], [3, 2, 1])
    m.optimize(0, 2)
    for at, again in itertools.product(
            sorted({0, size // 4 - 1, size // 4, size // 2, 3 * size // 4 + 1, size - 9, size - 2, size - 1}),
            (False, True)):
        for bad in (-1, 2**31 - 1, -2**40):
            tails = placed([i % 5 for i in range(size)], at, bad)
            outcomes = [_outcome(lambda: SimpleMaxFlow().add_arcs_with_capacity(t, [1] * size, [1] * size))
                        for t in kinds(tails)]
            assert outcomes[0][0] == "ValueError" and outcomes[0][1].startswith(f"tails[{at}] = {bad} ")
            assert all(o == outcomes[0] for o in outcomes)
            arcs = placed([i % 3 for i in range(size)], at, bad)
            outcomes = [_outcome(lambda: m.flows(a)) for a in kinds(arcs)]
            assert outcomes[0][0] == "IndexError" and outcomes[0][1].startswith(f"arcs[{at}] = {bad} ")
            assert all(o == outcomes[0] for o in outcomes)
            caps = placed([3] * size, at, -abs(bad))
            for c in kinds(caps):
                f = SimpleMinCostFlow()
                assert _outcome(lambda: f.add_arcs_with_capacity_and_unit_cost(
                    np.zeros(size, dtype=np.int32), np.ones(size, dtype=np.int32), c, [0] * size)) == (
                        "ValueError", f"capacities[{at}] = {-abs(bad)} is negative")
    for values in kinds([i % 3 for i in range(size)]):  # and good ones pass
        assert m.flows(values).tolist() == [m.flow(i % 3) for i in range(size)]


def test_arrays_changed_while_the_arguments_are_read():
    # Converting an item runs the caller's code, which here writes into an array already checked,
    # or empties the list being read; what the engine reads is what was checked.
    out = run_child(prelude=ATTEMPT, code="""
        import numpy as np
        from zarn.flow import SimpleMaxFlow, SimpleMinCostFlow

        tails, caps = np.array([0, 1], dtype=np.int32), np.array([3, 4])

        class Spoil:
            def __init__(self, change):
                self.change = change

            def __index__(self):
                self.change()
                return 2

        m = SimpleMaxFlow()
        attempt("tails", lambda: m.add_arcs_with_capacity(tails, [1, Spoil(lambda: tails.__setitem__(0, -7))], caps))
        f = SimpleMinCostFlow()
        attempt("capacities", lambda: f.add_arcs_with_capacity_and_unit_cost(
            [0, 1], [1, 2], caps, [1, Spoil(lambda: caps.__setitem__(1, -1))]))
        heads = [1, 2, 3]
        heads[0] = Spoil(heads.clear)
        attempt("emptied", lambda: m.add_arcs_with_capacity([0, 1, 2], heads, [1, 1, 1]))
        print(m.num_arcs(), f.num_arcs())
        tails[0], caps[1] = 0, 4
        arcs = m.add_arcs_with_capacity(tails, [1, Spoil(lambda: tails.__setitem__(0, 2))], caps)
        print(arcs.tolist(), m.tail(0), m.head(1))
    """)
    assert out.split("\n")[:-1] == [
        "tails ValueError", "capacities ValueError", "emptied RuntimeError", "0 0", "[0, 1] 2 2"]


def test_flows_mix_arcs_with_and_without_a_flow():
    m = SimpleMaxFlow()
    m.add_arcs_with_capacity(np.array([0, 1], dtype=np.int32), np.array([1, 2], dtype=np.int32), [3, 2])
    m.optimize(0, 2)
    m.add_arcs_with_capacity([2, 0], [3, 3], [1, 1])
    for arcs in ([3, 1, 2, 0, 1], np.array([3, 1, 2, 0, 1], dtype=np.int32), np.array([3, 1, 2, 0, 1])):
        flows = m.flows(arcs)
        assert flows.dtype == np.int64 and flows.tolist() == [0, 2, 0, 2, 2]
    assert m.flows(np.array([], dtype=np.int32)).tolist() == [] and m.flows([]).dtype == np.int64


@pytest.mark.parametrize("reader", [
    lambda m: m.flow(0), lambda m: m.flows([0]), lambda m: m.get_source_side_min_cut(),
    lambda m: m.get_sink_side_min_cut(), lambda m: m.optimal_flow(), lambda m: m.get_solution()])
def test_max_flow_readers_need_a_solve(small_max_flow, reader):
    with pytest.raises(AssertionError) as e:
        reader(small_max_flow)
    assert str(e.value) == "请先求解最大流"


def test_max_flow_structure_reads_and_empty_solution_before_solve():
    m = SimpleMaxFlow()
    assert m.get_solution() == [] and m.num_nodes() == 0 and m.num_arcs() == 0
    with pytest.raises(IndexError, match="node 0 does not exist: the graph has 0 nodes"):
        m.optimize(0, 1)
    assert m.get_solution() == [] and not m._is_optimize


def test_max_flow_bad_input_status_opens_the_guard(small_max_flow):
    m = small_max_flow
    assert m.optimize(1, 1) is MaxFlowStatus.BAD_INPUT
    assert m.optimal_flow() == 0 and m.flow(0) == 0


def test_max_flow_arcs_added_after_the_solve_carry_no_flow(small_max_flow):
    m = small_max_flow
    m.optimize(0, 2)
    assert m.add_arc_with_capacity(2, 3, 5) == 3
    assert m.flow(3) == 0
    assert list(m.flows([3, 0, 1])) == [0, 2, 2]
    assert m.get_solution() == [(0, 1, 2), (1, 2, 2)]
    m.optimize(0, 3)
    assert m.flow(3) == 2


def test_two_instances_have_their_own_engines(small_max_flow):
    other = SimpleMaxFlow()
    small_max_flow.optimize(0, 2)
    with pytest.raises(AssertionError):
        other.optimal_flow()


# ---------------------------------------------------------------------------------------------
# Minimum-cost flow


@pytest.fixture
def small_min_cost():
    f = SimpleMinCostFlow()
    arcs = f.add_arcs_with_capacity_and_unit_cost([0, 0, 1], [1, 2, 2], [5, 5, 5], [1, 4, 1])
    assert list(arcs) == [0, 1, 2]
    assert f.set_nodes_supplies([0, 2], [4, -4]) is None
    return f


def test_min_cost_flow_solves_and_reports(small_min_cost):
    f = small_min_cost
    assert f.optimize() is SimpleMinCostFlow.OPTIMAL
    assert (f.optimal_cost(), f.maximun_flow()) == (8, 4)
    assert list(f.flows(np.array([0, 1, 2], dtype=np.int32))) == [4, 0, 4] and f.flow(2) == 4
    assert (f.supply(0), f.supply(2), f.unit_cost(1), f.capacity(1), f.tail(2), f.head(2)) == (4, -4, 4, 5, 1, 2)
    assert f.add_arc_with_capacity_and_unit_cost(2, 3, 1, 1) == 3
    assert f.flow(3) == 0 and f.set_node_supply(3, 0) is None


@pytest.mark.parametrize("reader", [
    lambda f: f.optimal_cost(), lambda f: f.maximun_flow(), lambda f: f.flow(0), lambda f: f.flows([0])])
def test_min_cost_readers_need_a_solve(small_min_cost, reader):
    with pytest.raises(AssertionError) as e:
        reader(small_min_cost)
    assert str(e.value) == "请先求解"


def test_min_cost_failed_solves_open_the_guard_and_report_no_flow(small_min_cost):
    f = small_min_cost
    f.set_node_supply(0, 5)
    assert f.optimize() is MinCostStatus.UNBALANCED
    assert (f.optimal_cost(), f.flow(0), list(f.flows([0, 1, 2]))) == (0, 0, [0, 0, 0])
    f.set_node_supply(0, 11)
    f.set_node_supply(2, -11)
    assert f.optimize() is MinCostStatus.INFEASIBLE
    assert list(f.flows([0, 1, 2])) == [0, 0, 0]
    assert f.solve_max_flow_with_min_cost() is MinCostStatus.OPTIMAL
    assert f.maximun_flow() == 10 and list(f.flows([0, 1, 2])) == [5, 5, 5]


def test_min_cost_max_flow_with_min_cost_opens_the_guard():
    f = SimpleMinCostFlow()
    f.add_arc_with_capacity_and_unit_cost(0, 1, 3, 2)
    assert f.solve_max_flow_with_min_cost() is MinCostStatus.OPTIMAL
    assert f.optimal_cost() == 0 and f.maximun_flow() == 0


# ---------------------------------------------------------------------------------------------
# Refused input: a clear exception before the engine sees it


class Index:
    """An integer-like object whose conversions run Python code."""

    def __init__(self, values):
        self.values = list(values)

    def __index__(self):
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]


def _mf():
    m = SimpleMaxFlow()
    m.add_arc_with_capacity(0, 1, 3)
    return m


def _mc():
    f = SimpleMinCostFlow()
    f.add_arc_with_capacity_and_unit_cost(0, 1, 3, 1)
    return f


@pytest.mark.parametrize("call, error, text", [
    (lambda: _mf().add_arc_with_capacity(-1, 1, 3), ValueError, "tail = -1 is not a valid node"),
    (lambda: _mf().add_arc_with_capacity(0, 2**31, 3), ValueError, "head = 2147483648 is not a valid node"),
    (lambda: _mf().add_arc_with_capacity(0, 1, 2**63), ValueError, "out of range for a 64-bit integer"),
    (lambda: _mf().add_arc_with_capacity(0, 1, -3), ValueError, "capacity = -3 is negative"),
    (lambda: _mf().add_arcs_with_capacity([0, 0], [1, 1], np.array([2, -1])), ValueError, "capacities[1] = -1 is negative"),
    (lambda: _mf().add_arc_with_capacity(0, 1, float("nan")), ValueError, "capacity is nan"),
    (lambda: _mf().add_arc_with_capacity(0, 1, 2.5), ValueError, "capacity = 2.5 is not an integer"),
    (lambda: _mf().add_arc_with_capacity(0, "1", 2), TypeError, "head = '1' is not an integer"),
    (lambda: _mf().add_arcs_with_capacity([0, 1], [1], [3, 3]), ValueError, "must have the same length"),
    (lambda: _mf().add_arcs_with_capacity([0], [1], [np.inf]), ValueError, "capacities[0] is infinite"),
    (lambda: _mf().add_arcs_with_capacity(np.array([0, 2**40]), [1, 1], [1, 1]), ValueError, "tails[1] = 1099511627776"),
    (lambda: _mf().add_arcs_with_capacity(np.array([0.5]), [1], [1]), ValueError, "tails[0] = 0.5 is not an integer"),
    (lambda: _mf().add_arcs_with_capacity(np.zeros((1, 2)), [1, 1], [1, 1]), ValueError, "one-dimensional"),
    (lambda: _mf().add_arcs_with_capacity(5, [1], [1]), TypeError, "tails must be a list"),
    (lambda: _mf().add_arcs_with_capacity("01", [1, 1], [1, 1]), TypeError, "tails must be a list"),
    (lambda: _mf().add_arcs_with_capacity([0], [1], np.array([2**64 - 1], dtype=np.uint64)), ValueError,
     "out of range"),
    (lambda: _mf().tail(1), IndexError, "arc 1 does not exist: the graph has 1 arc"),
    (lambda: _mf().capacity(-1), IndexError, "arc -1 does not exist"),
    (lambda: _mf().add_arc_with_capacity(0, 2**24 + 4, 3), ValueError, "head = 16777220 is far beyond the arcs"),
    (lambda: _mf().add_arcs_with_capacity([0, 0], [1, 2**24 + 6], [1, 1]), ValueError,
     "heads[1] = 16777222 is far beyond the arcs: a graph of 3 arcs takes node ids below 16777222"),
    (lambda: _mc().add_arc_with_capacity_and_unit_cost(2**31 - 4, 0, 1, 1), ValueError, "tail = 2147483644 is far"),
    (lambda: _mc().set_node_supply(2**24 + 2, 1), ValueError, "node = 16777218 is far beyond the arcs"),
    (lambda: _mc().set_nodes_supplies([0, 2**30], [1, -1]), ValueError, "nodes[1] = 1073741824 is far beyond"),
    (lambda: _mc().add_arc_with_capacity_and_unit_cost(0, 1, -3, 1), ValueError, "capacity = -3 is negative"),
    (lambda: _mc().add_arcs_with_capacity_and_unit_cost([0, 0], [1, 1], [2, -1], [1, 1]), ValueError,
     "capacities[1] = -1 is negative"),
    (lambda: _mc().supply(2), IndexError, "node 2 does not exist: the graph has 2 nodes"),
    (lambda: _mc().supply(-1), IndexError, "node -1 does not exist"),
    (lambda: _mc().set_node_supply(-1, 3), ValueError, "node = -1 is not a valid node"),
    (lambda: _mc().set_nodes_supplies([0, -1], [1, -1]), ValueError, "nodes[1] = -1 is not a valid node"),
    (lambda: _mc().set_nodes_supplies([0, 1], [1]), ValueError, "supplies has 1 entries but nodes has 2"),
    (lambda: _mc().add_arcs_with_capacity_and_unit_cost([0], [1], [1], [0.25]), ValueError, "unit_costs[0] = 0.25"),
    (lambda: _mc().unit_cost(3), IndexError, "arc 3 does not exist"),
])
def test_bad_input_is_refused(call, error, text):
    with pytest.raises(error) as e:
        call()
    assert text in str(e.value)


@pytest.mark.parametrize("solved", [SimpleMaxFlow, SimpleMinCostFlow])
def test_flows_refuse_arcs_the_graph_does_not_have(solved):
    g = _mf() if solved is SimpleMaxFlow else _mc()
    g.optimize(0, 1) if solved is SimpleMaxFlow else g.optimize()
    for bad in (5, -1, 10**6):
        with pytest.raises(IndexError):
            g.flow(bad)
        with pytest.raises(IndexError, match=r"arcs\[1\]"):
            g.flows([0, bad])


@pytest.mark.parametrize("source, sink, missing", [(0, 99, 99), (5, 1, 5), (-1, 1, -1), (1, 2**31, 2**31)])
def test_max_flow_terminals_must_be_nodes_of_the_graph(source, sink, missing):
    # The engine answers OPTIMAL with a flow of 0 and empty cut sides for a terminal it lacks.
    m = _mf()
    with pytest.raises(IndexError, match=f"node {missing} does not exist: the graph has 2 nodes"):
        m.optimize(source, sink)
    with pytest.raises(AssertionError):
        m.optimal_flow()
    assert m.optimize(0, 1) is MaxFlowStatus.OPTIMAL and m.optimal_flow() == 3
    assert list(m.get_source_side_min_cut()) == [0] and list(m.get_sink_side_min_cut()) == [1]


def test_node_ids_near_the_arcs_are_taken():
    m = SimpleMaxFlow()
    m.add_arc_with_capacity(0, 2**24 + 1, 4)
    m.add_arcs_with_capacity([2**24 + 1], [2**24 + 3], [2])
    assert m.num_nodes() == 2**24 + 4  # not solved: the engine allocates for its nodes at the solve
    small = SimpleMaxFlow()
    small.add_arcs_with_capacity([0, 1000], [1000, 7], [4, 2])
    assert small.optimize(0, 7) is MaxFlowStatus.OPTIMAL and small.optimal_flow() == 2
    f = SimpleMinCostFlow()
    f.set_node_supply(999, 1)
    f.add_arc_with_capacity_and_unit_cost(999, 4000, 1, 3)
    f.set_node_supply(4000, -1)
    assert f.optimize() is MinCostStatus.OPTIMAL and f.optimal_cost() == 3


def test_values_read_once_from_objects_that_change():
    # The engine gets the values that were checked, not a second reading of the caller's objects.
    m = SimpleMaxFlow()
    assert list(m.add_arcs_with_capacity([Index([0, -5])], [Index([1, -7])], [Index([4, 2])])) == [0]
    assert (m.tail(0), m.head(0), m.capacity(0)) == (0, 1, 4)


def test_cases_that_crash_the_engine_raise_instead():
    out = run_child(prelude=ATTEMPT, code="""
        import numpy as np
        from zarn.flow import SimpleMaxFlow, SimpleMinCostFlow

        m = SimpleMaxFlow()
        m.add_arc_with_capacity(0, 1, 3)
        attempt("negative tail", lambda: m.add_arc_with_capacity(-1, 1, 3))
        attempt("negative tails", lambda: m.add_arcs_with_capacity(np.array([-1]), np.array([1]), np.array([1])))
        m.optimize(0, 1)
        attempt("flow far out", lambda: m.flow(10**6))
        attempt("flows far out", lambda: m.flows(np.array([10**6], dtype=np.int32)))
        f = SimpleMinCostFlow()
        attempt("negative supply node", lambda: f.set_node_supply(-1, 3))
        f.add_arc_with_capacity_and_unit_cost(0, 1, 3, 1)
        f.set_node_supply(0, 3)
        f.optimize()  # unbalanced: the engine keeps no flows
        attempt("flow after unbalanced", lambda: print(f.flow(0), f.flows([0]).tolist()))
        attempt("flow far out", lambda: f.flow(10**6))
        print("alive")
    """)
    assert out.split("\n")[:-1] == [
        "negative tail ValueError", "negative tails ValueError", "flow far out IndexError", "flows far out IndexError",
        "negative supply node ValueError", "0 [0]", "flow after unbalanced ok", "flow far out IndexError", "alive"]


def test_private_fields_overwritten_raise():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.flow import SimpleMaxFlow, SimpleMinCostFlow

        def solved(cls):
            g = cls()
            if cls is SimpleMaxFlow:
                g.add_arcs_with_capacity([0, 1], [1, 2], [3, 2])
                g.optimize(0, 2)
            else:
                g.add_arcs_with_capacity_and_unit_cost([0, 1], [1, 2], [3, 2], [1, 1])
                g.set_nodes_supplies([0, 2], [2, -2])
                g.optimize()
            return g

        for cls, engine in [(SimpleMaxFlow, "_SimpleMaxFlow__max_flow"),
                            (SimpleMinCostFlow, "_SimpleMinCostFlow__mincost_flow")]:
            state = engine.rsplit("__", 1)[0] + "__state"
            for field in (engine, state):
                for bad in (None, 1, [], object(), solved(SimpleMinCostFlow if cls is SimpleMaxFlow else SimpleMaxFlow)):
                    g = solved(cls)
                    setattr(g, field, bad)
                    attempt(field, lambda: (g.flow(1), g.flows([0, 1]), g.num_arcs()))
            # Another engine of the right kind, with the arcs but without the solve: its flows are
            # not read.
            g, fresh = solved(cls), cls()
            if cls is SimpleMaxFlow:
                fresh.add_arcs_with_capacity([0, 1], [1, 2], [3, 2])
            else:
                fresh.add_arcs_with_capacity_and_unit_cost([0, 1], [1, 2], [3, 2], [1, 1])
            setattr(g, engine, getattr(fresh, engine))
            print(cls.__name__, g.flow(1), g.flows([0, 1]).tolist())
        print("alive")
    """)
    lines = out.split("\n")[:-1]
    assert [lines[10], lines[21], lines[22]] == ["SimpleMaxFlow 0 [0, 0]", "SimpleMinCostFlow 0 [0, 0]", "alive"]
    checked = lines[:10] + lines[11:21]
    assert all(l.startswith("_") and l.endswith(" TypeError") for l in checked), checked
