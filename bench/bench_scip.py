"""Build time and peak memory of models made through zarn's Model("SCIP_ORI") and through raw pyscipopt.

Peak memory is measured in fresh interpreters (the peak resident set size belongs to that one
build; medians of the repetitions). Build time is taken from builds in one interpreter, zarn and raw
alternating, the fastest of each side (the least disturbed by the machine's load); the medians of the
fresh-interpreter builds are shown beside it. Both
sides build the same model with the same names (the raw side sums with pyscipopt's quicksum):

- the dense LP  x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1));
- a facility-location MIP: F facilities (open y[f], binary), C customers each served once
  (x[f,c] continuous), x[f,c] <= y[f], capacities, fixed plus assignment costs; zarn builds it
  with addVars and tupledict sums.

It also times Model.Sum of 10^4 .. 2*10^5 variables, which should grow linearly.

Usage: python bench/bench_scip.py [--repeat 5] [--quick]
"""
import argparse
import json
import random
import statistics
import subprocess
import sys
import time


def lp_zarn(n):
    from zarn import Model

    t0 = time.perf_counter()
    m = Model("SCIP_ORI")
    idx = list(range(1, n + 1))
    keys = [(i, j) for i in idx for j in idx]
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[k] - y[k] >= k[0] for k in keys), "a")
    m.addConstrs((x[k] + y[k] >= 0 for k in keys), "b")
    m.setObjective(m.Sum([2 * x[k] + y[k] for k in keys]))
    build = time.perf_counter() - t0
    return build, lambda: (m.optimize(), m.ObjVal)[1]


def lp_raw(n):
    from pyscipopt import Model, quicksum

    t0 = time.perf_counter()
    m = Model()
    idx = list(range(1, n + 1))
    keys = [(i, j) for i in idx for j in idx]
    x = {k: m.addVar(f"x_{k}", lb=0.0, ub=None, vtype="C") for k in keys}
    y = {k: m.addVar(f"y_{k}", lb=0.0, ub=None, vtype="C") for k in keys}
    m.addConss([x[k] - y[k] >= k[0] for k in keys], name="a")
    m.addConss([x[k] + y[k] >= 0 for k in keys], name="b")
    m.setObjective(quicksum(2 * x[k] + y[k] for k in keys), "minimize")
    build = time.perf_counter() - t0
    return build, lambda: (m.hideOutput(), m.optimize(), m.getObjVal())[2]


def facility_data(nf, nc):
    rnd = random.Random(7)
    demand = {c: rnd.randint(5, 35) for c in range(nc)}
    cap = {f: rnd.randint(150, 300) for f in range(nf)}
    fixed = {f: rnd.randint(500, 1500) for f in range(nf)}
    cost = {(f, c): rnd.randint(1, 100) for f in range(nf) for c in range(nc)}
    return demand, cap, fixed, cost


def facility_zarn(nf, nc):
    from zarn import BINARY, Model

    demand, cap, fixed, cost = facility_data(nf, nc)
    t0 = time.perf_counter()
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
    build = time.perf_counter() - t0
    return build, lambda: (m.Params.__setattr__("TimeLimit", 20), m.optimize(), m.ObjVal)[2]


def facility_raw(nf, nc):
    from pyscipopt import Model, quicksum

    demand, cap, fixed, cost = facility_data(nf, nc)
    t0 = time.perf_counter()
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
    build = time.perf_counter() - t0
    return build, lambda: (m.hideOutput(), m.setParam("limits/time", 20), m.optimize(), m.getObjVal())[3]


CASES = {"lp_zarn": lp_zarn, "lp_raw": lp_raw, "facility_zarn": facility_zarn, "facility_raw": facility_raw}


def peak_rss_kib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(case, sizes, solve):
    # Everything imported first, so that the baseline holds the libraries, not the model.
    import pyscipopt  # noqa: F401

    import zarn
    import zarn.scipsolver  # noqa: F401

    zarn.Model("SCIP_ORI")
    base = peak_rss_kib()
    build, solve_fn = CASES[case](*sizes)
    peak = peak_rss_kib() - base
    obj = solve_fn() if solve else None
    print(json.dumps({"build": build, "peak_kib": peak, "obj": obj}))


def run(case, sizes, solve):
    out = subprocess.run([sys.executable, __file__, "--child", case, json.dumps(sizes), "1" if solve else "0"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def inproc_builds(kind, sizes, repeat):
    """Fastest build of each side over `repeat` alternating builds in this interpreter."""
    import gc

    import zarn
    import zarn.scipsolver  # noqa: F401

    zarn.Model("SCIP_ORI")
    best = {"zarn": float("inf"), "raw": float("inf")}
    for _ in range(repeat):
        for side in ("zarn", "raw"):
            gc.collect()
            build, keep = CASES[f"{kind}_{side}"](*sizes)
            best[side] = min(best[side], build)
            del keep
    gc.collect()
    return best["zarn"], best["raw"]


def compare(kind, sizes, repeat, expected=None, solve=False):
    # In a child of its own: Linux keeps a process's peak RSS across exec, so this interpreter must
    # stay small for the children that measure memory.
    out = subprocess.run([sys.executable, __file__, "--inproc", kind, json.dumps(sizes), str(repeat)],
                         capture_output=True, text=True, check=True).stdout
    bz, br = json.loads(out.strip().splitlines()[-1])
    z, r = [], []
    for _ in range(repeat):  # alternate, so that drifts of the machine hit both sides alike
        z.append(run(f"{kind}_zarn", sizes, solve))
        r.append(run(f"{kind}_raw", sizes, solve))
    med = lambda runs, key: statistics.median(x[key] for x in runs)  # noqa: E731
    zb, rb, zp, rp = med(z, "build"), med(r, "build"), med(z, "peak_kib"), med(r, "peak_kib")
    check = ""
    if solve:
        zo, ro = z[0]["obj"], r[0]["obj"]
        same = abs(zo - ro) <= 1e-6 * max(1.0, abs(ro))
        right = expected is None or abs(zo - expected) <= 1e-6 * max(1.0, expected)
        check = f"obj {zo:g} / {ro:g} " + ("ok" if same and right else "DIFFERENT")
    print(f"{kind:8} {str(sizes):10} build zarn {bz:7.3f}s raw {br:7.3f}s ratio {bz / br:5.3f} "
          f"(fresh interpreters: {zb:.3f}s / {rb:.3f}s = {zb / rb:5.3f}) | "
          f"peak zarn {zp / 1024:7.1f} MiB raw {rp / 1024:7.1f} MiB ratio {zp / max(rp, 1):5.3f} {check}", flush=True)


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
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _, _, case, sizes, solve = sys.argv
        child(case, json.loads(sizes), solve == "1")
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--inproc":
        _, _, kind, sizes, repeat = sys.argv
        print(json.dumps(inproc_builds(kind, json.loads(sizes), int(repeat))))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="small sizes only")
    args = ap.parse_args()
    for n in [10, 20] if args.quick else [50, 100]:
        compare("lp", [n], args.repeat, expected=n * n * (n + 1), solve=n <= 50)
    compare("facility", [10, 40] if args.quick else [50, 200], args.repeat, solve=args.quick)
    sum_scaling([10**4, 10**5, 2 * 10**5])


if __name__ == "__main__":
    main()
