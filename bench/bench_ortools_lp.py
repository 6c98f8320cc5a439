"""Build time of models made through zarn's Model(<OR-Tools id>) and through raw pywraplp, in one run.

Both sides build the same model with the same names:

- the dense LP  x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1)), on GLOP for N = 50, 100 and 200, and on CBC and HiGHS for N = 50;
- the n-queens MIP (one queen per row and column, at most one per diagonal; optimum N), on SCIP, CBC and
  HiGHS for N = 8, 50 and 100.

"build" stops once the objective is given, and is timed in CPU time of the thread (building starts no
process, and a busy machine shares its cores); the sides alternate which goes first, and the figures
are medians of the repetitions. --solve also solves one model of each side and compares the optima.

On a loaded machine times swing from run to run; --instructions counts the instructions of the builds
instead (valgrind's callgrind, only inside the builds, freeing each model included), which repeat
exactly; --keep DIR keeps the profiles for callgrind_annotate (function names of the extension need a
build configured with -DZARN_KEEP_SYMBOLS=ON). --memory measures the peak memory of one build in fresh
interpreters, and --sums times Model.sum and tupledict.quicksum of 10^4 .. 2*10^5 variables, which
should grow linearly.

Usage: python bench/bench_ortools_lp.py [--repeat 11] [--batch 1] [--cases A,B] [--solve]
                                        [--instructions [--builds 3] [--keep DIR]] [--memory] [--sums]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

INF = 10**12


# ------------------------------------------------------------------------------------------------
# The models, one function per side. Each returns the model, stated but not solved.


def lp_zarn(n, solver_id):
    from zarn import Model

    m = Model(solver_id)
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    idx = list(range(1, n + 1))
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[k] - y[k] >= k[0] for k in keys), "a")
    m.addConstrs((x[k] + y[k] >= 0 for k in keys), "b")
    m.setObjective(m.sum([2 * x[k] + y[k] for k in keys]))
    return m


def lp_raw(n, solver_id):
    from ortools.linear_solver import pywraplp

    s = pywraplp.Solver.CreateSolver(solver_id)
    keys = [(i, j) for i in range(1, n + 1) for j in range(1, n + 1)]
    x = {k: s.NumVar(0, INF, f"x_{k}") for k in keys}
    y = {k: s.NumVar(0, INF, f"y_{k}") for k in keys}
    for c, k in enumerate(keys):
        s.Add(x[k] - y[k] >= k[0], f"a_{c}")
    for c, k in enumerate(keys):
        s.Add(x[k] + y[k] >= 0, f"b_{c}")
    s.Minimize(s.Sum([2 * x[k] + y[k] for k in keys]))
    return s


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

    m = Model(solver_id)
    x = m.addVars(n, n, vtype=BINARY, name="x")
    count = iter(range(10**9))
    queens_rows(n, x, lambda r: m.addConstr(r, f"q_{next(count)}"), m.sum)
    m.setObjective(m.sum(list(x.values())))
    return m


def queens_raw(n, solver_id):
    from ortools.linear_solver import pywraplp

    s = pywraplp.Solver.CreateSolver(solver_id)
    x = {(i, j): s.IntVar(0, 1, f"x_{(i, j)}") for i in range(n) for j in range(n)}
    count = iter(range(10**9))
    queens_rows(n, x, lambda r: s.Add(r, f"q_{next(count)}"), s.Sum)
    s.Minimize(s.Sum(list(x.values())))
    return s


def solve_zarn(m):
    m.optimize()
    return m.ObjVal


def solve_raw(s):
    s.Solve()
    return s.Objective().Value()


# case: (zarn builder, raw builder, known optimum or None)
CASES = {}
for _sid, _sizes in (("GLOP", (50, 100, 200)), ("CBC", (50,)), ("HiGHS", (50,))):
    for _n in _sizes:
        CASES[f"dense LP N={_n} {_sid}"] = (lambda n=_n, s=_sid: lp_zarn(n, s), lambda n=_n, s=_sid: lp_raw(n, s),
                                            _n * _n * (_n + 1))
for _sid in ("SCIP", "CBC", "HiGHS"):
    for _n in (8, 50, 100):
        CASES[f"queens N={_n} {_sid}"] = (lambda n=_n, s=_sid: queens_zarn(n, s),
                                          lambda n=_n, s=_sid: queens_raw(n, s), _n if _n <= 8 else None)
BUILDS = {case: (z, r) for case, (z, r, _) in CASES.items()}


def load_engines():
    """Both sides run with the same modules loaded and warmed."""
    from ortools.linear_solver import pywraplp  # noqa: F401

    import zarn
    import zarn.commonsolver  # noqa: F401

    zarn.Model("GLOP")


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
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        load_engines()
        harness.run_builds(BUILDS[case][0 if side == "zarn" else 1], builds)
        return
    measured = harness.memory_child_args(sys.argv)
    if measured:
        case, side = measured
        harness.memory_child(BUILDS[case][0 if side == "zarn" else 1], load_engines)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=11)
    ap.add_argument("--batch", type=int, default=1, help="builds per timed repetition")
    ap.add_argument("--solve", action="store_true", help="also solve and compare the optima")
    ap.add_argument("--cases", help="a comma-separated selection of the cases (default: all)")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    ap.add_argument("--builds", type=int, default=3, help="counted builds per side with --instructions")
    ap.add_argument("--keep", help="with --instructions: keep the callgrind profiles in this directory")
    ap.add_argument("--memory", action="store_true", help="peak memory of one build, in fresh interpreters")
    ap.add_argument("--sums", action="store_true", help="time Model.sum of 10^4 .. 2*10^5 variables")
    args = ap.parse_args()
    cases = [c.strip() for c in args.cases.split(",")] if args.cases else list(CASES)
    if args.instructions:
        harness.report(os.path.abspath(__file__), cases, args.builds, args.keep)
    elif args.memory:
        harness.memory(os.path.abspath(__file__), cases, args.repeat)
    elif args.sums:
        sum_scaling([10**4, 10**5, 2 * 10**5])
    else:
        load_engines()
        print("zarn Model(<OR-Tools id>) against raw pywraplp, CPU-time medians of", args.repeat, "runs")
        for case in cases:
            ours, raw, expected = CASES[case]
            harness.compare_line(case, ours, raw, args.repeat, args.batch, args.solve and (solve_zarn, solve_raw),
                                 expected)


if __name__ == "__main__":
    main()
