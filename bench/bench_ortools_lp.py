"""Build time and peak memory of models made through zarn and through raw pywraplp.

Each measurement runs in a fresh interpreter, so that the peak resident set size belongs to that
one build; the figures are the median of several repetitions. The two sides build the same model
with the same names: the dense LP

    x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
    (i, j = 1..N; optimum N^2 (N+1))

and the n-queens MIP (one queen per row and column, at most one per diagonal). It also times the
sum of 10^4 .. 2*10^5 variables, which should grow linearly.

Usage: python bench/bench_ortools_lp.py [--repeat 3] [--quick]
"""
import argparse
import json
import statistics
import subprocess
import sys
import time

INF = 10**12


# ------------------------------------------------------------------------------------------------
# The models, one function per side. Each returns (build seconds, solver-ish object, check).


def lp_zarn(n, solver_id):
    from zarn import Model

    t0 = time.perf_counter()
    m = Model(solver_id)
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    idx = list(range(1, n + 1))
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[k] - y[k] >= k[0] for k in keys), "a")
    m.addConstrs((x[k] + y[k] >= 0 for k in keys), "b")
    m.setObjective(m.sum([2 * x[k] + y[k] for k in keys]))
    build = time.perf_counter() - t0
    return build, lambda: (m.optimize(), m.ObjVal)[1]


def lp_raw(n, solver_id):
    from ortools.linear_solver import pywraplp

    t0 = time.perf_counter()
    s = pywraplp.Solver.CreateSolver(solver_id)
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    x = {k: s.NumVar(0, INF, f"x_{k}") for k in keys}
    y = {k: s.NumVar(0, INF, f"y_{k}") for k in keys}
    for c, k in enumerate(keys):
        s.Add(x[k] - y[k] >= k[0], f"a_{c}")
    for c, k in enumerate(keys):
        s.Add(x[k] + y[k] >= 0, f"b_{c}")
    s.Minimize(s.Sum([2 * x[k] + y[k] for k in keys]))
    build = time.perf_counter() - t0
    return build, lambda: (s.Solve(), s.Objective().Value())[1]


def queens_rows(n, x, add, total):
    for i in range(n):
        add(total([x[i, j] for j in range(n)]) == 1)
        add(total([x[j, i] for j in range(n)]) == 1)
    for d in range(-(n - 2), n - 1):
        add(total([x[i, i - d] for i in range(n) if 0 <= i - d < n]) <= 1)
    for d in range(1, 2 * n - 2):
        add(total([x[i, d - i] for i in range(n) if 0 <= d - i < n]) <= 1)


def queens_zarn(n, solver_id):
    from zarn import BINARY, Model

    t0 = time.perf_counter()
    m = Model(solver_id)
    x = m.addVars(n, n, vtype=BINARY, name="x")
    count = iter(range(10**9))
    queens_rows(n, x, lambda r: m.addConstr(r, f"q_{next(count)}"), m.sum)
    m.setObjective(m.sum(list(x.values())))
    build = time.perf_counter() - t0
    return build, lambda: (m.optimize(), m.ObjVal)[1]


def queens_raw(n, solver_id):
    from ortools.linear_solver import pywraplp

    t0 = time.perf_counter()
    s = pywraplp.Solver.CreateSolver(solver_id)
    x = {(i, j): s.IntVar(0, 1, f"x_{(i, j)}") for i in range(n) for j in range(n)}
    count = iter(range(10**9))
    queens_rows(n, x, lambda r: s.Add(r, f"q_{next(count)}"), s.Sum)
    s.Minimize(s.Sum(list(x.values())))
    build = time.perf_counter() - t0
    return build, lambda: (s.Solve(), s.Objective().Value())[1]


CASES = {"lp_zarn": lp_zarn, "lp_raw": lp_raw, "queens_zarn": queens_zarn, "queens_raw": queens_raw}


def peak_rss_kib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child(case, n, solver_id, solve):
    # Import everything first so that the baseline holds the libraries, not the model.
    import zarn  # noqa: F401
    import zarn.commonsolver  # noqa: F401
    from ortools.linear_solver import pywraplp  # noqa: F401

    base = peak_rss_kib()
    build, solve_fn = CASES[case](n, solver_id)
    peak = peak_rss_kib() - base
    obj = solve_fn() if solve else None
    print(json.dumps({"build": build, "peak_kib": peak, "obj": obj}))


def measure(case, n, solver_id, repeat, solve=False):
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, __file__, "--child", case, str(n), solver_id, "1" if solve else "0"],
            capture_output=True, text=True, check=True,
        ).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return {
        "build": statistics.median(r["build"] for r in runs),
        "peak_kib": statistics.median(r["peak_kib"] for r in runs),
        "obj": runs[0]["obj"],
    }


def compare(kind, n, solver_id, repeat, expected=None):
    z = measure(f"{kind}_zarn", n, solver_id, repeat, solve=expected is not None)
    r = measure(f"{kind}_raw", n, solver_id, repeat, solve=expected is not None)
    ok = ""
    if expected is not None:
        ok = "ok" if abs(z["obj"] - expected) < 1e-6 * max(1, expected) and abs(r["obj"] - expected) < 1e-6 * max(1, expected) else "WRONG"
    print(
        f"{kind:6} N={n:<4} {solver_id:5} build zarn {z['build']:7.3f}s raw {r['build']:7.3f}s "
        f"ratio {z['build'] / r['build']:5.3f} | peak zarn {z['peak_kib'] / 1024:7.1f} MiB "
        f"raw {r['peak_kib'] / 1024:7.1f} MiB ratio {z['peak_kib'] / max(r['peak_kib'], 1):5.3f} {ok}",
        flush=True,
    )


def sum_scaling(sizes):
    from zarn import Model

    print("Sum of n variables (time per variable should stay flat):")
    for n in sizes:
        m = Model("GLOP")
        x = m.addVars(n, name="")
        xs = list(x.values())
        t0 = time.perf_counter()
        e = m.sum(xs)
        t1 = time.perf_counter()
        q = x.quicksum()
        t2 = time.perf_counter()
        assert len(e.GetCoeffs()) == n and len(q.GetCoeffs()) == n
        print(
            f"  n={n:>7}: Sum {(t1 - t0) * 1e3:7.2f} ms ({(t1 - t0) / n * 1e9:4.0f} ns/var)   "
            f"quicksum {(t2 - t1) * 1e3:7.2f} ms ({(t2 - t1) / n * 1e9:4.0f} ns/var)"
        )


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _, _, case, n, solver_id, solve = sys.argv
        child(case, int(n), solver_id, solve == "1")
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="small sizes only")
    args = ap.parse_args()
    lp_sizes = [20, 50] if args.quick else [50, 100, 200]
    for n in lp_sizes:
        compare("lp", n, "GLOP", args.repeat, expected=n * n * (n + 1) if n <= 100 else None)
    for sid in ("SCIP", "CBC"):
        for n in [8, 30] if args.quick else [8, 50, 100]:
            compare("queens", n, sid, args.repeat, expected=n if n <= 8 else None)
    sum_scaling([10**4, 10**5, 2 * 10**5])


if __name__ == "__main__":
    main()
