"""Build time of a capacitated facility-location MIP through zarn and through raw pywraplp.

F facilities, C customers (default 50 x 200): open[i] binary, assign[i, j] in [0, 1];
each customer is served once, a facility serves only when open and up to its capacity;
minimise the fixed costs plus the assignment costs. Columns and rows are unnamed on both
sides (the engine names them), which is the case where an engine that indexes names (CBC)
costs the most. Each side runs in a fresh interpreter; the figures are medians.

Usage: python bench/bench_facility.py [--repeat 5] [--ids CBC,SCIP,HiGHS] [--solve]
"""
import argparse
import json
import random
import statistics
import subprocess
import sys
import time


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


def build_zarn(sid, f, c):
    import zarn

    fixed, cap, cost = data(f, c)
    t0 = time.perf_counter()
    m = zarn.Model(sid)
    y = m.addVars(f, vtype=zarn.BINARY, name="")
    x = m.addVars(f, c, ub=1, name="")
    m.setObjective(rows_and_objective(f, c, x, y, lambda r: m.addConstr(r, ""), m.sum, fixed, cap, cost))
    return time.perf_counter() - t0, lambda: (m.optimize(), m.ObjVal)[1]


def build_raw(sid, f, c):
    from ortools.linear_solver import pywraplp

    fixed, cap, cost = data(f, c)
    t0 = time.perf_counter()
    s = pywraplp.Solver.CreateSolver(sid)
    y = {i: s.IntVar(0, 1, "") for i in range(f)}
    x = {(i, j): s.NumVar(0, 1, "") for i in range(f) for j in range(c)}
    s.Minimize(rows_and_objective(f, c, x, y, lambda r: s.Add(r, ""), s.Sum, fixed, cap, cost))
    return time.perf_counter() - t0, lambda: (s.Solve(), s.Objective().Value())[1]


def child(side, sid, f, c, solve):
    import zarn.commonsolver  # noqa: F401  (libraries loaded before the clock starts)
    from ortools.linear_solver import pywraplp  # noqa: F401

    build, run = (build_zarn if side == "zarn" else build_raw)(sid, f, c)
    print(json.dumps({"build": build, "obj": run() if solve else None}))


def run(side, sid, f, c, solve):
    out = subprocess.run([sys.executable, __file__, "--child", side, sid, str(f), str(c), str(int(solve))],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def measure(sid, f, c, repeat, solve):
    """Pairs of runs, zarn then raw, so that both sides see the same machine load; the ratio is
    the median of the pairs' ratios."""
    pairs = [(run("zarn", sid, f, c, solve), run("raw", sid, f, c, solve)) for _ in range(repeat)]
    z = statistics.median(p[0]["build"] for p in pairs)
    r = statistics.median(p[1]["build"] for p in pairs)
    ratio = statistics.median(p[0]["build"] / p[1]["build"] for p in pairs)
    return z, r, ratio, pairs[0][0]["obj"], pairs[0][1]["obj"]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _, _, side, sid, f, c, solve = sys.argv
        child(side, sid, int(f), int(c), solve == "1")
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--ids", default="CBC,SCIP,HiGHS,GLOP")
    ap.add_argument("--size", default="50x200")
    ap.add_argument("--solve", action="store_true", help="also solve and compare the optima")
    args = ap.parse_args()
    f, c = map(int, args.size.split("x"))
    for sid in args.ids.split(","):
        z, r, ratio, zo, ro = measure(sid, f, c, args.repeat, args.solve)
        same = "" if not args.solve else (" same optimum" if abs(zo - ro) < 1e-6 * max(1, abs(ro)) else f" OPTIMA DIFFER {zo} {ro}")
        print(f"facility {f}x{c} {sid:6} build zarn {z:6.3f}s raw {r:6.3f}s ratio {ratio:5.3f}{same}", flush=True)


if __name__ == "__main__":
    main()
