"""Max flow, min-cost flow and knapsack through zarn against the raw OR-Tools classes.

The graph is a grid of R x C nodes with an arc to the right and an arc downwards from every node
(about 10^6 arcs for the default 500 x 1000), random capacities and costs, source in the top-left
corner and sink in the bottom-right one. Each side builds its engine from the same NumPy arrays
(one bulk call), solves, and reads every arc's flow back as an array. The min-cost problem ships
the maximum flow from source to sink. The knapsack has 10^4 items with one weight dimension,
solved by branch and bound; each side loads, solves and lists the chosen items.

The two sides alternate in one process and the figure is the median of the repetitions, as the
ratio zarn / raw (goal: at most 1.05).

--phases times the bulk calls alone, in CPU time of the thread (medians, the sides alternating which
goes first), on the same grid: adding the arcs to a fresh engine (tails and heads as int32 arrays,
as int64 arrays, and as lists), and reading every arc's flow of a solved engine (the arc array the
engine returned, and an int64 one). With --instructions the same phases are counted instead, under
valgrind's callgrind, which does not depend on the machine's load.

Usage: python bench/bench_flow.py [--rows 500] [--cols 1000] [--items 10000] [--repeat 3]
       python bench/bench_flow.py --phases [--repeat 21] | --instructions [--builds 3]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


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


# ------------------------------------------------------------------------------------------------
# The bulk calls alone. Each case makes, outside what is measured, what its call needs, and returns
# the call for each side.


def _engines():
    from ortools.graph.python import max_flow, min_cost_flow

    from zarn.flow import SimpleMaxFlow, SimpleMinCostFlow

    return {"max": (SimpleMaxFlow, max_flow.SimpleMaxFlow), "min": (SimpleMinCostFlow, min_cost_flow.SimpleMinCostFlow)}


def _operands(g, kind):
    tails, heads, caps, costs, _, _ = g
    if kind == "int64":
        tails, heads = tails.astype(np.int64), heads.astype(np.int64)
    elif kind == "list":
        tails, heads, caps, costs = tails.tolist(), heads.tolist(), caps.tolist(), costs.tolist()
    return tails, heads, caps, costs


def add_case(g, which, kind):
    tails, heads, caps, costs = _operands(g, kind)
    ours, raw = _engines()[which]
    if which == "max":
        return (lambda: ours().add_arcs_with_capacity(tails, heads, caps),
                lambda: raw().add_arcs_with_capacity(tails, heads, caps))
    return (lambda: ours().add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs),
            lambda: raw().add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs))


def flows_case(g, which, kind):
    tails, heads, caps, costs, s, t = g
    ours, raw = _engines()[which]
    z, r = ours(), raw()
    if which == "max":
        arcs = z.add_arcs_with_capacity(tails, heads, caps)
        r.add_arcs_with_capacity(tails, heads, caps)
        z.optimize(s, t), r.solve(s, t)
    else:
        arcs = z.add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs)
        r.add_arcs_with_capacity_and_unit_cost(tails, heads, caps, costs)
        z.solve_max_flow_with_min_cost(), r.solve_max_flow_with_min_cost()
    if kind == "int64":
        arcs = arcs.astype(np.int64)
    assert (z.flows(arcs) == r.flows(arcs)).all()
    return lambda: z.flows(arcs), lambda: r.flows(arcs)


PHASES = {
    "max add int32": (add_case, "max", "int32"),
    "max add int64": (add_case, "max", "int64"),
    "max add list": (add_case, "max", "list"),
    "max flows int32": (flows_case, "max", "int32"),
    "max flows int64": (flows_case, "max", "int64"),
    "min-cost add int32": (add_case, "min", "int32"),
    "min-cost add list": (add_case, "min", "list"),
    "min-cost flows int32": (flows_case, "min", "int32"),
}


def phase(name, g):
    make, which, kind = PHASES[name]
    return make(g, which, kind)


def time_phases(g, cases, repeat):
    print(f"CPU time of the thread per call, medians of {repeat}; load average {open('/proc/loadavg').read().split()[:3]}")
    for name in cases:
        ours, raw = phase(name, g)
        ours(), raw()  # warm-up
        zs, rs = [], []
        for i in range(repeat):
            sides = [(ours, zs), (raw, rs)]
            for fn, out in sides if i % 2 == 0 else reversed(sides):
                out.append(harness.timed_build(fn, 1))
        z, r = statistics.median(zs), statistics.median(rs)
        print(f"{name:<22} zarn {z * 1e3:8.2f} ms   raw {r * 1e3:8.2f} ms   zarn/raw {z / r:5.3f}", flush=True)


def main():
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        ours, raw = phase(case, grid(500, 1000))
        harness.run_builds(ours if side == "zarn" else raw, builds)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=500)
    ap.add_argument("--cols", type=int, default=1000)
    ap.add_argument("--items", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--phases", action="store_true", help="CPU time of the bulk calls alone")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the bulk calls (callgrind)")
    ap.add_argument("--builds", type=int, default=3, help="counted calls per side with --instructions")
    ap.add_argument("--cases", nargs="*", default=list(PHASES), help="phases to count or time")
    args = ap.parse_args()
    if args.instructions:
        harness.report(os.path.abspath(__file__), args.cases, args.builds)
        return
    if args.phases:
        time_phases(grid(args.rows, args.cols), args.cases, args.repeat)
        return

    g = grid(args.rows, args.cols)
    print(f"grid {args.rows} x {args.cols}: {g[0].size} arcs; knapsack: {args.items} items")
    compare("max flow", lambda: max_flow_zarn(g), lambda: max_flow_raw(g), args.repeat)
    amount = max_flow_raw(g)
    compare("min-cost flow", lambda: min_cost_zarn(g, amount), lambda: min_cost_raw(g, amount), args.repeat)
    data = items(args.items)
    compare("knapsack", lambda: knapsack_zarn(data), lambda: knapsack_raw(data), args.repeat)


if __name__ == "__main__":
    main()
