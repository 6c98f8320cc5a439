"""Build time of models made through Model("CPLEX") and through raw docplex, in one run.

Both sides build the same model with the same names (docplex's bulk sum for every sum), within
the Community Edition's limits of 1000 variables and 1000 rows:

- the dense LP  x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1)), for N = 15 and 20;
- a facility-location MIP of 15 facilities and 60 customers (915 variables, 960 rows).

The two sides alternate, and the figures are medians of the repetitions. "build" stops once the
objective is given; "build+solve" includes the solve and reading the optimum. It also times
`Sum` and `tupledict.sum` of 10^4 .. 8*10^4 variables (building is not limited by the licence),
which should grow linearly.

Usage: python bench/bench_cplex.py [--repeat 21]
"""
import argparse
import gc
import statistics
import random
import time

INF = 10**12


def dense_lp_zarn(n):
    from zarn import Model

    t0 = time.perf_counter()
    m = Model("CPLEX")
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    idx = list(range(1, n + 1))
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[k] - y[k] >= k[0] for k in keys), "a")
    m.addConstrs((x[k] + y[k] >= 0 for k in keys), "b")
    m.setObjective(m.Sum(2 * x[k] + y[k] for k in keys))
    built = time.perf_counter()
    m.optimize()
    value = m.ObjVal
    return built - t0, time.perf_counter() - t0, value


def dense_lp_raw(n):
    from docplex.mp.model import Model

    t0 = time.perf_counter()
    m = Model("")
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    x = {k: m.continuous_var(lb=0.0, ub=m.infinity, name=f"x_{k}") for k in keys}
    y = {k: m.continuous_var(lb=0.0, ub=m.infinity, name=f"y_{k}") for k in keys}
    m.add_constraints_((x[k] - y[k] >= k[0] for k in keys), names="a")
    m.add_constraints_((x[k] + y[k] >= 0 for k in keys), names="b")
    m.minimize(m.sum(2 * x[k] + y[k] for k in keys))
    built = time.perf_counter()
    m.solve(log_output=False)
    value = m.objective_value
    return built - t0, time.perf_counter() - t0, value


def facility_data(nf, nc, seed=7):
    rnd = random.Random(seed)
    fixed = [rnd.randint(50, 150) for _ in range(nf)]
    cost = [[rnd.randint(1, 40) for _ in range(nc)] for _ in range(nf)]
    return fixed, cost


def facility_zarn(nf, nc):
    from zarn import BINARY, Model

    fixed, cost = facility_data(nf, nc)
    t0 = time.perf_counter()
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
    built = time.perf_counter()
    m.optimize()
    value = m.ObjVal
    return built - t0, time.perf_counter() - t0, value


def facility_raw(nf, nc):
    from docplex.mp.model import Model

    fixed, cost = facility_data(nf, nc)
    t0 = time.perf_counter()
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
    built = time.perf_counter()
    m.solve(log_output=False)
    value = m.objective_value
    return built - t0, time.perf_counter() - t0, value


def sum_zarn(n):
    from zarn import Model

    m = Model("CPLEX")
    xs = list(m.addVars(n, name="x").values())
    t0 = time.perf_counter()
    m.Sum(xs)
    return time.perf_counter() - t0


def tupledict_sum_zarn(n):
    from zarn import Model

    m = Model("CPLEX")
    xs = m.addVars(n, name="x")
    t0 = time.perf_counter()
    xs.sum()
    return time.perf_counter() - t0


def sum_raw(n):
    from docplex.mp.model import Model

    m = Model("")
    xs = [m.continuous_var(lb=0.0, ub=m.infinity, name=f"x_{i}") for i in range(n)]
    t0 = time.perf_counter()
    m.sum(xs)
    return time.perf_counter() - t0


def compare(label, ours, raw, repeat):
    ours(), raw()  # warm-up: imports and first-use caches
    a, b = [], []
    for _ in range(repeat):
        gc.collect()
        a.append(ours())
        gc.collect()
        b.append(raw())
    assert abs(a[0][2] - b[0][2]) < 1e-6 * max(1.0, abs(b[0][2])), (a[0][2], b[0][2])
    build_a, build_b = statistics.median(r[0] for r in a), statistics.median(r[0] for r in b)
    total_a, total_b = statistics.median(r[1] for r in a), statistics.median(r[1] for r in b)
    print(f"{label:<28} build {build_a * 1e3:8.1f} ms vs {build_b * 1e3:8.1f} ms  ratio {build_a / build_b:5.3f}   "
          f"build+solve {total_a * 1e3:8.1f} vs {total_b * 1e3:8.1f} ms  ratio {total_a / total_b:5.3f}   "
          f"optimum {a[0][2]:g}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=21)
    args = ap.parse_args()
    print("zarn Model('CPLEX') against raw docplex, medians of", args.repeat, "runs")
    for n in (15, 20):
        compare(f"dense LP N={n}", lambda: dense_lp_zarn(n), lambda: dense_lp_raw(n), args.repeat)
    compare("facility 15 x 60", lambda: facility_zarn(15, 60), lambda: facility_raw(15, 60), args.repeat)
    for label, ours in (("Sum", sum_zarn), ("tupledict.sum", tupledict_sum_zarn)):
        print(f"{label} of n variables (zarn vs docplex's sum):")
        base = None
        for n in (10**4, 2 * 10**4, 4 * 10**4, 8 * 10**4):
            za = statistics.median(ours(n) for _ in range(args.repeat))
            ra = statistics.median(sum_raw(n) for _ in range(args.repeat))
            base = base or za / n
            print(f"  n={n:>6}  zarn {za * 1e3:7.2f} ms  docplex {ra * 1e3:7.2f} ms  ratio {za / ra:5.3f}  "
                  f"time per term relative to n=10^4: {za / n / base:4.2f}")


if __name__ == "__main__":
    main()
