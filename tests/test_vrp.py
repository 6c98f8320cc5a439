import collections
import collections.abc
import dataclasses
import inspect
import types

import pytest
from ortools.constraint_solver import pywrapcp, routing_enums_pb2

import zarn.vrp
from zarn.vrp import (Vrp, VrpNode, VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic,
                      VrpRoutingDimension, VrpRoutingSearchParameters, VrpVar)

from child import ATTEMPT, run_child

MISSING = 10000000000


def line(n, vehicles=1, depot=0, **kw):
    """Nodes 0..n-1 on a line; the distance is |a - b|."""
    v = Vrp(n, [VehicleCircuit(**kw) for _ in range(vehicles)], depot=depot)
    v.set_distance(lambda a, b: abs(a - b))
    return v


class Spy:
    """Records the calls made on a routing model."""

    def __init__(self):
        self.calls = []

    def names(self):
        return [c[0] for c in self.calls]


def spy(v):
    """Makes the routing model of `v` record the calls made on it (it stays the same object)."""
    s, routing = Spy(), v._Vrp__routing
    base = type(routing)

    class Recording(base):
        def __getattribute__(self, name):
            attr = base.__getattribute__(self, name)
            if name.startswith("_") or not callable(attr):
                return attr

            def record(*args):
                s.calls.append((name, args))
                return attr(*args)
            return record

    routing.__class__ = Recording
    return s


# ---------------------------------------------------------------------------------------------
# Surface, records and enumerations


def test_package_exports():
    public = sorted(n for n in vars(zarn.vrp) if not n.startswith("_") and n not in ("solver", "params"))
    assert public == sorted(["Vrp", "VrpNode", "VehicleCircuit", "VrpVar", "VrpRoutingDimension",
                             "VrpFirstSolutionStrategy", "VrpLocalSearchMetaheuristic", "VrpRoutingSearchParameters"])
    assert zarn.vrp.solver.__all__ == ["Vrp", "VrpNode", "VehicleCircuit"]
    assert zarn.vrp.params.__all__ == ["VrpVar", "VrpRoutingDimension", "VrpFirstSolutionStrategy",
                                       "VrpLocalSearchMetaheuristic", "VrpRoutingSearchParameters"]
    assert not hasattr(zarn.vrp, "C") and "Callable" in repr(zarn.vrp.solver.C)
    assert zarn.vrp.solver.VrpVar is VrpVar and Vrp.__module__ == "zarn.vrp.solver"


def test_records():
    assert dataclasses.is_dataclass(VehicleCircuit) and dataclasses.is_dataclass(VrpNode)
    assert [f.name for f in dataclasses.fields(VehicleCircuit)] == ["name", "start_node", "end_node", "capacitys"]
    assert VehicleCircuit() == VehicleCircuit(None, None, None, None) and VehicleCircuit.__doc__ == "车辆相关配置"
    assert VrpNode(3) == VrpNode(node=3, demands=None) and VrpNode(3, 1) != VrpNode(3, 2)
    assert repr(VrpNode(3, [1, 2])) == "VrpNode(node=3, demands=[1, 2])"
    with pytest.raises(TypeError):
        hash(VehicleCircuit())
    with pytest.raises(TypeError):
        VrpNode()


@pytest.mark.parametrize("operation, signature", [
    (Vrp.__init__, "(self, num_nodes: Union[List[int], int, List[zarn.vrp.solver.VrpNode]], "
                   "circuit: List[zarn.vrp.solver.VehicleCircuit], depot: Optional[int] = None)"),
    (Vrp.set_distance, "(self, distance_matrix: Union[Callable[[int, int], int], Dict[Tuple[int, int], int]])"),
    (Vrp.add_dimension, "(self, evaluator_callback: Union[Callable[[int, int], int], Dict[Tuple[int, int], int], "
                        "List[Union[Callable[[int, int], int], Dict[Tuple[int, int], int]]]], slack_max: int, "
                        "capacity: Union[int, List[int]], fix_start_cumul_to_zero: bool, name: str) "
                        "-> zarn.vrp.params.VrpRoutingDimension"),
    (Vrp.add_time_dimension, "(self, time_callback: Union[Callable[[int, int], int], Dict[Tuple[int, int], int]], "
                             "time_windows: Optional[Dict[int, Tuple[int, int]]] = None, slack_max: int = 0, "
                             "horizon: int = 1000000, fix_start_cumul_to_zero: bool = True, "
                             "minimize_endpoints: bool = True, name: str = 'Time') -> zarn.vrp.params.VrpRoutingDimension"),
    (Vrp.add_disjunction, "(self, ori_nodes: Union[int, List[int]], penalty: int, max_cardinality: int = 1)"),
    (Vrp.solve, "(self, search_parameters: Optional[zarn.vrp.params.VrpRoutingSearchParameters] = None)"),
    (Vrp.add_variable_by_finalizer, "(self, var: zarn.vrp.params.VrpVar, maximize: bool = False, "
                                    "weight: Optional[int] = None, target: Optional[int] = None)"),
    (Vrp.active_var, "(self, ori_node: int)"),
    (Vrp.value_max, "(self, var: zarn.vrp.params.VrpVar) -> int"),
    (Vrp.get_arc_cost_for_vehicle, "(self, from_ori_node: int, to_ori_node: int, vehicle: int) -> int"),
    (Vrp._calc_solution, "(self, solution)"),
    (Vrp._distance_callback, "(self, distance_matrix: Union[Callable[[int, int], int], Dict[Tuple[int, int], int]], "
                             "from_index: int, to_index: int)"),
    (Vrp.index_to_ori, "(self, index: int) -> int"),
    (VrpVar.__init__, "(self, var: ortools.constraint_solver.pywrapcp.IntVar) -> None"),
    (VrpVar._other, "(self, value: object) -> object"),
    (VrpVar.__lt__, "(self, value: object)"),
    (VrpVar.__hash__, "(self) -> int"),
    (VrpRoutingDimension.slack_var, "(self, index: int) -> 'VrpVar'"),
    (VrpRoutingDimension.set_span_cost_coefficient_for_vehicle, "(self, coefficient: int, vehicle: int)"),
    (VrpRoutingSearchParameters.__init__,
     "(self, first_solution_strategy: Optional[zarn.vrp.params.VrpFirstSolutionStrategy] = None, "
     "metaheuristic: Optional[zarn.vrp.params.VrpLocalSearchMetaheuristic] = None, "
     "time_limit_seconds: Optional[int] = None)"),
], ids=lambda x: x.__qualname__ if callable(x) else "")
def test_signatures(operation, signature):
    assert str(inspect.signature(operation)) == signature


@pytest.mark.parametrize("operation, doc", [
    (Vrp.solve, "求解\n:param search_parameters: 搜索参数"),
    (Vrp.objective_value, "获取最优解值"),
    (Vrp._calc_solution, "打印解"),
    (Vrp._distance_callback, None),
    (Vrp.get_arc_cost_for_vehicle, None),
    (VrpRoutingSearchParameters.set_time_limit_seconds, None),
])
def test_docstrings(operation, doc):
    assert operation.__doc__ == doc


@pytest.mark.parametrize("operation", [
    Vrp.add_dimension, Vrp.get_dimension, Vrp.add_time_dimension, Vrp._set_cumul_range,
    Vrp.constrain_node_to_loc_range, Vrp.add_pickup_and_delivery,
    *(f for n, f in vars(VrpRoutingDimension).items() if callable(f) and n != "__init__"),
], ids=lambda f: f.__name__)
def test_dimension_operations_are_documented(operation):
    assert any("\u4e00" <= ch <= "\u9fff" for ch in operation.__doc__)


