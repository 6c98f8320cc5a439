"""Max flow, min-cost flow and knapsack through zarn against the raw OR-Tools classes.

The graph is a grid of R x C nodes with an arc to the right and an arc downwards from every node
(about 10^6 arcs for the default 500 x 1000), random capacities and costs, source in the top-left
corner and sink in the bottom-right one. Each side builds its engine from the same NumPy arrays
(one bulk call), solves, and reads every arc's flow back as an array. The min-cost problem ships
the maximum flow from source to sink. The knapsack has 10^4 items with one weight dimension,
solved by branch and bound; each side loads, solves and lists the chosen items.

The two sides alternate in one process and the figure is the median of the repetitions, as the
ratio zarn / raw (goal: at most 1.05).

Usage: python bench/bench_flow.py [--rows 500] [--cols 1000] [--items 10000] [--repeat 3]
"""
import argparse
import statistics
import time

import numpy as np


def grid(rows, cols, seed=7):
    rng = np.random.default_rng(seed)
    node = np.arange(rows * cols, dtype=np.int64).reshape(rows, cols)
    tails = np.concatenate([node[:, :-1].ravel(), node[:-1, :].ravel()]).astype(np.int32)
    heads = np.concatenate([node[:, 1:].ravel(), node[1:, :].ravel()]).astype(np.int32)
    capacities = rng.integers(1, 100, tails.size).astype(np.int64)
    costs = rng.integers(1, 20, tails.size).astype(np.int64)
    return tails, heads, capacities, costs, 0, rows * cols - 1


# ------------------------------------------------------------------------------------------------
# Max flow


def max_flow_zarn(g):
    from zarn.flow import SimpleMaxFlow

    tails, heads, caps, _, s, t = g
    m = SimpleMaxFlow()
    arcs = m.add_arcs_with_capacity(tails, heads, caps)
    m.optimize(s, t)
    m.flows(arcs)
    return m.optimal_flow()


def max_flow_raw(g):
    from ortools.graph.python import max_flow

    tails, heads, caps, _, s, t = g
    m = max_flow.SimpleMaxFlow()
    arcs = m.add_arcs_with_capacity(tails, heads, caps)
    m.solve(s, t)
    m.flows(arcs)
    return m.optimal_flow()


# ------------------------------------------------------------------------------------------------
# Min-cost flow


def min_cost_zarn(g, amount):
    from zarn.flow import SimpleMinCostFlow

    tails, heads, caps, costs, s, t = g
    f = SimpleMinCostFlow()
    arcs = f.add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs)
    f.set_nodes_supplies(np.array([s, t], dtype=np.int32), np.array([amount, -amount], dtype=np.int64))
    f.optimize()
    f.flows(arcs)
    return f.optimal_cost()


def min_cost_raw(g, amount):
    from ortools.graph.python import min_cost_flow

    tails, heads, caps, costs, s, t = g
    f = min_cost_flow.SimpleMinCostFlow()
    arcs = f.add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs)
    f.set_nodes_supplies(np.array([s, t], dtype=np.int32), np.array([amount, -amount], dtype=np.int64))
    f.solve()
    f.flows(arcs)
    return f.optimal_cost()


# ------------------------------------------------------------------------------------------------
# Knapsack


def items(n, seed=3):
    rng = np.random.default_rng(seed)
    profits = rng.integers(1, 1000, n).tolist()
    weights = rng.integers(1, 1000, n).tolist()
    return profits, [weights], [sum(weights) // 4]


def knapsack_zarn(data):
    from zarn.knapsack import SimpleKnapsack, SolverType

    k = SimpleKnapsack(SolverType.MultiBranchBound, "bench")
    k.set_constrs(*data)
    k.optimize()
    k.get_chosed_item_ids()
    return k.optimal_profit()


def knapsack_raw(data):
    from ortools.algorithms.python import knapsack_solver

    k = knapsack_solver.KnapsackSolver(
        knapsack_solver.SolverType.KNAPSACK_MULTIDIMENSION_BRANCH_AND_BOUND_SOLVER, "bench")
    k.init(*data)
    profit = k.solve()
    k.is_solution_optimal()
    [i for i in range(len(data[0])) if k.best_solution_contains(i)]
    return profit


# ------------------------------------------------------------------------------------------------


def compare(name, zarn_fn, raw_fn, repeat):
    times = {"zarn": [], "raw": []}
    results = set()
    for _ in range(repeat):
        for side, fn in (("raw", raw_fn), ("zarn", zarn_fn)):
            t0 = time.perf_counter()
            results.add(fn())
            times[side].append(time.perf_counter() - t0)
    assert len(results) == 1, f"{name}: the two sides disagree: {results}"
    z, r = statistics.median(times["zarn"]), statistics.median(times["raw"])
    print(f"{name:<28} zarn {z * 1e3:9.1f} ms   raw {r * 1e3:9.1f} ms   zarn/raw {z / r:5.3f}   result {results.pop()}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=500)
    ap.add_argument("--cols", type=int, default=1000)
    ap.add_argument("--items", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    g = grid(args.rows, args.cols)
    print(f"grid {args.rows} x {args.cols}: {g[0].size} arcs; knapsack: {args.items} items")
    compare("max flow", lambda: max_flow_zarn(g), lambda: max_flow_raw(g), args.repeat)
    amount = max_flow_raw(g)
    compare("min-cost flow", lambda: min_cost_zarn(g, amount), lambda: min_cost_raw(g, amount), args.repeat)
    data = items(args.items)
    compare("knapsack", lambda: knapsack_zarn(data), lambda: knapsack_raw(data), args.repeat)


if __name__ == "__main__":
    main()
