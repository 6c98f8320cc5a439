"""Every public class and method of the ready-made solvers shows its signature, annotations included."""
import enum
import inspect
from typing import Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import pytest
from numpy.typing import NDArray
from ortools.constraint_solver import pywrapcp

import zarn.flow
import zarn.knapsack
import zarn.vrp
from zarn.flow import MaxFlowStatus, MinCostStatus
from zarn.knapsack import KnapsackState, SolverType
from zarn.vrp import (VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic, VrpNode,
                      VrpRoutingDimension, VrpRoutingSearchParameters, VrpVar)

E = inspect.Parameter.empty
ARRAY = Union[List[int], NDArray[np.int32]]
C = Union[Callable[[int, int], int], Dict[Tuple[int, int], int]]
CAP = Union[int, List[int]]


def p(name, annotation=E, default=E):
    return (name, annotation, default)


# Class -> method -> (parameters after self, return annotation). Every method defined in the class
# body is listed (the walk below fails on one that is not).
EXPECTED = {
    zarn.flow.SimpleMaxFlow: {
        "__init__": ([], None),
        "add_arcs_with_capacity": ([p("tails", ARRAY), p("heads", ARRAY), p("capacities", ARRAY)], NDArray[np.int32]),
        "add_arc_with_capacity": ([p("tail", int), p("head", int), p("capacity", int)], int),
        "optimize": ([p("source", int), p("sink", int)], MaxFlowStatus),
        "num_nodes": ([], E), "num_arcs": ([], E),
        "tail": ([p("arc", int)], int), "head": ([p("arc", int)], int), "capacity": ([p("arc", int)], int),
        "flow": ([p("arc", int)], int), "flows": ([p("arcs", ARRAY)], NDArray[np.int32]),
        "get_source_side_min_cut": ([], NDArray[np.int32]), "get_sink_side_min_cut": ([], NDArray[np.int32]),
        "optimal_flow": ([], int), "get_solution": ([], List[Tuple[int, int, int]]),
    },
    zarn.flow.SimpleMinCostFlow: {
        "__init__": ([], None),
        "add_arc_with_capacity_and_unit_cost": (
            [p("tail", int), p("head", int), p("capacity", int), p("unit_cost", int)], int),
        "add_arcs_with_capacity_and_unit_cost": (
            [p("tails", ARRAY), p("heads", ARRAY), p("capacities", ARRAY), p("unit_costs", ARRAY)], NDArray[np.int32]),
        "set_node_supply": ([p("node", int), p("supply", int)], None),
        "set_nodes_supplies": ([p("nodes", ARRAY), p("supplies", ARRAY)], None),
        "num_nodes": ([], int), "num_arcs": ([], int),
        "tail": ([p("arc", int)], int), "head": ([p("arc", int)], int), "capacity": ([p("arc", int)], int),
        "unit_cost": ([p("arc", int)], int), "supply": ([p("node", int)], int),
        "optimize": ([], MinCostStatus), "optimal_cost": ([], int), "maximun_flow": ([], int),
        "flow": ([p("arc", int)], int), "flows": ([p("arcs", ARRAY)], NDArray[np.int32]),
        "solve_max_flow_with_min_cost": ([], E),
    },
    zarn.knapsack.SimpleKnapsack: {
        "__init__": ([p("sover_id", SolverType), p("name", str, "")], None),
        "set_constrs": ([p("profits", List[int]), p("weights", List[List[int]]), p("capacities", List[int])], E),
        "set_time_limit": ([p("time_limit_seconds", int)], E),
        "optimize": ([], KnapsackState), "optimal_profit": ([], E), "get_chosed_item_ids": ([], List[int]),
        "best_solution_contians": ([p("id", int)], bool),
    },
    VehicleCircuit: {
        "__init__": ([p("name", Optional[str], None), p("start_node", Optional[int], None),
                      p("end_node", Optional[int], None), p("capacitys", Optional[CAP], None)], None),
        "__eq__": ([p("other")], E),
    },
    VrpNode: {
        "__init__": ([p("node", int), p("demands", Optional[CAP], None)], None),
        "__eq__": ([p("other")], E),
    },
    zarn.vrp.Vrp: {
        "__init__": ([p("num_nodes", Union[List[int], int, List[VrpNode]]), p("circuit", List[VehicleCircuit]),
                      p("depot", Optional[int], None)], E),
        "set_distance": ([p("distance_matrix", C)], E),
        "constrain_node_to_loc_range": ([p("loc_range", Dict[int, Tuple[int, int]])], E),
        "add_constr": ([p("expr")], E),
        "add_dimension": ([p("evaluator_callback", Union[C, List[C]]), p("slack_max", int), p("capacity", CAP),
                           p("fix_start_cumul_to_zero", bool), p("name", str)], VrpRoutingDimension),
        "get_dimension": ([p("name", str)], VrpRoutingDimension),
        "add_time_dimension": ([p("time_callback", C), p("time_windows", Optional[Dict[int, Tuple[int, int]]], None),
                                p("slack_max", int, 0), p("horizon", int, 1000000),
                                p("fix_start_cumul_to_zero", bool, True), p("minimize_endpoints", bool, True),
                                p("name", str, "Time")], VrpRoutingDimension),
        "_set_cumul_range": ([p("dim", VrpRoutingDimension), p("ori_node", int), p("lb", int), p("ub", int)], E),
        "add_pickup_and_delivery": ([p("pickup", int), p("delivery", int),
                                     p("order_dimension_name", Optional[str], None)], E),
        "add_disjunction": ([p("ori_nodes", Union[int, List[int]]), p("penalty", int), p("max_cardinality", int, 1)],
                            E),
        "set_time_limit": ([p("seconds", int)], E),
        "solve": ([p("search_parameters", Optional[VrpRoutingSearchParameters], None)], E),
        "add_variable_by_finalizer": ([p("var", VrpVar), p("maximize", bool, False), p("weight", Optional[int], None),
                                       p("target", Optional[int], None)], E),
        "active_var": ([p("ori_node", int)], E), "next_var": ([p("ori_node", int)], E),
        "vehicle_var": ([p("ori_node", int)], E),
        "objective_value": ([], int),
        "set_fixed_cost_of_all_vehicles": ([p("cost", int)], E),
        "set_fixed_cost_of_vehicle": ([p("cost", int), p("vehicle", int)], E),
        "value": ([p("var", VrpVar)], int), "value_min": ([p("var", VrpVar)], int),
        "value_max": ([p("var", VrpVar)], int),
        "num_vehicles": ([], int), "num_nodes": ([], int),
        "get_arc_cost_for_vehicle": ([p("from_ori_node", int), p("to_ori_node", int), p("vehicle", int)], int),
        "_prehandle": ([], E), "_prehandle_vehicle_capacity": ([], E), "_calc_solution": ([p("solution")], E),
        "_distance_callback": ([p("distance_matrix", C), p("from_index", int), p("to_index", int)], E),
        "_record": ([], E),
        "ori_to_node": ([p("ori_node", int)], int), "node_to_ori": ([p("node", int)], int),
        "node_to_index": ([p("node", int)], int), "index_to_node": ([p("index", int)], int),
        "ori_to_index": ([p("ori_node", int)], int), "index_to_ori": ([p("index", int)], int),
    },
    VrpRoutingSearchParameters: {
        "__init__": ([p("first_solution_strategy", Optional[VrpFirstSolutionStrategy], None),
                      p("metaheuristic", Optional[VrpLocalSearchMetaheuristic], None),
                      p("time_limit_seconds", Optional[int], None)], E),
        "set_time_limit_seconds": ([p("seconds", int)], E),
        "_to_or_parameter": ([], E),
    },
    VrpRoutingDimension: {
        "__init__": ([p("di", pywrapcp.RoutingDimension)], None),
        "set_global_span_cost_coefficient": ([p("coefficient", int)], E),
        "cumul_var": ([p("index", int)], "VrpVar"), "slack_var": ([p("index", int)], "VrpVar"),
        "fixed_transit_var": ([p("index", int)], "VrpVar"),
        "set_cumul_var_soft_upper_bound": ([p("index", int), p("bound", int), p("coefficient", int)], E),
        "set_cumul_var_soft_lower_bound": ([p("index", int), p("bound", int), p("coefficient", int)], E),
        "set_span_cost_coefficient_for_all_vehicles": ([p("coefficient", int)], E),
        "set_span_cost_coefficient_for_vehicle": ([p("coefficient", int), p("vehicle", int)], E),
    },
    VrpVar: {
        "__init__": ([p("var", pywrapcp.IntVar)], None),
        "set_range": ([p("lb", int), p("ub", int)], E),
        "_other": ([p("value", object)], object),
        **{op: ([p("value", object)], E) for op in ("__eq__", "__ne__", "__ge__", "__gt__", "__le__", "__lt__")},
        "__hash__": ([], int),
    },
}