@pytest.mark.parametrize("ours, engines, names", [
    (VrpFirstSolutionStrategy, routing_enums_pb2.FirstSolutionStrategy,
     ["UNSET", "AUTOMATIC", "PATH_CHEAPEST_ARC", "PATH_MOST_CONSTRAINED_ARC", "EVALUATOR_STRATEGY", "SAVINGS",
      "PARALLEL_SAVINGS", "SWEEP", "CHRISTOFIDES", "ALL_UNPERFORMED", "BEST_INSERTION", "PARALLEL_CHEAPEST_INSERTION",
      "SEQUENTIAL_CHEAPEST_INSERTION", "LOCAL_CHEAPEST_INSERTION", "LOCAL_CHEAPEST_COST_INSERTION",
      "GLOBAL_CHEAPEST_ARC", "LOCAL_CHEAPEST_ARC", "FIRST_UNBOUND_MIN_VALUE"]),
    (VrpLocalSearchMetaheuristic, routing_enums_pb2.LocalSearchMetaheuristic,
     ["UNSET", "AUTOMATIC", "GREEDY_DESCENT", "GUIDED_LOCAL_SEARCH", "SIMULATED_ANNEALING", "TABU_SEARCH",
      "GENERIC_TABU_SEARCH"]),
])
def test_strategy_enumerations_take_the_engine_values(ours, engines, names):
    assert [m.name for m in ours] == names
    for m in ours:
        assert m.value == getattr(engines, m.name) and bool(m)
    assert ours.PATH_CHEAPEST_ARC != 3 if ours is VrpFirstSolutionStrategy else ours.GREEDY_DESCENT != 1


# ---------------------------------------------------------------------------------------------
# Search parameters


def test_search_parameters():
    default = VrpRoutingSearchParameters()
    assert default._to_or_parameter() == pywrapcp.DefaultRoutingSearchParameters()
    assert default._to_or_parameter() is default._to_or_parameter()
    p = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.UNSET, VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH, 0)
    msg = p._to_or_parameter()
    assert msg.first_solution_strategy == 0
    assert msg.local_search_metaheuristic == routing_enums_pb2.LocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH
    assert msg.time_limit == default._to_or_parameter().time_limit
    assert p.set_time_limit_seconds(10) is None
    p.set_time_limit_seconds(3)
    assert msg.time_limit.seconds == 3
    assert VrpRoutingSearchParameters(0)._to_or_parameter() == default._to_or_parameter()
    with pytest.raises(AttributeError):
        VrpRoutingSearchParameters(3)


# ---------------------------------------------------------------------------------------------
# Construction and the three id spaces


def test_count_model_ids_and_starts():
    v = Vrp(4, [VehicleCircuit(), VehicleCircuit(start_node=2)], depot=0)
    r = v._Vrp__routing
    assert [v.index_to_ori(r.Start(k)) for k in range(2)] == [0, 2]
    assert [v.index_to_ori(r.End(k)) for k in range(2)] == [0, 0]
    assert (v.num_nodes(), v.num_vehicles()) == (4, 2)
    assert (v._is_solve, v._set_dimension, v._time_limit_seconds, v._prehandled) == (False, set(), None, False)
    assert not hasattr(v, "_Vrp__solution")


def test_node_list_ids():
    nodes = [VrpNode(10), VrpNode(20, demands=3), 30]
    v = Vrp(nodes, [VehicleCircuit(start_node=10, end_node=30)])
    assert v._num_nodes is nodes and (v.ori_to_node(20), v.node_to_ori(2)) == (1, 30)
    with pytest.raises(ValueError, match="^节点5不存在$"):
        v.ori_to_node(5)
    with pytest.raises(KeyError):
        v.node_to_ori(7)
    assert v.index_to_ori(v.ori_to_index(20)) == 20
    # Ids are looked up in user terms: the arc from node number 0 to 2 is (10, 30).
    v.set_distance({(10, 30): 7, (10, 20): 1, (20, 30): 1})
    assert v.solve() == [[10, 20, 30]] and v.objective_value() == 2
    assert v.get_arc_cost_for_vehicle(10, 20, 0) == 1 and v.get_arc_cost_for_vehicle(20, 10, 0) == MISSING


def test_repeated_id_maps_to_its_last_position():
    v = Vrp([5, 6, 5], [VehicleCircuit(start_node=6, end_node=6)])
    assert v._orid_to_node == {5: 2, 6: 1} and v._node_to_orid == {0: 5, 1: 6, 2: 5}


@pytest.mark.parametrize("args, error, text", [
    ((3, [VehicleCircuit()]), ValueError, "circuit 未指定 start_node 时必须提供 depot"),
    ((3, [VehicleCircuit(start_node=0), VehicleCircuit(start_node=1)]), ValueError,
     "circuit 未指定 end_node 时必须提供 depot"),
    ((3, [VehicleCircuit()], 9), KeyError, "9"),
    ((3, [VehicleCircuit(start_node=7)], 0), ValueError, "节点7不存在"),
    (((VrpNode(1), VrpNode(2)), []), TypeError, None),
    ((3, iter([VehicleCircuit()]), 0), TypeError, None),
    ((0, []), ValueError, "at least one node"),
])
def test_construction_errors(args, error, text):
    with pytest.raises(error, match=text):
        Vrp(*args)


def test_depot_not_needed_and_zero_honoured():
    v = Vrp(3, [VehicleCircuit(start_node=0, end_node=2)], depot="no such node")
    assert v.index_to_ori(v._Vrp__routing.End(0)) == 2


@pytest.mark.parametrize("call, text", [
    (lambda v: v.node_to_index(3), "node = 3 is not a valid node number"),
    (lambda v: v.node_to_index(-1), "node = -1"),
    (lambda v: v.index_to_node(99), "index = 99 is not a valid routing index"),
    (lambda v: v.index_to_ori(-1), "index = -1"),
])
def test_conversions_refuse_numbers_the_model_does_not_have(call, text):
    with pytest.raises(ValueError, match=text):
        call(line(3))


# ---------------------------------------------------------------------------------------------
# Transit tables


