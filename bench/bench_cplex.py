"""Build time of models made through Model("CPLEX") and through raw docplex, in one run.

Both sides build the same model with the same names (docplex's bulk sum for every sum), within
the Community Edition's limits of 1000 variables and 1000 rows:

- the dense LP  x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1)), for N = 15 and 20;
- a facility-location MIP of 15 facilities and 60 customers (915 variables, 960 rows);
- families of variables alone: 10 x 10 x 9 integers in [0, 5] named x_(i, j, k) and 100 binaries
  named z_i, through addVars and through docplex's integer_var_dict and binary_var_dict.

"build" stops once the objective is given, and is timed in CPU time of the thread (a busy machine
shares its cores; docplex's Model() runs the `file` command in a child process on both sides, which
thread time leaves out); the sides alternate which goes first, and the
figures are medians of the repetitions. "solve" is optimize against docplex's solve, in wall-clock
time, each on a freshly built model, and both sides must reach the same optimum. It also times `Sum`
and `tupledict.sum` of 10^4 .. 8*10^4 variables (building is not limited by the licence; CPU time of
the thread, sides alternating), which should grow linearly.

On a loaded machine times swing from run to run; --instructions counts the instructions of the
builds instead (valgrind's callgrind, only inside the builds), which repeat exactly.

Usage: python bench/bench_cplex.py [--repeat 21] [--batch 5] [--instructions [--builds 5] [--keep DIR]]

With --keep the callgrind profiles stay in DIR, for callgrind_annotate (function names of the extension
need a build that keeps them, and an install that does not strip them:
pip install --no-build-isolation -Ccmake.define.ZARN_KEEP_SYMBOLS=ON -Cinstall.strip=false .).
"""
import argparse
import os
import random
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


# ---------------------------------------------------------------------------------------------
# The models. Each builder returns the model, stated but not solved.


def dense_lp_zarn(n):
    from zarn import Model

    m = Model("CPLEX")
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    idx = list(range(1, n + 1))
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[k] - y[k] >= k[0] for k in keys), "a")
    m.addConstrs((x[k] + y[k] >= 0 for k in keys), "b")
    m.setObjective(m.Sum(2 * x[k] + y[k] for k in keys))
    return m


def dense_lp_raw(n):
    from docplex.mp.model import Model

    m = Model("")
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    x = {k: m.continuous_var(lb=0.0, ub=m.infinity, name=f"x_{k}") for k in keys}
    y = {k: m.continuous_var(lb=0.0, ub=m.infinity, name=f"y_{k}") for k in keys}
    m.add_constraints_((x[k] - y[k] >= k[0] for k in keys), names="a")
    m.add_constraints_((x[k] + y[k] >= 0 for k in keys), names="b")
    m.minimize(m.sum(2 * x[k] + y[k] for k in keys))
    return m


def facility_data(nf, nc, seed=7):
    rnd = random.Random(seed)
    fixed = [rnd.randint(50, 150) for _ in range(nf)]
    cost = [[rnd.randint(1, 40) for _ in range(nc)] for _ in range(nf)]
    return fixed, cost


FACILITY = facility_data(15, 60)


def facility_zarn(nf=15, nc=60):
    from zarn import BINARY, Model

    fixed, cost = FACILITY
    m = Model("CPLEX")
    open_ = m.addVars(nf, vtype=BINARY, name="open")
    assign = m.addVars(nf, nc, ub=1, name="assign")
    for c in range(nc):
        m.addConstr(m.Sum(assign[f, c] for f in range(nf)) == 1, name=f"demand_{c}")
    for f in range(nf):
        for c in range(nc):
            m.addConstr(assign[f, c] <= open_[f], name=f"link_{f}_{c}")
    m.setObjective(m.Sum(fixed[f] * open_[f] for f in range(nf))
                   + m.Sum(cost[f][c] * assign[f, c] for f in range(nf) for c in range(nc)))
    return m


def facility_raw(nf=15, nc=60):
    from docplex.mp.model import Model

    fixed, cost = FACILITY
    m = Model("")
    open_ = {f: m.binary_var(name=f"open_{f}") for f in range(nf)}
    assign = {(f, c): m.continuous_var(lb=0.0, ub=1, name=f"assign_{(f, c)}") for f in range(nf) for c in range(nc)}
    for c in range(nc):
        m.add_constraint(m.sum(assign[f, c] for f in range(nf)) == 1, ctname=f"demand_{c}")
    for f in range(nf):
        for c in range(nc):
            m.add_constraint(assign[f, c] <= open_[f], ctname=f"link_{f}_{c}")
    m.minimize(m.sum(fixed[f] * open_[f] for f in range(nf))
               + m.sum(cost[f][c] * assign[f, c] for f in range(nf) for c in range(nc)))
    return m


def families_zarn():
    from zarn import BINARY, INTEGER, Model

    m = Model("CPLEX")
    m.addVars(10, 10, 9, lb=0, ub=5, vtype=INTEGER, name="x")
    m.addVars(100, vtype=BINARY, name="z")
    return m


