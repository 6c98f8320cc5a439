"""Build and solve time of CP models made through CpModel("CPLEX_CP") and through raw docplex.cp, in one run.

Both sides build the same model with the same names, within the Community Edition's limits:

- n-queens, N = 30, 100 and 500 (the solve: N = 30): N integer variables and three all-different constraints (on q[i], q[i] + i, q[i] - i);
- the 6 x 6 job shop ft06: 36 interval variables, 30 precedences, 6 no-overlap constraints, makespan
  minimised (optimum 55).

The two sides alternate; the figures are medians of the repetitions, each repetition building the model
`--batch` times, timed in CPU time of the thread. "build" stops once the model is stated (zarn keeps its native CP constraints until the
solve; raw docplex adds them to its model); "solve" is `optimize` against docplex's `solve`, the CP Optimizer
run included, in wall-clock time, each on a freshly built model.

On a loaded machine times swing from run to run; --instructions counts the instructions of the
builds instead (valgrind's callgrind, only inside the builds), which repeat exactly.

Usage: python bench/bench_cplexcp.py [--repeat 31] [--batch 20] [--instructions [--builds 10]]
The CP Optimizer executable is taken from CPLEX_STUDIO_CPOPTIMIZER_DIR, else from next to the interpreter.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

EXECUTABLE = os.environ.get("CPLEX_STUDIO_CPOPTIMIZER_DIR") or os.path.join(os.path.dirname(sys.executable),
                                                                          "cpoptimizer")

FT06 = [
    [(2, 1), (0, 3), (1, 6), (3, 7), (5, 3), (4, 6)],
    [(1, 8), (2, 5), (4, 10), (5, 10), (0, 10), (3, 4)],
    [(2, 5), (3, 4), (5, 8), (0, 9), (1, 1), (4, 7)],
    [(1, 5), (0, 5), (2, 5), (3, 3), (4, 8), (5, 9)],
    [(2, 9), (1, 3), (4, 5), (5, 4), (0, 3), (3, 1)],
    [(1, 3), (3, 3), (5, 9), (0, 10), (4, 4), (2, 1)],
]


# ---------------------------------------------------------------------------------------------
# n-queens


def queens_zarn(n):
    from zarn import CpModel

    m = CpModel("CPLEX_CP", "queens")
    m.Params.CpoptimizerPath = EXECUTABLE
    q = [m.addVar(0, n - 1, name=f"q{i}") for i in range(n)]
    m.addCpGenConstrAllDifferent(q)
    m.addCpGenConstrAllDifferent([q[i] + i for i in range(n)])
    m.addCpGenConstrAllDifferent([q[i] - i for i in range(n)])
    return m, q


def queens_raw(n):
    from docplex.cp.model import CpoModel
    from docplex.cp.expression import integer_var
    from docplex.cp.modeler import all_diff

    m = CpoModel("queens")
    q = [integer_var(0, n - 1, f"q{i}") for i in range(n)]
    m.add(all_diff(q))
    m.add(all_diff([q[i] + i for i in range(n)]))
    m.add(all_diff([q[i] - i for i in range(n)]))
    return m, q


def solve_queens_zarn(n):
    m, q = queens_zarn(n)
    t0 = time.perf_counter()
    m.optimize()
    cols = [v.X for v in q]
    return time.perf_counter() - t0, cols


def solve_queens_raw(n):
    m, q = queens_raw(n)
    t0 = time.perf_counter()
    r = m.solve(execfile=EXECUTABLE, trace_log=False)
    cols = [r[v] for v in q]
    return time.perf_counter() - t0, cols


def check_queens(cols):
    n = len(cols)
    assert sorted(cols) == list(range(n))
    assert len({c + i for i, c in enumerate(cols)}) == n and len({c - i for i, c in enumerate(cols)}) == n


# ---------------------------------------------------------------------------------------------
# job shop


def jobshop_zarn():
    from docplex.cp.modeler import end_before_start, end_of, max as cpo_max

    from zarn import CpModel

    m = CpModel("CPLEX_CP", "ft06")
    m.Params.CpoptimizerPath = EXECUTABLE
    tasks = [[m.newIntervalVar(None, d, None, name=f"t{j}_{k}") for k, (_, d) in enumerate(job)]
             for j, job in enumerate(FT06)]
    for j, job in enumerate(tasks):
        for k in range(1, len(job)):
            m.addConstr(end_before_start(job[k - 1], job[k]))
    for machine in range(6):
        m.addCpNoOverlap([tasks[j][k] for j, job in enumerate(FT06) for k, (mc, _) in enumerate(job) if mc == machine])
    m.setObjective(cpo_max([end_of(job[-1]) for job in tasks]))
    return m


def jobshop_raw():
    from docplex.cp.model import CpoModel
    from docplex.cp.expression import interval_var
    from docplex.cp.modeler import end_before_start, end_of, max as cpo_max, minimize, no_overlap

    m = CpoModel("ft06")
    tasks = [[interval_var(start=None, end=None, size=d, name=f"t{j}_{k}") for k, (_, d) in enumerate(job)]
             for j, job in enumerate(FT06)]
    for j, job in enumerate(tasks):
        for k in range(1, len(job)):
            m.add(end_before_start(job[k - 1], job[k]))
    for machine in range(6):
        m.add(no_overlap([tasks[j][k] for j, job in enumerate(FT06) for k, (mc, _) in enumerate(job) if mc == machine]))
    m.add(minimize(cpo_max([end_of(job[-1]) for job in tasks])))
    return m


def solve_jobshop_zarn():
    m = jobshop_zarn()
    t0 = time.perf_counter()
    m.optimize()
    return time.perf_counter() - t0, m.ObjVal


def solve_jobshop_raw():
    m = jobshop_raw()
    t0 = time.perf_counter()
    r = m.solve(execfile=EXECUTABLE, trace_log=False)
    return time.perf_counter() - t0, r.get_objective_values()[0]


# ---------------------------------------------------------------------------------------------


def compare(label, zarn_fn, raw_fn, repeat, batch):
    zs, rs = [], []
    for i in range(repeat):
        # alternate which side goes first
        if i % 2:
            rs.append(harness.timed_build(raw_fn, batch))
            zs.append(harness.timed_build(zarn_fn, batch))
        else:
            zs.append(harness.timed_build(zarn_fn, batch))
            rs.append(harness.timed_build(raw_fn, batch))
    z, r = statistics.median(zs), statistics.median(rs)
    print(f"{label:<28} zarn {z * 1e3:8.3f} ms   raw {r * 1e3:8.3f} ms   zarn/raw {z / r:5.3f}")


def compare_solve(label, zarn_fn, raw_fn, check, repeat):
    zs, rs = [], []
    for i in range(repeat):
        # alternate which side goes first
        if i % 2:
            tr, vr = raw_fn()
            tz, vz = zarn_fn()
        else:
            tz, vz = zarn_fn()
            tr, vr = raw_fn()
        check(vz, vr)
        zs.append(tz)
        rs.append(tr)
    z, r = statistics.median(zs), statistics.median(rs)
    print(f"{label:<28} zarn {z * 1e3:8.3f} ms   raw {r * 1e3:8.3f} ms   zarn/raw {z / r:5.3f}")


# case: (zarn builder, raw builder)
CASES = {
    "n-queens N=30": (lambda: queens_zarn(30), lambda: queens_raw(30)),
    "n-queens N=100": (lambda: queens_zarn(100), lambda: queens_raw(100)),
    "n-queens N=500": (lambda: queens_zarn(500), lambda: queens_raw(500)),
    "job shop ft06 (6 x 6)": (jobshop_zarn, jobshop_raw),
}


def main():
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        import docplex.cp.model  # noqa: F401  both sides run with the same modules loaded

        import zarn.cplexcpsolver  # noqa: F401

        harness.run_builds(CASES[case][0 if side == "zarn" else 1], builds)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=31)
    ap.add_argument("--batch", type=int, default=20)
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    ap.add_argument("--builds", type=int, default=10, help="counted builds per side with --instructions")
    args = ap.parse_args()
    if args.instructions:
        harness.report(os.path.abspath(__file__), CASES, args.builds)
        return
    if not os.access(EXECUTABLE, os.X_OK):
        sys.exit(f"no CP Optimizer executable at {EXECUTABLE}")
    n = 30
    # warm both sides (imports, docplex's caches)
    queens_zarn(n), queens_raw(n), jobshop_zarn(), jobshop_raw()

    print("build (model stated, not solved)")
    for label, (ours, raw) in CASES.items():
        compare(label, ours, raw, args.repeat, args.batch)

    print("solve (optimize vs docplex solve, CP Optimizer run included)")

    def same_queens(a, b):
        check_queens(a)
        check_queens(b)

    def same_span(a, b):
        assert a == b == 55, (a, b)

    solve_repeat = max(5, args.repeat // 3)
    compare_solve(f"n-queens N={n}", lambda: solve_queens_zarn(n), lambda: solve_queens_raw(n), same_queens,
                  solve_repeat)
    compare_solve("job shop ft06 (6 x 6)", solve_jobshop_zarn, solve_jobshop_raw, same_span, solve_repeat)


if __name__ == "__main__":
    main()