def public_classes():
    for module in (zarn.flow, zarn.knapsack, zarn.vrp):
        for name in dir(module):
            obj = getattr(module, name)
            if isinstance(obj, type) and not name.startswith("_"):
                yield obj


def test_every_public_class_is_known():
    enums = {MaxFlowStatus, MinCostStatus, KnapsackState, SolverType, VrpFirstSolutionStrategy,
             VrpLocalSearchMetaheuristic}
    classes = set(public_classes())
    assert classes == set(EXPECTED) | enums
    assert all(issubclass(e, enum.Enum) for e in enums)


@pytest.mark.parametrize("cls", list(EXPECTED), ids=lambda c: c.__name__)
def test_every_method_shows_its_signature(cls):
    dunders = {"__init__", "__eq__", "__ne__", "__ge__", "__gt__", "__le__", "__lt__", "__hash__"}
    methods = {n for n, f in vars(cls).items() if inspect.isroutine(f) and (not n.startswith("__") or n in dunders)}
    assert methods == set(EXPECTED[cls]), methods ^ set(EXPECTED[cls])
    for name, (params, result) in EXPECTED[cls].items():
        sig = inspect.signature(getattr(cls, name))
        got = [(q.name, q.annotation, q.default) for q in sig.parameters.values()]
        assert got == [("self", E, E)] + params, name
        assert all(q.kind is q.POSITIONAL_OR_KEYWORD for q in sig.parameters.values()), name
        assert sig.return_annotation == result, name
    # The class itself shows its constructor's parameters.
    init_params = EXPECTED[cls]["__init__"][0]
    assert [(q.name, q.annotation, q.default) for q in inspect.signature(cls).parameters.values()] == init_params