def test_transit_rule():
    v = Vrp([VrpNode(10), VrpNode(20), VrpNode(30)], [VehicleCircuit(start_node=10, end_node=10)])
    i10, i30 = v.ori_to_index(10), v.ori_to_index(30)
    assert v._distance_callback({(10, 30): 4}, i10, i30) == 4
    assert v._distance_callback({(10, 20): 4}, i10, i30) == MISSING
    table = collections.defaultdict(lambda: 1)
    assert v._distance_callback(table, i10, i30) == MISSING and len(table) == 0
    assert v._distance_callback(lambda a, b: a + b, i10, i30) == 40
    with pytest.raises(ZeroDivisionError):
        v._distance_callback(lambda a, b: 1 // 0, i10, i30)
    # The rule gives the table's value as it is; values are checked where they reach the engine.
    assert v._distance_callback(lambda a, b: 2.5, i10, i30) == 2.5
    assert v._distance_callback({(10, 30): 2.5}, i10, i30) == 2.5
    with pytest.raises(TypeError, match="must be a mapping"):
        v._distance_callback([[1]], i10, i30)


@pytest.mark.parametrize("table", [
    {(a, b): abs(a - b) * 3 for a in range(5) for b in range(5)},
    lambda a, b: abs(a - b) * 3,
    type("Lookups", (dict,), {"__getitem__": lambda self, k: dict.__getitem__(self, k)})(
        {(a, b): abs(a - b) * 3 for a in range(5) for b in range(5)}),
    types.MappingProxyType({(a, b): abs(a - b) * 3 for a in range(5) for b in range(5)}),
    type("Table", (collections.abc.Mapping,), {
        "__init__": lambda self, d: setattr(self, "d", d), "__getitem__": lambda self, k: self.d[k],
        "__iter__": lambda self: iter(self.d), "__len__": lambda self: len(self.d)})(
        {(a, b): abs(a - b) * 3 for a in range(5) for b in range(5)}),
], ids=["dict", "callable", "dict-subclass", "mapping-proxy", "mapping"])
def test_tables_serve_the_arc_cost(table):
    v = Vrp(5, [VehicleCircuit()], depot=0)
    assert v.set_distance(table) is None
    v.solve()
    assert v.objective_value() == 24 and v.get_arc_cost_for_vehicle(1, 4, 0) == 9


def test_second_distance_table_is_the_arc_cost():
    v = line(4)
    v.set_distance(lambda a, b: 5)
    v.solve()
    assert v.get_arc_cost_for_vehicle(0, 3, 0) == 5 and v.objective_value() == 20


@pytest.mark.parametrize("table, error, text", [
    ([[0, 1], [1, 0]], TypeError, "must be a mapping keyed by"),
    ((lambda a, b: 1,), TypeError, "must be a mapping keyed by"),
    ({(0, 1): 2.5}, TypeError, r"gives 2.5 for the arc \(0, 1\)"),
    ({(0, 1): 2**64}, OverflowError, "out of the 64-bit range"),
    ({(0, 1): 3, (1, 2): -5}, ValueError, r"gives -5 for the arc \(1, 2\): arc costs must be >= 0"),
])
def test_tables_refused_at_registration(table, error, text):
    with pytest.raises(error, match=text):
        Vrp(3, [VehicleCircuit()], depot=0).set_distance(table)


def test_negative_costs_are_refused_where_they_appear():
    # The engine finds no route at all with a negative arc or fixed cost, and says no solution.
    v = Vrp(3, [VehicleCircuit()], depot=0)
    v.set_distance(lambda a, b: -5 if (a, b) == (2, 0) else 1)
    with pytest.raises(ValueError, match=r"gives -5 for the arc \(2, 0\): arc costs must be >= 0"):
        v.solve()
    for setter in (lambda w: w.set_fixed_cost_of_all_vehicles(-1), lambda w: w.set_fixed_cost_of_vehicle(-1, 0)):
        with pytest.raises(ValueError, match="cost = -1 is negative: fixed costs are >= 0"):
            setter(line(3))
    # Transits of other dimensions may be negative.
    w = line(3)
    load = w.add_dimension({(0, 1): 5, (1, 2): -3, (2, 0): -2}, 0, 10, True, "Load")
    assert w.solve() == [[0, 1, 2, 0]] and w.value(load.cumul_var(w.ori_to_index(2))) == 2


@pytest.mark.parametrize("lb, ub, text", [(5, 3, "lb = 5 is above ub = 3"),
                                          (11, 20, r"\[11, 20\] leaves the variable no value: its values lie in "
                                                   r"\[0, 10\]")])
def test_empty_ranges_are_refused(lb, ub, text):
    v = line(4)
    cumul = v.add_dimension(lambda a, b: 1, 0, 10, True, "D").cumul_var(v.ori_to_index(2))
    with pytest.raises(ValueError, match=text):
        cumul.set_range(lb, ub)
    assert v.solve() == [[0, 1, 2, 3, 0]]


class Boom(Exception):
    pass


@pytest.mark.parametrize("failure", [Boom("arc"), KeyboardInterrupt(), None], ids=["exception", "interrupt", "float"])
def test_a_failing_table_ends_the_search_and_reaches_solve(failure):
    calls = []

    def table(a, b):
        calls.append((a, b))
        if a == 3:
            if failure is None:
                return 1.5
            raise failure
        return abs(a - b)
    v = Vrp(6, [VehicleCircuit()], depot=0)
    v.set_distance(table)
    expected = type(failure) if failure is not None else TypeError
    with pytest.raises(expected):
        v.solve()
    assert v._is_solve is False and not hasattr(v, "_Vrp__solution")
    with pytest.raises(RuntimeError, match="build a new Vrp"):
        v.solve()


def test_a_dict_is_read_in_place():
    table = {}
    v = Vrp(4, [VehicleCircuit()], depot=0)
    v.set_distance(table)
    table.update({(a, b): abs(a - b) for a in range(4) for b in range(4)})
    v.solve()
    assert v.objective_value() == 6
    table[(0, 1)] = 2.5
    with pytest.raises(TypeError, match="gives 2.5"):
        v.solve()
    table[(0, 1)] = 1
    assert v.solve() is not None


def test_dict_keys_match_as_lookups_do():
    # Keys equal to the ids (1.0 == 1), ids given twice, and keys that are no pairs of ids.
    v = Vrp([0, 1, 2, 1], [VehicleCircuit(start_node=0, end_node=0)])
    table = {(0, 1.0): 1, (1.0, 2): 1, (2, 1): 1, (1, 0): 1, "noise": 5, (0, 1, 2): 5, (9, 9): 5}
    v.set_distance(table)
    routes = v.solve()
    assert routes[0][0] == 0 and sorted(routes[0][1:-1]) == [1, 1, 2]
    assert v.objective_value() == 4 and v.get_arc_cost_for_vehicle(0, 2, 0) == MISSING


def test_subclass_transit_rule_takes_part():
    class Doubled(Vrp):
        def _distance_callback(self, distance_matrix, from_index, to_index):
            return 2 * super()._distance_callback(distance_matrix, from_index, to_index)

    v = Doubled(4, [VehicleCircuit()], depot=0)
    v.set_distance({(a, b): abs(a - b) for a in range(4) for b in range(4)})
    v.solve()
    assert v.objective_value() == 12 and v.get_arc_cost_for_vehicle(0, 3, 0) == 6


# ---------------------------------------------------------------------------------------------
# Solving, capacities and routes


def test_routes_in_user_ids_and_idle_vehicles():
    nodes = [VrpNode(101), VrpNode(205), VrpNode(307)]
    v = Vrp(nodes, [VehicleCircuit(), VehicleCircuit()], depot=101)
    v.set_distance(lambda a, b: 0 if a == b else 1)
    routes = v.solve()
    assert sorted(map(len, routes)) == [2, 4] and all(r[0] == r[-1] == 101 for r in routes)
    assert sorted(i for r in routes for i in r[1:-1]) == [205, 307]


def test_capacity_dimensions():
    nodes = [VrpNode(0, [0, 0])] + [VrpNode(i, [3, 1]) for i in range(1, 5)]
    v = Vrp(nodes, [VehicleCircuit(capacitys=[10, 4]), VehicleCircuit(capacitys=[8, 2])], depot=0)
    v.set_distance(lambda a, b: abs(a - b))
    routes = v.solve()
    r = v._Vrp__routing
    names = list(r.GetAllDimensionNames())
    assert names == ["prehandle_vehicle_capacity0", "prehandle_vehicle_capacity1"] and v._prehandled
    assert [r.GetDimensionOrDie(names[1]).GetCumulVarMax(r.End(k)) for k in range(2)] == [4, 2]
    assert all(sum(1 for i in route if i) <= cap for route, cap in zip(routes, [4, 2]))
    v.solve()
    assert len(r.GetAllDimensionNames()) == 2


@pytest.mark.parametrize("nodes, vehicles, error, text", [
    (5, [VehicleCircuit(capacitys=10), VehicleCircuit()], AssertionError, "若设置车辆容量，则所有车辆均应设置"),
    (5, [VehicleCircuit(capacitys=10)], AssertionError, "设置车辆容量后，节点需要有需求信息"),
    ([VrpNode(0, 0), 1], [VehicleCircuit(capacitys=10)], AssertionError, "设置车辆容量后，节点需要有需求信息"),
    ([VrpNode(0, 0), VrpNode(1)], [VehicleCircuit(capacitys=10)], AssertionError, "设置车辆容量后"),
    ([VrpNode(0, 0), VrpNode(1, 2)], [VehicleCircuit(capacitys=1.5)], TypeError, "not iterable"),
    ([VrpNode(0, 0), VrpNode(1, [2.5])], [VehicleCircuit(capacitys=5)], TypeError, "is a float"),
    ([VrpNode(0, 0), VrpNode(1, 1)], [VehicleCircuit(capacitys=-1)], ValueError, "is negative"),
    ([VrpNode(0, [0, 0]), VrpNode(1, [1, 1])], [VehicleCircuit(capacitys=[5, 5]), VehicleCircuit(capacitys=5)],
     ValueError, "every vehicle must give one capacity per position"),
    ([VrpNode(0, [0, 0]), VrpNode(1, 1)], [VehicleCircuit(capacitys=[5, 5])], ValueError, "gives 1 demands for 2"),
])
def test_capacity_errors_leave_the_model_unsolved(nodes, vehicles, error, text):
    v = Vrp(nodes, vehicles, depot=0)
    v.set_distance(lambda a, b: 1)
    v.set_time_limit(5)
    params = VrpRoutingSearchParameters(time_limit_seconds=30)
    with pytest.raises(error, match=text):
        v.solve(params)
    assert (v._is_solve, v._prehandled, list(v._Vrp__routing.GetAllDimensionNames())) == (False, False, [])
    assert params._to_or_parameter().time_limit.seconds == 30


def test_mended_records_solve_on_retry():
    nodes = [VrpNode(0, 0), VrpNode(1, 2), VrpNode(2, 2)]
    v = Vrp(nodes, [VehicleCircuit(capacitys=5), VehicleCircuit()], depot=0)
    v.set_distance(lambda a, b: 1)
    with pytest.raises(AssertionError):
        v.solve()
    v._circuit[1].capacitys = 0
    assert v.solve() is not None and v._prehandled


@pytest.mark.parametrize("model_limit, given, engine_call, message_limit", [
    (5, VrpRoutingSearchParameters(time_limit_seconds=30), "SolveWithParameters", 5),
    (5, None, "SolveWithParameters", 5),
    (None, None, "Solve", None),
    (0, VrpRoutingSearchParameters(time_limit_seconds=30), "SolveWithParameters", 30),
    (0, None, "Solve", None),
])
def test_time_limit_goes_into_a_copy(model_limit, given, engine_call, message_limit):
    v = line(4)
    v.set_time_limit(model_limit)
    s = spy(v)
    assert v.solve(given) is not None
    call = [c for c in s.calls if c[0].startswith("Solve")]
    assert [c[0] for c in call] == [engine_call]
    if message_limit is not None:
        assert call[0][1][0].time_limit.seconds == message_limit
    if given is not None:
        assert given._to_or_parameter().time_limit.seconds == 30


def test_model_time_limit_stops_an_endless_search():
    v = Vrp(30, [VehicleCircuit(), VehicleCircuit()], depot=0)
    v.set_distance(lambda a, b: (a * 7 + b * 3) % 11)
    v.set_time_limit(1)
    assert v.solve(VrpRoutingSearchParameters(metaheuristic=VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH))


@pytest.mark.parametrize("setup, text", [
    (lambda v, p: v.set_time_limit(-3), "Invalid time_limit"),
    (lambda v, p: setattr(p._to_or_parameter(), "first_solution_strategy", 99), "Invalid first_solution_strategy: 99"),
])
def test_invalid_search_parameters_are_refused_before_the_search(setup, text):
    # The engine would answer "no solution" and keep the bad parameters for its later searches.
    v = line(4)
    params = VrpRoutingSearchParameters()
    setup(v, params)
    with pytest.raises(ValueError, match="invalid search parameters: " + text):
        v.solve(params)
    assert v._is_solve is False and not hasattr(v, "_Vrp__solution")
    v.set_time_limit(None)
    assert v.solve() == [[0, 1, 2, 3, 0]]


def test_no_solution():
    v = line(4)
    with pytest.raises(AssertionError, match="未调用 solve 方法"):
        v.objective_value()
    v.active_var(2).set_range(1, 1)
    v.add_constr(v.next_var(1) == v.ori_to_index(1))  # a node cannot follow itself while active
    assert v.solve() is None and v._is_solve is True
    with pytest.raises(AttributeError):
        v.objective_value()
    with pytest.raises(AttributeError):
        v.value(v.next_var(2))


# ---------------------------------------------------------------------------------------------
# Routing variables, costs and side constraints


def test_vrp_var_wraps_the_engine_variable():
    v = line(4)
    a, b = v.next_var(2), v.next_var(2)
    assert a.IntVar is a.IntVar and hash(a) == id(a.IntVar)
    assert isinstance(a == b, pywrapcp.Constraint) and isinstance(a == 3, pywrapcp.Constraint)
    assert str(3 < a) == str(a.IntVar > 3) and str(a <= b) == str(a.IntVar <= b.IntVar)
    assert a._other(b) is b.IntVar and a._other(5) == 5
    assert a.set_range(0, 5) is None


def test_side_constraints_and_values():
    v = line(5, vehicles=2)
    assert v.add_constr(v.vehicle_var(1) == v.vehicle_var(4)) is None
    v.add_constr(v.vehicle_var(2) != v.vehicle_var(1))
    routes = v.solve()
    on = {i: k for k, r in enumerate(routes) for i in r[1:-1]}
    assert on[1] == on[4] != on[2]
    assert v.value(v.vehicle_var(1)) == on[1]
    assert v.index_to_ori(v.value(v.next_var(routes[on[1]][1]))) == routes[on[1]][2]
    assert v.value_min(v.active_var(3)) == v.value_max(v.active_var(3)) == 1


@pytest.mark.parametrize("call, text", [
    (lambda v: v.add_dimension({}, 0, 100, True, None), "the name of a dimension must be a str, got None"),
    (lambda v: v.get_dimension(5), "the name of a dimension must be a str, got 5"),
    (lambda v: v.add_dimension({}, 0, 100, None, "d"), "fix_start must be a bool, got None"),
])
def test_dimension_arguments_of_other_types_are_refused_by_name(call, text):
    v = line(4)
    with pytest.raises(TypeError, match=text):
        call(v)
    assert v.add_dimension({}, 0, 100, True, "d").cumul_var(1) is not None  # the name is still free


def test_disjunctions_make_nodes_optional():
    v = line(6)
    v.set_distance({(a, b): 100 * abs(a - b) if 5 in (a, b) else abs(a - b) for a in range(6) for b in range(6)})
    assert v.add_disjunction(5, 10) is None
    v.add_disjunction((3, 4), 1000, 2)
    v.add_disjunction([], 1)
    with pytest.raises(ValueError, match="节点99不存在"):
        v.add_disjunction([3, 99], 1)
    for penalty, error in [(1.5, TypeError), (2**63, ValueError), ("10", TypeError)]:
        with pytest.raises(error, match="penalty"):
            v.add_disjunction(2, penalty)
    route = v.solve()[0]
    assert 5 not in route and {3, 4} <= set(route)


@pytest.mark.parametrize("kwargs, engine_call", [
    ({}, ("AddVariableMinimizedByFinalizer", 0)),
    ({"maximize": True}, ("AddVariableMaximizedByFinalizer", 0)),
    ({"weight": 0}, ("AddWeightedVariableMinimizedByFinalizer", 1)),
    ({"target": 0}, ("AddVariableTargetToFinalizer", 1)),
    ({"maximize": True, "weight": 5, "target": 10}, ("AddWeightedVariableTargetToFinalizer", 2)),
    ({"maximize": 1, "weight": 2}, ("AddWeightedVariableMaximizedByFinalizer", 1)),
])
def test_finalizer_choice(kwargs, engine_call):
    v = line(3)
    var = v.next_var(1)
    s = spy(v)
    v.add_variable_by_finalizer(var, **kwargs)
    name, extra = engine_call
    calls = [c for c in s.calls if c[0] != "solver"]
    assert [c[0] for c in calls] == [name]
    args = calls[0][1]
    assert args[0] is var.IntVar and len(args) == 1 + extra
    if "target" in kwargs:
        assert args[1] == kwargs["target"]


def test_fixed_costs():
    v = line(4, vehicles=2)
    assert v.set_fixed_cost_of_all_vehicles(1000) is None
    routes = v.solve()
    assert sum(len(r) > 2 for r in routes) == 1
    w = line(4, vehicles=2)
    s = spy(w)
    assert w.set_fixed_cost_of_vehicle(100, 1) is None
    assert s.calls == [("SetFixedCostOfVehicle", (100, 1))]


# ---------------------------------------------------------------------------------------------
# Dimensions, time windows and position ranges


@pytest.mark.parametrize("evaluator, capacity, engine_call", [
    (lambda a, b: 1, 10, "AddDimension"),
    (lambda a, b: 1, [10, 12], "AddDimensionWithVehicleCapacity"),
    ([lambda a, b: 1, {}], 10, "AddDimensionWithVehicleTransits"),
    ([lambda a, b: 1, {}], [10, 12], "AddDimensionWithVehicleTransitAndCapacity"),
])
def test_add_dimension_choice(evaluator, capacity, engine_call):
    v = line(4, vehicles=2)
    s = spy(v)
    dim = v.add_dimension(evaluator, 0, capacity, True, "D")
    assert engine_call in s.names() and isinstance(dim, VrpRoutingDimension)
    assert "D" in v._set_dimension


def test_per_vehicle_transits():
    v = Vrp(3, [VehicleCircuit(start_node=0, end_node=1), VehicleCircuit(start_node=0, end_node=2)])
    v.set_distance(lambda a, b: 1)
    dim = v.add_dimension([lambda a, b: 1, lambda a, b: 10], 0, 1000, True, "D")
    v.solve()
    r = v._Vrp__routing
    assert [v.value(dim.cumul_var(r.End(k))) for k in range(2)] == [1, 10]


@pytest.mark.parametrize("args, error, text", [
    (([lambda a, b: 1], 0, 10, True, "D"), AssertionError, "per-vehicle transit 回调数需等于车辆数"),
    ((lambda a, b: 1, 0, [10], True, "D"), AssertionError, "per-vehicle capacity 长度需等于车辆数"),
    (((lambda a, b: 1,), 0, 10, True, "D"), TypeError, "must be a mapping"),
    ((lambda a, b: 1, 0, -10, True, "D"), ValueError, "is negative"),
    ((lambda a, b: 1, -1, 10, True, "D"), ValueError, "slack_max = -1 is negative"),
])
def test_add_dimension_errors_record_the_name(args, error, text):
    v = line(3, vehicles=2)
    with pytest.raises(error, match=text):
        v.add_dimension(*args)
    with pytest.raises(AssertionError, match="^维度名称D重复$"):
        v.add_dimension(lambda a, b: 1, 0, 10, True, "D")


def test_time_dimension():
    v = line(5, vehicles=2)
    s = spy(v)
    dim = v.add_time_dimension(lambda a, b: 2 * abs(a - b))
    finals = [c for c in s.calls if c[0] == "AddVariableMinimizedByFinalizer"]
    r = v._Vrp__routing
    assert [str(c[1][0]) for c in finals] == [str(dim.cumul_var(i).IntVar) for k in range(2)
                                             for i in (r.Start(k), r.End(k))]
    assert r.GetDimensionOrDie("Time").GetCumulVarMax(r.Start(0)) == 0
    with pytest.raises(AssertionError, match="^维度名称Time重复$"):
        v.add_time_dimension(lambda a, b: 1)
    w = line(5)
    s = spy(w)
    w.add_time_dimension(lambda a, b: 1, {}, minimize_endpoints=False)
    assert "AddVariableMinimizedByFinalizer" not in s.names()


def test_time_windows_bound_arrivals_and_starts():
    v = Vrp(5, [VehicleCircuit(), VehicleCircuit()], depot=0)
    v.set_distance(lambda a, b: abs(a - b))
    dim = v.add_time_dimension(lambda a, b: abs(a - b), {0: (3, 50), 4: (20, 30)}, slack_max=100, horizon=200,
                               fix_start_cumul_to_zero=False)
    v.solve()
    r = v._Vrp__routing
    assert all(3 <= v.value(dim.cumul_var(r.Start(k))) for k in range(2))
    assert 20 <= v.value(dim.cumul_var(v.ori_to_index(4))) <= 30
    assert dim.cumul_var(r.End(0)).IntVar.Max() == 200  # route ends are left to the finalizer


def test_window_on_an_end_only_node_bounds_nothing():
    v = Vrp(3, [VehicleCircuit(start_node=0, end_node=2)])
    v.set_distance(lambda a, b: 1)
    dim = v.add_time_dimension(lambda a, b: 1, {2: (50, 60)}, minimize_endpoints=False)
    assert v.solve() == [[0, 1, 2]] and v.value(dim.cumul_var(v._Vrp__routing.End(0))) < 50


def test_position_ranges():
    v = line(5)
    v.constrain_node_to_loc_range({3: (1, 1)})
    with pytest.raises(AssertionError, match="^维度名称constrain_node_to_loc_range重复$"):
        v.constrain_node_to_loc_range({1: (1, 2)})
    assert v.solve()[0][1] == 3
    with pytest.raises(AssertionError, match="位置范围需要max>=min"):
        line(5).constrain_node_to_loc_range({1: (3, 2)})


def test_pickup_and_delivery():
    v = line(6, vehicles=2)
    v.add_time_dimension(lambda a, b: abs(a - b), slack_max=100, horizon=1000)
    assert v.add_pickup_and_delivery(5, 1, "Time") is None
    v.add_pickup_and_delivery(2, 4)
    routes = v.solve()
    for p, d in ((5, 1), (2, 4)):
        route = next(r for r in routes if p in r)
        assert d in route
    route = next(r for r in routes if 5 in r)
    assert route.index(5) < route.index(1)
    with pytest.raises(KeyError):
        line(4).add_pickup_and_delivery(1, 2, "NoSuchDimension")


def test_dimension_wrappers():
    v = line(4, vehicles=2)
    v.add_time_dimension(lambda a, b: 1)
    a, b = v.get_dimension("Time"), v.get_dimension("Time")
    assert a is not b
    assert a.cumul_var(1).set_range(0, 500) is None
    assert b.cumul_var(1).IntVar.Max() == 500
    for setter in (lambda d: d.set_global_span_cost_coefficient(2), lambda d: d.set_cumul_var_soft_upper_bound(1, 5, 3),
                   lambda d: d.set_cumul_var_soft_lower_bound(1, 5, 3),
                   lambda d: d.set_span_cost_coefficient_for_all_vehicles(1),
                   lambda d: d.set_span_cost_coefficient_for_vehicle(1, 1)):
        assert setter(a) is None
    assert isinstance(a.slack_var(1), VrpVar) and isinstance(a.fixed_transit_var(1), VrpVar)


# ---------------------------------------------------------------------------------------------
# Names the model does not have, and what the engine would crash on


def test_capacity_dimension_names_cannot_clash():
    nodes = [VrpNode(i, 1) for i in range(3)]
    v = Vrp(nodes, [VehicleCircuit(capacitys=5)], depot=0)
    v.set_distance(lambda a, b: 1)
    v.add_dimension(lambda a, b: 1, 0, 10, True, "prehandle_vehicle_capacity0")
    with pytest.raises(ValueError, match="'prehandle_vehicle_capacity0' is taken"):
        v.solve()
    w = Vrp(nodes, [VehicleCircuit(capacitys=5)], depot=0)
    w.set_distance(lambda a, b: 1)
    w._prehandle()  # the capacity dimensions, without a solve
    with pytest.raises(ValueError, match="already has a dimension named 'prehandle_vehicle_capacity0'"):
        w.add_dimension(lambda a, b: 1, 0, 10, True, "prehandle_vehicle_capacity0")


def test_wrappers_outlive_their_vrp():
    out = run_child(prelude=ATTEMPT, code="""
        import gc
        from zarn.vrp import Vrp, VehicleCircuit

        def build():
            v = Vrp(4, [VehicleCircuit()], depot=0)
            v.set_distance(lambda a, b: 1)
            return v.add_time_dimension(lambda a, b: 1), v.next_var(2)

        dim, var = build()
        gc.collect()
        attempt("dimension", lambda: dim.cumul_var(2).set_range(0, 5))
        attempt("variable", lambda: var.set_range(0, 3))
        attempt("span", lambda: dim.set_span_cost_coefficient_for_vehicle(1, 0))
    """)
    assert out.split("\n")[:-1] == ["dimension ok", "variable ok", "span ok"]


def test_cases_that_crash_the_engine_raise_instead():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.vrp import Vrp, VrpNode, VehicleCircuit

        def model():
            v = Vrp(5, [VehicleCircuit(), VehicleCircuit(start_node=1, end_node=4)], depot=0)
            v.set_distance(lambda a, b: abs(a - b))
            return v

        v = model()
        d = v.add_dimension(lambda a, b: 1, 10, 100, True, "D")
        end = v._Vrp__routing.End(0)
        cases = {
            "zero nodes": lambda: Vrp(0, []),
            "node number": lambda: v.node_to_index(7),
            "routing index": lambda: v.index_to_node(99),
            "dimension name": lambda: v.get_dimension("X"),
            "cumul index": lambda: d.cumul_var(99),
            "slack at an end": lambda: d.slack_var(end),
            "transit at an end": lambda: d.fixed_transit_var(end),
            "soft bound index": lambda: d.set_cumul_var_soft_lower_bound(99, 3, 1),
            "span vehicle": lambda: d.set_span_cost_coefficient_for_vehicle(3, 7),
            "negative span": lambda: d.set_span_cost_coefficient_for_all_vehicles(-3),
            "negative global span": lambda: d.set_global_span_cost_coefficient(-1),
            "fixed cost vehicle": lambda: v.set_fixed_cost_of_vehicle(3, 7),
            "arc cost before solve": lambda: model().get_arc_cost_for_vehicle(0, 1, 0),
            "arc cost vehicle": lambda: v.get_arc_cost_for_vehicle(0, 1, 7),
            "arc cost end-only node": lambda: v.get_arc_cost_for_vehicle(0, 4, 0),
            "optional end-only node": lambda: v.add_disjunction([4], 10),
            "cardinality 0": lambda: v.add_disjunction([2, 3], 10, 0),
            "pickup at a start": lambda: v.add_pickup_and_delivery(1, 2),
            "delivery at an end": lambda: v.add_pickup_and_delivery(2, 4),
            "next of end-only node": lambda: v.next_var(4),
            "position of end-only node": lambda: model().constrain_node_to_loc_range({4: (1, 2)}),
            "negative capacity": lambda: v.add_dimension({}, 0, -5, True, "N"),
            "negative vehicle capacity": lambda: v.add_dimension({}, 0, [5, -5], True, "N2"),
            "short capacity list": lambda: v.add_dimension({}, 0, [5], True, "N3"),
            "negative vehicle capacitys": lambda: Vrp([VrpNode(i, 1) for i in range(3)],
                                                      [VehicleCircuit(capacitys=-1)], depot=0).solve(),
            "ragged capacitys": lambda: Vrp([VrpNode(i, [1, 1]) for i in range(3)],
                                            [VehicleCircuit(capacitys=[5, 5]), VehicleCircuit(capacitys=[5])],
                                            depot=0).solve(),
            "variable == None": lambda: v.next_var(2) == None,  # noqa: E711
            "None <= variable": lambda: None <= v.next_var(2),
        }
        for name, call in cases.items():
            attempt(name, call)
        s = model()
        s.solve()
        attempt("value of another model", lambda: s.value(v.next_var(2)))
        attempt("value of an expression", lambda: s.value(type("X", (), {"IntVar": v.next_var(2).IntVar + 1})()))
        print("alive")
    """)
    lines = out.split("\n")[:-1]
    assert lines[-1] == "alive"
    assert all(not l.endswith(" ok") for l in lines[:-1]), lines
    assert len(lines) == 31


def test_a_model_without_vehicles():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.vrp import Vrp

        v = Vrp(3, [])
        attempt("distance", lambda: v.set_distance(lambda a, b: 1))
        attempt("dimension", lambda: v.add_dimension(lambda a, b: 1, 0, 10, True, "D"))
        attempt("time dimension", lambda: v.add_time_dimension(lambda a, b: 1))
        attempt("positions", lambda: v.constrain_node_to_loc_range({1: (1, 1)}))
        print(v.solve(), v._is_solve, sorted(v._set_dimension))
    """)
    assert out.split("\n")[:-1] == ["distance ok", "dimension ValueError", "time dimension ValueError",
                                    "positions ValueError", "None True []"]


