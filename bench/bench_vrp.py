"""Capacitated routing with time windows through zarn.vrp against raw OR-Tools routing.

N customers and a depot at random points (Manhattan distances), demands of 1..9, wide time windows
and a service time of 5 per customer; N/10 vehicles with capacity enough for the whole load. The
search is fixed: PATH_CHEAPEST_ARC, then greedy descent with a solution limit (no time limit), so
every side explores the same solutions and reaches the same route cost.

Sides:
  raw       OR-Tools' routing with the usual Python transit callbacks over list-of-lists matrices
            (each callback converts the routing indices with the index manager);
  dict      zarn.vrp with the distance and time tables as dicts keyed by (from, to) ids;
  callable  zarn.vrp with the tables as callables of the two ids.

Build is the model set-up from ready tables (registering them included); solve is the search. The
figures are medians over the repetitions, as ratios zarn / raw (goal for the solve: at most 0.5).

Usage: python bench/bench_vrp.py [--nodes 200 1000] [--solutions 50] [--repeat 3]
"""
import argparse
import random
import statistics
import time

SERVICE = 5


def instance(n, seed=11):
    rnd = random.Random(seed)
    pts = [(500, 500)] + [(rnd.randint(0, 1000), rnd.randint(0, 1000)) for _ in range(n)]
    dist = [[abs(a[0] - b[0]) + abs(a[1] - b[1]) for b in pts] for a in pts]
    tt = [[d // 10 + (SERVICE if i else 0) for d in row] for i, row in enumerate(dist)]
    demand = [0] + [rnd.randint(1, 9) for _ in range(n)]
    windows = {i: (s, s + 600) for i in range(1, n + 1) for s in [rnd.randint(0, 900)]}
    vehicles = max(2, n // 10)
    capacity = sum(demand) // vehicles + 20
    return dict(n=n + 1, dist=dist, time=tt, demand=demand, windows=windows, vehicles=vehicles, capacity=capacity)


def parameters(msg, solutions):
    from ortools.constraint_solver import routing_enums_pb2

    msg.first_solution_strategy = routing_enums_pb2.FirstSolutionStrategy.PATH_CHEAPEST_ARC
    msg.local_search_metaheuristic = routing_enums_pb2.LocalSearchMetaheuristic.GREEDY_DESCENT
    msg.solution_limit = solutions
    return msg


def raw(inst, solutions):
    from ortools.constraint_solver import pywrapcp

    t0 = time.perf_counter()
    dist, tt, demand = inst["dist"], inst["time"], inst["demand"]
    man = pywrapcp.RoutingIndexManager(inst["n"], inst["vehicles"], 0)
    r = pywrapcp.RoutingModel(man)

    def distance(i, j):
        return dist[man.IndexToNode(i)][man.IndexToNode(j)]

    def travel(i, j):
        return tt[man.IndexToNode(i)][man.IndexToNode(j)]

    def load(i):
        return demand[man.IndexToNode(i)]

    r.SetArcCostEvaluatorOfAllVehicles(r.RegisterTransitCallback(distance))
    r.AddDimension(r.RegisterTransitCallback(travel), 3000, 3000, True, "Time")
    time_dim = r.GetDimensionOrDie("Time")
    for node, (lb, ub) in inst["windows"].items():
        time_dim.CumulVar(man.NodeToIndex(node)).SetRange(lb, ub)
    for v in range(inst["vehicles"]):
        r.AddVariableMinimizedByFinalizer(time_dim.CumulVar(r.Start(v)))
        r.AddVariableMinimizedByFinalizer(time_dim.CumulVar(r.End(v)))
    r.AddDimensionWithVehicleCapacity(r.RegisterUnaryTransitCallback(load), 0, [inst["capacity"]] * inst["vehicles"],
                                      True, "prehandle_vehicle_capacity0")
    params = parameters(pywrapcp.DefaultRoutingSearchParameters(), solutions)
    t1 = time.perf_counter()
    s = r.SolveWithParameters(params)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, s.ObjectiveValue()


def with_zarn(inst, solutions, kind):
    from zarn.vrp import Vrp, VrpNode, VehicleCircuit, VrpRoutingSearchParameters

    dist, tt = inst["dist"], inst["time"]
    if kind == "dict":
        ids = range(inst["n"])
        distance = {(a, b): dist[a][b] for a in ids for b in ids}
        travel = {(a, b): tt[a][b] for a in ids for b in ids}
    else:
        def distance(a, b):
            return dist[a][b]

        def travel(a, b):
            return tt[a][b]
    t0 = time.perf_counter()
    nodes = [VrpNode(i, d) for i, d in enumerate(inst["demand"])]
    v = Vrp(nodes, [VehicleCircuit(capacitys=inst["capacity"]) for _ in range(inst["vehicles"])], depot=0)
    v.set_distance(distance)
    v.add_time_dimension(travel, inst["windows"], slack_max=3000, horizon=3000)
    params = VrpRoutingSearchParameters()
    parameters(params._to_or_parameter(), solutions)
    t1 = time.perf_counter()
    v.solve(params)
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, v.objective_value()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, nargs="+", default=[200, 1000])
    ap.add_argument("--solutions", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    for n in args.nodes:
        inst = instance(n)
        sides = {"raw": lambda: raw(inst, args.solutions),
                 "dict": lambda: with_zarn(inst, args.solutions, "dict"),
                 "callable": lambda: with_zarn(inst, args.solutions, "callable")}
        runs = {k: [] for k in sides}
        for _ in range(args.repeat):
            for k, fn in sides.items():
                runs[k].append(fn())
        costs = {k: {r[2] for r in rs} for k, rs in runs.items()}
        med = {k: (statistics.median(r[0] for r in rs), statistics.median(r[1] for r in rs)) for k, rs in runs.items()}
        print(f"{n} customers, {inst['vehicles']} vehicles, route cost {costs}")
        for k, (build, solve) in med.items():
            ratio = "" if k == "raw" else (f"   solve zarn/raw {solve / med['raw'][1]:.3f}"
                                           f"   build+solve zarn/raw {(build + solve) / sum(med['raw']):.3f}")
            print(f"  {k:<9} build {build * 1e3:9.1f} ms   solve {solve * 1e3:9.1f} ms{ratio}")


if __name__ == "__main__":
    main()
