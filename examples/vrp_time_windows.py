"""Vehicle routing with zarn.vrp: three vans with capacities deliver from a depot within time windows."""
from zarn.vrp import (Vrp, VrpNode, VehicleCircuit, VrpFirstSolutionStrategy, VrpLocalSearchMetaheuristic,
                      VrpRoutingSearchParameters)

# Customers by id, with (x, y) positions, a demand and a time window; the depot is id 100.
depot = 100
sites = {100: (0, 0), 101: (2, 9), 102: (7, 3), 103: (-4, 6), 104: (5, -5), 105: (-6, -2),
         106: (9, 8), 107: (-8, 7), 108: (1, -9), 109: (-3, -7), 110: (6, 1)}
demands = {100: 0, 101: 4, 102: 3, 103: 5, 104: 2, 105: 4, 106: 3, 107: 2, 108: 5, 109: 3, 110: 4}
windows = {101: (10, 40), 102: (0, 25), 103: (5, 35), 104: (15, 45), 105: (20, 60), 106: (25, 60),
           107: (30, 70), 108: (0, 30), 109: (10, 50), 110: (0, 20)}


def travel(a, b):
    (xa, ya), (xb, yb) = sites[a], sites[b]
    return abs(xa - xb) + abs(ya - yb)


# Distances as a dict keyed by (from id, to id); travel time adds 2 minutes of service at each customer.
distance = {(a, b): travel(a, b) for a in sites for b in sites}
time = {(a, b): travel(a, b) + (2 if a != depot else 0) for a in sites for b in sites}

nodes = [VrpNode(i, demands[i]) for i in sites]
vans = [VehicleCircuit(name=f"van {k}", capacitys=15) for k in range(3)]
vrp = Vrp(nodes, vans, depot=depot)
vrp.set_distance(distance)
vrp.add_time_dimension(time, time_windows=windows, slack_max=30, horizon=120)
vrp.set_time_limit(2)

params = VrpRoutingSearchParameters(VrpFirstSolutionStrategy.PATH_CHEAPEST_ARC,
                                    VrpLocalSearchMetaheuristic.GUIDED_LOCAL_SEARCH)
routes = vrp.solve(params)
print("total distance:", vrp.objective_value())
time_dim = vrp.get_dimension("Time")
for van, route in zip(vans, routes):
    load = sum(demands[i] for i in route)
    arrivals = [vrp.value(time_dim.cumul_var(vrp.ori_to_index(i))) for i in route[1:-1]]
    print(f"{van.name}: {' -> '.join(map(str, route))}  load {load}  arrivals {arrivals}")
served = sorted(i for route in routes for i in route if i != depot)
print("all customers served:", served == sorted(windows))
