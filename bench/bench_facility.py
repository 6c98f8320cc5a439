"""Build time of a capacitated facility-location MIP through zarn and through raw pywraplp, in one run.

F facilities, C customers (default 50 x 200): open[i] binary, assign[i, j] in [0, 1];
each customer is served once, a facility serves only when open and up to its capacity;
minimise the fixed costs plus the assignment costs. Columns and rows are unnamed on both
sides (the engine names them), which is the case where an engine that indexes names (CBC)
costs the most.

"build" stops once the objective is given, and is timed in CPU time of the thread; the sides
alternate which goes first, and the figures are medians of the repetitions. --solve also solves one
model of each side and compares the optima. --instructions counts the instructions of the builds
instead (valgrind's callgrind, only inside the builds, freeing each model included), which repeat
exactly on a loaded machine; --keep DIR keeps the profiles for callgrind_annotate.

Usage: python bench/bench_facility.py [--repeat 11] [--ids CBC,SCIP,HiGHS,GLOP] [--size 50x200] [--solve]
                                      [--instructions [--builds 3] [--keep DIR]]
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from bench_ortools_lp import load_engines, solve_raw, solve_zarn  # noqa: E402


def data(f, c):
    rnd = random.Random(7)
    fixed = [rnd.randint(50, 150) for _ in range(f)]
    cap = [rnd.randint(3 * c // f, 6 * c // f) for _ in range(f)]
    cost = [[rnd.randint(1, 40) for _ in range(c)] for _ in range(f)]
    return fixed, cap, cost


def rows_and_objective(f, c, x, y, add, total, fixed, cap, cost):
    for j in range(c):
        add(total([x[i, j] for i in range(f)]) == 1)
    for i in range(f):
        add(total([x[i, j] for j in range(c)]) <= cap[i] * y[i])
        for j in range(c):
            add(x[i, j] <= y[i])
    return (total([fixed[i] * y[i] for i in range(f)])
            + total([cost[i][j] * x[i, j] for i in range(f) for j in range(c)]))


DATA = {}


def data_of(f, c):
    if (f, c) not in DATA:
        DATA[f, c] = data(f, c)
    return DATA[f, c]


def build_zarn(sid, f, c):
    import zarn

    fixed, cap, cost = data_of(f, c)
    m = zarn.Model(sid)
    y = m.addVars(f, vtype=zarn.BINARY, name="")
    x = m.addVars(f, c, ub=1, name="")
    m.setObjective(rows_and_objective(f, c, x, y, lambda r: m.addConstr(r, ""), m.sum, fixed, cap, cost))
    return m


def build_raw(sid, f, c):
    from ortools.linear_solver import pywraplp

    fixed, cap, cost = data_of(f, c)
    s = pywraplp.Solver.CreateSolver(sid)
    y = {i: s.IntVar(0, 1, "") for i in range(f)}
    x = {(i, j): s.NumVar(0, 1, "") for i in range(f) for j in range(c)}
    s.Minimize(rows_and_objective(f, c, x, y, lambda r: s.Add(r, ""), s.Sum, fixed, cap, cost))
    return s


def case_name(sid, f, c):
    return f"facility {f}x{c} {sid}"


def parse_case(case):
    _, size, sid = case.split()
    f, c = map(int, size.split("x"))
    return sid, f, c


def main():
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        sid, f, c = parse_case(case)
        load_engines()
        harness.run_builds((lambda: build_zarn(sid, f, c)) if side == "zarn" else (lambda: build_raw(sid, f, c)),
                           builds)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=11)
    ap.add_argument("--batch", type=int, default=1, help="builds per timed repetition")
    ap.add_argument("--ids", default="CBC,SCIP,HiGHS,GLOP")
    ap.add_argument("--size", default="50x200")
    ap.add_argument("--solve", action="store_true", help="also solve and compare the optima")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    ap.add_argument("--builds", type=int, default=3, help="counted builds per side with --instructions")
    ap.add_argument("--keep", help="with --instructions: keep the callgrind profiles in this directory")
    args = ap.parse_args()
    f, c = map(int, args.size.split("x"))
    ids = args.ids.split(",")
    if args.instructions:
        harness.report(os.path.abspath(__file__), [case_name(sid, f, c) for sid in ids], args.builds, args.keep)
        return
    load_engines()
    print("zarn Model(<OR-Tools id>) against raw pywraplp, CPU-time medians of", args.repeat, "runs")
    for sid in ids:
        harness.compare_line(case_name(sid, f, c), lambda: build_zarn(sid, f, c), lambda: build_raw(sid, f, c),
                             args.repeat, args.batch, args.solve and (solve_zarn, solve_raw))


if __name__ == "__main__":
    main()