def test_variables_and_constraints_stay_in_their_model():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.vrp import Vrp, VehicleCircuit

        def model():
            v = Vrp(5, [VehicleCircuit()], depot=0)
            v.set_distance(lambda a, b: abs(a - b))
            return v

        class Holder:
            def __init__(self, iv):
                self.IntVar = iv

        v, w = model(), model()
        cases = {
            "compare wrappers": lambda: v.vehicle_var(1) == w.vehicle_var(2),
            "compare with an engine variable": lambda: v.next_var(1) <= w.next_var(2).IntVar,
            "constraint of another model": lambda: v.add_constr(w.next_var(1) != w.next_var(1)),
            "finalizer of another model": lambda: v.add_variable_by_finalizer(w.next_var(1)),
            "no constraint": lambda: v.add_constr(None),
            "a bool": lambda: v.add_constr(True),
            "a variable": lambda: v.add_constr(v.next_var(1).IntVar),
            "finalizer of nothing": lambda: v.add_variable_by_finalizer(Holder(None)),
        }
        for name, call in cases.items():
            attempt(name, call)
        attempt("own constraint", lambda: v.add_constr(v.next_var(1) == v.ori_to_index(3)))
        attempt("own finalizer", lambda: v.add_variable_by_finalizer(Holder(v.next_var(1).IntVar + 1)))
        print(v.solve()[0][:3], w.solve())
    """)
    assert out.split("\n")[:-1] == [
        "compare wrappers ValueError", "compare with an engine variable ValueError",
        "constraint of another model ValueError", "finalizer of another model ValueError", "no constraint TypeError",
        "a bool TypeError", "a variable TypeError", "finalizer of nothing TypeError", "own constraint ok",
        "own finalizer ok", "[0, 1, 3] [[0, 1, 2, 3, 4, 0]]"]


# ---------------------------------------------------------------------------------------------
# A solved model, a model being solved, sizes and private fields


def closed_model():
    v = line(5)
    dim = v.add_dimension(lambda a, b: 1, 0, 100, True, "Arcs")
    route = v.solve()
    return v, dim, route


def first(route):
    return route is not None and route[0][1] == 4


def cost(value):
    return lambda v, route: route is not None and v.objective_value() == value


# Each change of the model, with what it does to the route [0, 1, 2, 3, 4, 0] of cost 8 when it is
# made before the first solve.
AFTER_SOLVE = {
    "set_distance": (lambda v, d: v.set_distance(lambda a, b: 100), cost(500)),
    "add_dimension": (lambda v, d: v.add_dimension(lambda a, b: 1, 0, 2, True, "Two"), lambda v, r: r is None),
    "add_time_dimension": (lambda v, d: v.add_time_dimension(lambda a, b: 1, {3: (0, 0)}), lambda v, r: r is None),
    "constrain_node_to_loc_range": (lambda v, d: v.constrain_node_to_loc_range({4: (1, 1)}), lambda v, r: first(r)),
    "add_disjunction": (lambda v, d: v.add_disjunction(3, 0), cost(8)),
    "add_constr": (lambda v, d: v.add_constr(v.next_var(1) == v.ori_to_index(4)),
                   lambda v, r: r[0][r[0].index(1) + 1] == 4),
    "add_pickup_and_delivery": (lambda v, d: v.add_pickup_and_delivery(4, 1), lambda v, r: r[0].index(4) < r[0].index(1)),
    "add_variable_by_finalizer": (lambda v, d: v.add_variable_by_finalizer(d.cumul_var(1), maximize=True), cost(8)),
    "set_fixed_cost_of_all_vehicles": (lambda v, d: v.set_fixed_cost_of_all_vehicles(50), cost(58)),
    "set_fixed_cost_of_vehicle": (lambda v, d: v.set_fixed_cost_of_vehicle(50, 0), cost(58)),
    "_set_cumul_range": (lambda v, d: v._set_cumul_range(d, 4, 1, 1), lambda v, r: first(r)),
    "set_range": (lambda v, d: d.cumul_var(v.ori_to_index(4)).set_range(1, 1), lambda v, r: first(r)),
    "set_global_span_cost_coefficient": (lambda v, d: d.set_global_span_cost_coefficient(9), cost(53)),
    "set_cumul_var_soft_upper_bound": (lambda v, d: d.set_cumul_var_soft_upper_bound(1, 0, 9), cost(17)),
    "set_cumul_var_soft_lower_bound": (lambda v, d: d.set_cumul_var_soft_lower_bound(1, 9, 9), cost(53)),
    "set_span_cost_coefficient_for_all_vehicles": (lambda v, d: d.set_span_cost_coefficient_for_all_vehicles(9),
                                                   cost(53)),
    "set_span_cost_coefficient_for_vehicle": (lambda v, d: d.set_span_cost_coefficient_for_vehicle(9, 0), cost(53)),
}


@pytest.mark.parametrize("name", list(AFTER_SOLVE))
def test_changes_after_a_solve_are_refused(name):
    # The engine closes the model at its first search and ignores later changes: a route that
    # breaks what the user added must never come back.
    v, dim, route = closed_model()
    with pytest.raises(RuntimeError, match=f"closed by its first solve: {name} is not possible after solve"):
        AFTER_SOLVE[name][0](v, dim)
    v.set_time_limit(5)  # a limit of the next searches is no change of the model
    assert v.solve() == route == [[0, 1, 2, 3, 4, 0]] and v.objective_value() == 8


@pytest.mark.parametrize("name", list(AFTER_SOLVE))
def test_the_same_changes_before_a_solve_hold(name):
    v = line(5)
    dim = v.add_dimension(lambda a, b: 1, 0, 100, True, "Arcs")
    change, holds = AFTER_SOLVE[name]
    change(v, dim)
    assert holds(v, v.solve())


def test_operations_inside_the_search_raise():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.vrp import Vrp, VehicleCircuit

        v = Vrp(4, [VehicleCircuit()], depot=0)
        dim = v.add_dimension(lambda a, b: 1, 0, 10, True, "D")
        calls = {
            "add_dimension": lambda: v.add_dimension({}, 0, 10, True, "X"),
            "set_distance": lambda: v.set_distance({}),
            "solve": lambda: v.solve(),
            "add_constr": lambda: v.add_constr(v._Vrp__routing.NextVar(1) != 2),
            "compare": lambda: v.vehicle_var(1) == v.vehicle_var(2),
            "add_disjunction": lambda: v.add_disjunction(1, 10),
            "set_range": lambda: dim.cumul_var(1).set_range(0, 5),
            "span": lambda: dim.set_span_cost_coefficient_for_all_vehicles(1),
            "fixed cost": lambda: v.set_fixed_cost_of_all_vehicles(1),
            "time limit": lambda: v.set_time_limit(1),
            "reads": lambda: (v.num_nodes(), v.ori_to_index(2), v.active_var(1), dim.cumul_var(1),
                              v.get_dimension("D")),
        }
        done = []

        def table(a, b):
            if not done:
                done.append(1)
                for name, call in calls.items():
                    attempt(name, call)
            return abs(a - b)

        v.set_distance(table)
        print(v.solve(), v.solve(), sorted(v._set_dimension))
    """)
    assert out.split("\n")[:-1] == [f"{n} RuntimeError" for n in (
        "add_dimension", "set_distance", "solve", "add_constr", "compare", "add_disjunction", "set_range", "span",
        "fixed cost", "time limit")] + ["reads ok", "[[0, 1, 2, 3, 0]] [[0, 1, 2, 3, 0]] ['D']"]