def families_raw():
    import itertools

    from docplex.mp.model import Model

    m = Model("")
    m.integer_var_dict(list(itertools.product(range(10), range(10), range(9))), lb=0, ub=5, name=lambda k: f"x_{k}")
    m.binary_var_dict(range(100), name="z")
    return m


# case: (zarn builder, raw builder)
CASES = {
    "dense LP N=15": (lambda: dense_lp_zarn(15), lambda: dense_lp_raw(15)),
    "dense LP N=20": (lambda: dense_lp_zarn(20), lambda: dense_lp_raw(20)),
    "facility 15 x 60": (facility_zarn, facility_raw),
    "addVars families": (families_zarn, families_raw),
}


def solve_zarn(m):
    t0 = time.perf_counter()
    m.optimize()
    return time.perf_counter() - t0, m.ObjVal


def solve_raw(m):
    t0 = time.perf_counter()
    m.solve(log_output=False)
    return time.perf_counter() - t0, m.objective_value


# ---------------------------------------------------------------------------------------------
# Sums


def sum_zarn(n):
    from zarn import Model

    m = Model("CPLEX")
    xs = list(m.addVars(n, name="x").values())
    t0 = time.thread_time()
    m.Sum(xs)
    return time.thread_time() - t0


def tupledict_sum_zarn(n):
    from zarn import Model

    m = Model("CPLEX")
    xs = m.addVars(n, name="x")
    t0 = time.thread_time()
    xs.sum()
    return time.thread_time() - t0


def sum_raw(n):
    from docplex.mp.model import Model

    m = Model("")
    xs = [m.continuous_var(lb=0.0, ub=m.infinity, name=f"x_{i}") for i in range(n)]
    t0 = time.thread_time()
    m.sum(xs)
    return time.thread_time() - t0


# ---------------------------------------------------------------------------------------------


def compare(label, ours, raw, repeat, batch):
    ours(), raw()  # warm-up: imports and first-use caches
    zs, rs = [], []
    for i in range(repeat):
        # alternate which side goes first
        sides = [(ours, zs), (raw, rs)]
        for fn, out in sides if i % 2 == 0 else reversed(sides):
            out.append(harness.timed_build(fn, batch))
    sz, sr = [], []
    for i in range(max(3, repeat // 4)):
        solves = {}
        for side in ("zarn", "raw") if i % 2 == 0 else ("raw", "zarn"):
            solves[side] = solve_zarn(ours()) if side == "zarn" else solve_raw(raw())
        (tz, vz), (tr, vr) = solves["zarn"], solves["raw"]
        assert abs(vz - vr) < 1e-6 * max(1.0, abs(vr)), (vz, vr)
        sz.append(tz)
        sr.append(tr)
    z, r = statistics.median(zs), statistics.median(rs)
    tz, tr = statistics.median(sz), statistics.median(sr)
    print(f"{label:<20} build zarn {z * 1e3:7.2f} ms raw {r * 1e3:7.2f} ms  zarn/raw {z / r:5.3f}   "
          f"solve zarn {tz * 1e3:7.1f} ms raw {tr * 1e3:7.1f} ms  zarn/raw {tz / tr:5.3f}   optimum {vz:g}",
          flush=True)


def main():
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        import docplex.mp.model  # noqa: F401  both sides run with the same modules loaded

        import zarn.cplexmpsolver  # noqa: F401

        harness.run_builds(CASES[case][0 if side == "zarn" else 1], builds)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--batch", type=int, default=5, help="builds per timed repetition")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    ap.add_argument("--builds", type=int, default=5, help="counted builds per side with --instructions")
    ap.add_argument("--keep", help="with --instructions: keep the callgrind profiles in this directory")
    args = ap.parse_args()
    if args.instructions:
        harness.report(os.path.abspath(__file__), CASES, args.builds, args.keep)
        return
    print("zarn Model('CPLEX') against raw docplex, medians of", args.repeat, "runs")
    for label, (ours, raw) in CASES.items():
        compare(label, ours, raw, args.repeat, args.batch)
    for label, ours in (("Sum", sum_zarn), ("tupledict.sum", tupledict_sum_zarn)):
        print(f"{label} of n variables (zarn vs docplex's sum):")
        base = None
        for n in (10**4, 2 * 10**4, 4 * 10**4, 8 * 10**4):
            zs, rs = [], []
            for i in range(args.repeat):  # alternate which side goes first
                sides = [(ours, zs), (sum_raw, rs)]
                for fn, out in sides if i % 2 == 0 else reversed(sides):
                    out.append(fn(n))
            za, ra = statistics.median(zs), statistics.median(rs)
            base = base or za / n
            print(f"  n={n:>6}  zarn {za * 1e3:7.2f} ms  docplex {ra * 1e3:7.2f} ms  ratio {za / ra:5.3f}  "
                  f"time per term relative to n=10^4: {za / n / base:4.2f}")


if __name__ == "__main__":
    main()
