"""Build time of models made through zarn's Model("SCIP_ORI") and through raw pyscipopt, in one run.

Both sides build the same model with the same names (the raw side sums with pyscipopt's quicksum):

- the dense LP  x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1)), for N = 25, 50, 75 and 100;
- a facility-location MIP: F facilities (open y[f], binary), C customers each served once
  (x[f,c] continuous), x[f,c] <= y[f], capacities, fixed plus assignment costs (50 x 200); zarn builds
  it with addVars and tupledict sums.

"build" stops once the objective is given, and is timed in CPU time of the thread (building starts no
process, and a busy machine shares its cores); the sides alternate which goes first, and the figures
are medians of the repetitions. --solve also solves one model of each side and compares the optima.

On a loaded machine times swing from run to run; --instructions counts the instructions of the builds
instead (valgrind's callgrind, only inside the builds, freeing each model included), which repeat
exactly. --memory measures the peak memory of one build in fresh interpreters, and --sums times
Model.Sum of 10^4 .. 2*10^5 variables, which should grow linearly.

Usage: python bench/bench_scip.py [--repeat 21] [--batch 1] [--solve] [--instructions [--builds 3]]
                                  [--memory] [--sums]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# ---------------------------------------------------------------------------------------------
# The models. Each builder returns the model, stated but not solved.


def lp_zarn(n):
    from zarn import Model

    m = Model("SCIP_ORI")
    idx = list(range(1, n + 1))
    keys = [(i, j) for i in idx for j in idx]
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[k] - y[k] >= k[0] for k in keys), "a")
    m.addConstrs((x[k] + y[k] >= 0 for k in keys), "b")
    m.setObjective(m.Sum([2 * x[k] + y[k] for k in keys]))
    return m


def lp_raw(n):
    from pyscipopt import Model, quicksum

    m = Model()
    idx = list(range(1, n + 1))
    keys = [(i, j) for i in idx for j in idx]
    x = {k: m.addVar(f"x_{k}", lb=0.0, ub=None, vtype="C") for k in keys}
    y = {k: m.addVar(f"y_{k}", lb=0.0, ub=None, vtype="C") for k in keys}
    m.addConss([x[k] - y[k] >= k[0] for k in keys], name="a")
    m.addConss([x[k] + y[k] >= 0 for k in keys], name="b")
    m.setObjective(quicksum(2 * x[k] + y[k] for k in keys), "minimize")
    return m


def facility_data(nf, nc):
    rnd = random.Random(7)
    demand = {c: rnd.randint(5, 35) for c in range(nc)}
    cap = {f: rnd.randint(150, 300) for f in range(nf)}
    fixed = {f: rnd.randint(500, 1500) for f in range(nf)}
    cost = {(f, c): rnd.randint(1, 100) for f in range(nf) for c in range(nc)}
    return demand, cap, fixed, cost


DATA = {}


def data_of(nf, nc):
    if (nf, nc) not in DATA:
        DATA[nf, nc] = facility_data(nf, nc)
    return DATA[nf, nc]


def facility_zarn(nf, nc):
    from zarn import BINARY, Model

    demand, cap, fixed, cost = data_of(nf, nc)
    m = Model("SCIP_ORI")
    y = m.addVars(nf, vtype=BINARY, name="y")
    x = m.addVars(nf, nc, ub=1, name="x")
    for c in range(nc):
        m.addConstr(x.sum("*", c) == 1, f"serve_{c}")
    for f in range(nf):
        for c in range(nc):
            m.addConstr(x[f, c] <= y[f], f"open_{f}_{c}")
        m.addConstr(x.prod({(f, c): demand[c] for c in range(nc)}, f, "*") <= cap[f] * y[f], f"cap_{f}")
    m.setObjective(y.prod(fixed) + x.prod(cost))
    return m


def facility_raw(nf, nc):
    from pyscipopt import Model, quicksum

    demand, cap, fixed, cost = data_of(nf, nc)
    m = Model()
    y = {f: m.addVar(f"y_{f}", lb=0, ub=1, vtype="B") for f in range(nf)}
    x = {(f, c): m.addVar(f"x_{(f, c)}", lb=0, ub=1, vtype="C") for f in range(nf) for c in range(nc)}
    for c in range(nc):
        m.addCons(quicksum(x[f, c] for f in range(nf)) == 1, name=f"serve_{c}")
    for f in range(nf):
        for c in range(nc):
            m.addCons(x[f, c] <= y[f], name=f"open_{f}_{c}")
        m.addCons(quicksum(demand[c] * x[f, c] for c in range(nc)) <= cap[f] * y[f], name=f"cap_{f}")
    m.setObjective(quicksum(fixed[f] * y[f] for f in range(nf)) + quicksum(cost[k] * x[k] for k in x), "minimize")
    return m


def solve_zarn(m):
    m.Params.TimeLimit = 20
    m.optimize()
    return m.ObjVal


def solve_raw(m):
    m.hideOutput()
    m.setParam("limits/time", 20)
    m.optimize()
    return m.getObjVal()


# case: (zarn builder, raw builder, known optimum or None)
CASES = {f"dense LP N={n}": (lambda n=n: lp_zarn(n), lambda n=n: lp_raw(n), n * n * (n + 1)) for n in (25, 50, 75, 100)}
CASES["facility 50 x 200"] = (lambda: facility_zarn(50, 200), lambda: facility_raw(50, 200), None)
BUILDS = {case: (z, r) for case, (z, r, _) in CASES.items()}


def load_engines():
    """Both sides run with the same modules loaded and warmed."""
    import pyscipopt  # noqa: F401

    import zarn
    import zarn.scipsolver  # noqa: F401

    zarn.Model("SCIP_ORI")


def compare(label, ours, raw, expected, repeat, batch, solve):
    ours(), raw()  # warm-up: first-use caches
    zs, rs = [], []
    for i in range(repeat):
        # alternate which side goes first
        sides = [(ours, zs), (raw, rs)]
        for fn, out in sides if i % 2 == 0 else reversed(sides):
            out.append(harness.timed_build(fn, batch))
    z, r = statistics.median(zs), statistics.median(rs)
    line = f"{label:<20} build zarn {z * 1e3:8.2f} ms raw {r * 1e3:8.2f} ms  zarn/raw {z / r:5.3f}"
    if solve:
        zo, ro = solve_zarn(ours()), solve_raw(raw())
        same = abs(zo - ro) <= 1e-6 * max(1.0, abs(ro))
        right = expected is None or abs(zo - expected) <= 1e-6 * max(1.0, expected)
        line += f"   optimum {zo:g} / {ro:g} " + ("ok" if same and right else "DIFFERENT")
    with open("/proc/loadavg") as f:
        line += "   load " + f.read().split()[0]
    print(line, flush=True)


# ---------------------------------------------------------------------------------------------
# Peak memory of one build, in fresh interpreters (the peak resident set size belongs to that build).


def peak_rss_kib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def memory_child(case, side):
    load_engines()
    base = peak_rss_kib()
    keep = BUILDS[case][0 if side == "zarn" else 1]()  # noqa: F841
    print(json.dumps(peak_rss_kib() - base))


def memory(cases, repeat):
    # Linux keeps a process's peak RSS across exec, so this interpreter must stay small for its children.
    for case in cases:
        peaks = {"zarn": [], "raw": []}
        for i in range(repeat):
            for side in ("zarn", "raw") if i % 2 == 0 else ("raw", "zarn"):
                out = subprocess.run([sys.executable, __file__, "--memory-child", case, side],
                                     capture_output=True, text=True, check=True).stdout
                peaks[side].append(json.loads(out.strip().splitlines()[-1]))
        z, r = statistics.median(peaks["zarn"]), statistics.median(peaks["raw"])
        print(f"{case:<20} peak zarn {z / 1024:7.1f} MiB raw {r / 1024:7.1f} MiB  zarn/raw {z / max(r, 1):5.3f}",
              flush=True)


def sum_scaling(sizes):
    from zarn import Model

    print("Model.Sum of n variables (time per variable should stay flat):")
    for n in sizes:
        m = Model("SCIP_ORI")
        xs = list(m.addVars(n, name="").values())
        t0 = time.perf_counter()
        e = m.Sum(xs)
        t1 = time.perf_counter()
        assert len(e.terms) == n + 1  # the variables and the constant
        print(f"  n={n:>7}: {(t1 - t0) * 1e3:7.2f} ms ({(t1 - t0) / n * 1e9:5.0f} ns/var)")


def main():
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        load_engines()
        harness.run_builds(BUILDS[case][0 if side == "zarn" else 1], builds)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--memory-child":
        memory_child(sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--batch", type=int, default=1, help="builds per timed repetition")
    ap.add_argument("--solve", action="store_true", help="also solve and compare the optima")
    ap.add_argument("--cases", help="a comma-separated selection of the cases (default: all)")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    ap.add_argument("--builds", type=int, default=3, help="counted builds per side with --instructions")
    ap.add_argument("--memory", action="store_true", help="peak memory of one build, in fresh interpreters")
    ap.add_argument("--sums", action="store_true", help="time Model.Sum of 10^4 .. 2*10^5 variables")
    args = ap.parse_args()
    cases = [c.strip() for c in args.cases.split(",")] if args.cases else list(CASES)
    if args.instructions:
        harness.report(os.path.abspath(__file__), cases, args.builds)
    elif args.memory:
        memory(cases, args.repeat)
    elif args.sums:
        sum_scaling([10**4, 10**5, 2 * 10**5])
    else:
        load_engines()
        print("zarn Model('SCIP_ORI') against raw pyscipopt, medians of", args.repeat, "runs")
        for case in cases:
            ours, raw, expected = CASES[case]
            compare(case, ours, raw, expected, args.repeat, args.batch, args.solve)


if __name__ == "__main__":
    main()