def test_a_changing_table_raises_the_solving_message():
    v = Vrp(3, [VehicleCircuit()], depot=0)

    def table(a, b):
        v.add_disjunction(1, 5)
        return 1

    v.set_distance(table)
    with pytest.raises(RuntimeError, match="^the model is being solved: add_disjunction is not possible until the "
                                           "solve returns$"):
        v.solve()


@pytest.mark.parametrize("nodes, vehicles, error, text", [
    (2**40, 1, ValueError, "1099511627776 nodes and 1 vehicles is too large"),
    (2**63 - 1, 1, ValueError, "is too large"),
    (2**31 - 2, 1, ValueError, "is too large"),
    (10, 2**30, ValueError, "is too large"),
    (2**30, 1, MemoryError, "needs about 2.2e\\+03 GB, more than this machine's"),
    (0, 1, ValueError, "^a routing model needs at least one node, not 0$"),
    ([], 1, ValueError, "^a routing model needs at least one node, not 0$"),
    (2**64, 1, ValueError, "out of range"),
    (3.0, 1, TypeError, "float"),
])
def test_sizes_that_cannot_be_built_are_refused_up_front(nodes, vehicles, error, text):
    circuit = [VehicleCircuit()] * vehicles if vehicles < 100 else type("Many", (list,), {"__len__": lambda s: vehicles})()
    with pytest.raises(error, match=text):
        Vrp(nodes, circuit, depot=0)


def test_slack_and_transit_values_are_read_from_the_solution():
    v = Vrp(4, [VehicleCircuit()], depot=0)
    v.set_distance(lambda a, b: abs(a - b))
    dim = v.add_time_dimension(lambda a, b: 2, {2: (10, 20), 3: (30, 40)}, slack_max=50, horizon=1000)
    assert v.solve() == [[0, 1, 2, 3, 0]]
    r = v._Vrp__routing
    path = [v.ori_to_index(n) for n in (0, 1, 2, 3)] + [r.End(0)]
    for a, b in zip(path, path[1:]):
        transit, slack, cumul = dim.fixed_transit_var(a), dim.slack_var(a), dim.cumul_var
        assert v.value(transit) == v.value_min(transit) == v.value_max(transit) == 2
        lo, hi = v.value_min(slack), v.value_max(slack)
        assert 0 <= lo <= v.value(slack) <= hi <= 50
        # Some values within the kept ranges satisfy cumul(b) = cumul(a) + transit + slack.
        assert v.value_min(cumul(a)) + 2 + lo <= v.value_max(cumul(b))
        assert v.value_min(cumul(b)) <= v.value_max(cumul(a)) + 2 + hi
    # Waiting for the window of node 2 is slack at node 1.
    assert v.value_max(dim.slack_var(path[1])) >= 6


def test_dimensions_of_another_model_are_refused():
    v, w = line(4), line(4)
    d = w.add_dimension(lambda a, b: 1, 0, 10, True, "D")
    with pytest.raises(ValueError, match="the dimension 'D' belongs to another routing model"):
        v._set_cumul_range(d, 1, 0, 1)
    with pytest.raises(TypeError, match="dim must be a VrpRoutingDimension, not str"):
        v._set_cumul_range("D", 1, 0, 1)
    w._set_cumul_range(d, 1, 2, 2)
    assert w.solve() and w.value(d.cumul_var(w.ori_to_index(1))) == 2


def test_soft_bounds_refuse_negative_coefficients():
    d = line(4).add_dimension(lambda a, b: 1, 0, 10, True, "D")
    for setter in (d.set_cumul_var_soft_upper_bound, d.set_cumul_var_soft_lower_bound):
        with pytest.raises(ValueError, match="coefficient = -2 is negative"):
            setter(1, 3, -2)
        assert setter(1, 3, 0) is None


def test_vehicle_and_node_lists_changed_after_construction():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.vrp import Vrp, VrpNode, VehicleCircuit

        def model(change):
            nodes, circuit = [VrpNode(i, 1) for i in range(4)], [VehicleCircuit(capacitys=5)]
            v = Vrp(nodes, circuit, depot=0)
            v.set_distance(lambda a, b: 1)
            change(nodes, circuit)
            return v

        attempt("vehicle added", lambda: model(lambda n, c: c.append(VehicleCircuit(capacitys=5))).solve())
        attempt("vehicles removed", lambda: model(lambda n, c: c.clear()).solve())
        attempt("node added", lambda: model(lambda n, c: n.append(VrpNode(9, 1))).solve())
        attempt("node removed", lambda: model(lambda n, c: n.pop()).solve())
        attempt("demand changed", lambda: print(model(lambda n, c: setattr(n[1], "demands", 4)).solve()))
        other = model(lambda n, c: None)
        other.solve()
        attempt("another model's solution", lambda: model(lambda n, c: None)._calc_solution(other._Vrp__solution))
        attempt("no solution", lambda: other._calc_solution(42))
        print("alive")
    """)
    assert out.split("\n")[:-1] == [
        "vehicle added ValueError", "vehicles removed ValueError", "node added ValueError", "node removed ValueError",
        "None", "demand changed ok",
        "another model's solution ValueError", "no solution TypeError", "alive"]


def test_private_fields_overwritten_raise():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.vrp import Vrp, VrpNode, VehicleCircuit

        def model(solved=False):
            v = Vrp([VrpNode(i, 1) for i in range(4)], [VehicleCircuit(capacitys=5)], depot=0)
            v.set_distance(lambda a, b: 1)
            if solved:
                v.solve()
            return v

        other = model()
        foreign = {"_Vrp__routing": other._Vrp__routing, "_Vrp__manager": other._Vrp__manager,
                   "_Vrp__core": other._Vrp__core, "_Vrp__owner": other._Vrp__owner, "_orid_to_node": 5,
                   "_set_dimension": [], "_num_nodes": [VrpNode(0, 1)], "_circuit": [], "_Vrp__solution": 7}
        for field, bad in foreign.items():
            for solved in (False, True):
                v = model(solved)
                setattr(v, field, bad)
                for name, call in [("solve", v.solve), ("dimension", lambda: v.add_dimension({}, 0, 9, True, "D")),
                                   ("distance", lambda: v.set_distance({})), ("ids", lambda: v.ori_to_index(2)),
                                   ("var", lambda: v.active_var(2)), ("routes", lambda: v._calc_solution(7))]:
                    try:
                        call()
                        result = "ok"
                    except Exception as e:
                        result = type(e).__name__
                    print(field, solved, name, result)
        v = model()
        dim, var = v.add_dimension({}, 0, 9, True, "E"), v.next_var(1)
        for wrapper, field in ((dim, "_VrpRoutingDimension__owner"), (var, "_VrpVar__owner")):
            for bad in (None, 1, (1, 2, 3), other._Vrp__owner[:2]):
                setattr(wrapper, field, bad)
                attempt(field, lambda: dim.cumul_var(1).set_range(0, 3) if wrapper is dim else var.set_range(0, 3))
        print("alive")
    """)
    lines = out.split("\n")[:-1]
    assert lines[-1] == "alive"
    fields = [l.split() for l in lines if l.startswith("_Vrp") or l.startswith("_orid") or l.startswith("_set")]
    # Fields the C++ code relies on raise TypeError where they are read.
    for field in ("_Vrp__routing", "_Vrp__manager", "_Vrp__core", "_orid_to_node"):
        assert any(f[0] == field and f[3] == "TypeError" for f in fields), field
    owners = [l for l in lines if "__owner " in l and not l.startswith("_Vrp__owner")]
    assert len(owners) == 8 and all(l.endswith(" TypeError") for l in owners), owners


def test_a_search_without_python_code_stops_on_a_signal():
    # Dict tables are served from C++: no Python code runs in the search, so pending signals are
    # looked at from the tables; a guided local search without a time limit would run for ever.
    out = run_child("""
        import signal, time
        from zarn.vrp import Vrp, VehicleCircuit, VrpLocalSearchMetaheuristic, VrpRoutingSearchParameters

        class Stop(Exception):
            pass

        def stop(*args):
            raise Stop()

        v = Vrp(30, [VehicleCircuit()], depot=0)
        v.set_distance({(a, b): abs(a - b) * 7 % 13 + 1 for a in range(30) for b in range(30)})
        params = VrpRoutingSearchParameters(metaheuristic=VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH)
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        start = time.perf_counter()
        try:
            v.solve(params)
        except Stop:
            print("stopped", time.perf_counter() - start < 5, v._is_solve)
    """, timeout=60)
    assert out == "stopped True False\n"
