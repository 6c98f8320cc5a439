"""CP-SAT backend against raw cp_model: build time, peak memory, scaled expressions, callbacks.

Memory is measured in fresh interpreters: the growth of the resident set size during a first build
and the peak of the Python allocations (tracemalloc) during a second one, medians over repetitions.
The build time is the median thread CPU time of builds made in two worker interpreters, one per side,
asked in turn (bench/sides.py): the raw side never imports zarn, whose CP-SAT layer replaces the
engine's expression operators process-wide when it is imported.
Both sides build the same model with the same names:

- n-queens: N integer variables, all-different over the queens and over both diagonals;
- job shop 20 x 10: fixed-size interval variables, precedence rows inside each job, no-overlap per
  machine, the makespan as the maximum of the job ends, minimised.

Then the time per term of a scaled model with up to 10^5 real-coefficient terms (should stay flat),
and the cost per solution of a zarn solution callback over the engine's own callback, enumerating
all 724 solutions of 10-queens.

On a loaded machine the times swing from run to run; --instructions counts the instructions of
the builds instead (valgrind's callgrind, only inside the builds), which repeat exactly.

Usage: python bench/bench_cpsat.py [--repeat 5] [--quick] [--instructions]
"""
import argparse
import itertools
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sides as side_workers  # noqa: E402


# ------------------------------------------------------------------------------------------------
# The models. Each builder takes the side ("zarn" or "raw") and returns the model object.


def queens(side, n):
    if side == "zarn":
        from zarn import Vtype
        from zarn.cpsolver import CpModelSolver

        m = CpModelSolver()
        q = [m.addVar(0, n - 1, Vtype.INTEGER, f"x{i}") for i in range(n)]
        m.addCpGenConstrAllDifferent(q, "cols")
        m.addCpGenConstrAllDifferent([q[i] + i for i in range(n)], "d1")
        m.addCpGenConstrAllDifferent([q[i] - i for i in range(n)], "d2")
        return m, q
    from ortools.sat.python import cp_model

    m = cp_model.CpModel()
    q = [m.new_int_var(0, n - 1, f"x{i}") for i in range(n)]
    m.add_all_different(q).with_name("cols")
    m.add_all_different([q[i] + i for i in range(n)]).with_name("d1")
    m.add_all_different([q[i] - i for i in range(n)]).with_name("d2")
    return m, q


def jobshop_data(jobs=20, machines=10, seed=7):
    rng = random.Random(seed)
    return [[(mach, rng.randint(1, 20)) for mach in rng.sample(range(machines), machines)] for _ in range(jobs)]


def jobshop(side, data):
    horizon = sum(d for job in data for _, d in job)
    per_machine = {}
    if side == "zarn":
        from zarn import Vtype
        from zarn.cpsolver import CpModelSolver

        m = CpModelSolver()
        ends = []
        for j, job in enumerate(data):
            prev = None
            for k, (mach, d) in enumerate(job):
                s = m.addVar(0, horizon, Vtype.INTEGER, f"s{j}_{k}")
                iv = m.newIntervalVar(s, d, name=f"i{j}_{k}")
                per_machine.setdefault(mach, []).append(iv)
                if prev is not None:
                    m.addConstr(s >= prev, f"p{j}_{k}")
                prev = s + d
            ends.append(prev)
        for mach, ivs in sorted(per_machine.items()):
            m.addCpNoOverlap(ivs, f"m{mach}")
        span = m.addVar(0, horizon, Vtype.INTEGER, "makespan")
        m.addCpGenConstrMax(span, ends, "span")
        m.setObjective(span)
        return m
    from ortools.sat.python import cp_model

    m = cp_model.CpModel()
    ends = []
    for j, job in enumerate(data):
        prev = None
        for k, (mach, d) in enumerate(job):
            s = m.new_int_var(0, horizon, f"s{j}_{k}")
            iv = m.new_fixed_size_interval_var(s, d, f"i{j}_{k}")
            per_machine.setdefault(mach, []).append(iv)
            if prev is not None:
                m.add(s >= prev).with_name(f"p{j}_{k}")
            prev = s + d
        ends.append(prev)
    for mach, ivs in sorted(per_machine.items()):
        m.add_no_overlap(ivs).with_name(f"m{mach}")
    span = m.new_int_var(0, horizon, "makespan")
    m.add_max_equality(span, ends).with_name("span")
    m.minimize(span)
    return m


CASES = {
    "queens100": lambda side: queens(side, 100),
    "queens500": lambda side: queens(side, 500),
    "jobshop": lambda side: jobshop(side, jobshop_data()),
}


def load(side):
    """The libraries of a side (in the baseline, not in the model's figures): the raw side never imports
    zarn."""
    from ortools.sat.python import cp_model  # noqa: F401

    if side == "zarn":
        import zarn.cpsolver  # noqa: F401


WORKER_CASES = {case: (lambda side: None, lambda side, _, case=case: CASES[case](side)) for case in CASES}


def child(case, side, builds):
    import resource
    import tracemalloc

    load(side)

    build = CASES[case]
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    keep = build(side)
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    del keep
    tracemalloc.start()
    keep = build(side)
    _, py_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    del keep
    best = float("inf")
    for _ in range(builds):
        t0 = time.perf_counter()
        keep = build(side)
        best = min(best, time.perf_counter() - t0)
        del keep
    print(json.dumps({"build": best, "rss_kib": rss, "py_peak": py_peak}))


def measure(case, side, repeat, builds):
    runs = []
    for _ in range(repeat):
        out = subprocess.run(
            [sys.executable, __file__, "--child", case, side, str(builds)], capture_output=True, text=True, check=True
        ).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    return {k: statistics.median(r[k] for r in runs) for k in ("build", "rss_kib", "py_peak")}


def compare(case, repeat, builds):
    z = measure(case, "zarn", repeat, 1)
    r = measure(case, "raw", repeat, 1)
    med, _ = side_workers.compare(os.path.abspath(__file__), case, ("zarn", "raw"), builds * repeat)
    z["build"], r["build"] = med["zarn"], med["raw"]
    print(
        f"{case:10} build zarn {z['build'] * 1e3:8.2f} ms raw {r['build'] * 1e3:8.2f} ms ratio "
        f"{z['build'] / r['build']:5.3f} | RSS growth zarn {z['rss_kib']:6.0f} KiB raw {r['rss_kib']:6.0f} KiB "
        f"ratio {z['rss_kib'] / max(r['rss_kib'], 1):5.2f} | Python heap peak zarn {z['py_peak'] / 1024:7.1f} KiB "
        f"raw {r['py_peak'] / 1024:7.1f} KiB ratio {z['py_peak'] / max(r['py_peak'], 1):5.2f} | load {side_workers.loadavg()}",
        flush=True,
    )


# ------------------------------------------------------------------------------------------------


def scaled_terms(sizes):
    from zarn import ObjType, Vtype
    from zarn.cpsolver import CpModelSolver

    print("Scaled model, n real-coefficient terms (time per term should stay flat):")
    for n in sizes:
        m = CpModelSolver(enable_scale=True)
        xs = [m.addVar(0, 100, Vtype.INTEGER, f"x{i}") for i in range(n)]
        t0 = time.perf_counter()
        e = sum((0.1 + (i % 7) * 0.25) * x for i, x in enumerate(xs))
        m.addConstr(e <= 1000.5, "c")
        m.setObjective(sum((1.5 + (i % 3)) * x for i, x in enumerate(xs)))
        t1 = time.perf_counter()
        print(f"  n={n:>7}: {(t1 - t0) * 1e3:8.1f} ms ({(t1 - t0) / n * 1e9:6.0f} ns/term)", flush=True)
        if n <= 10**4:
            m.Params.TimeLimit = 10
            assert m.optimize(ObjType.MAXIMIZE).name in ("OPTIMAL", "FEASIBLE")


def counting_callback(base, variables):
    """A callback reading every variable's value at each solution, on the given base class."""

    class Count(base):
        def __init__(self):
            super().__init__()
            self.n = 0

        def on_solution_callback(self):
            self.n += 1
            for v in variables:
                self.value(v)

    return Count()


def callback_cost(repeat):
    from ortools.sat.python import cp_model

    from zarn.callback import ICpSolutionCallback

    def zarn_run():
        m, q = queens("zarn", 10)
        cb = counting_callback(ICpSolutionCallback, q)
        m._CpModelSolver__solver.parameters.enumerate_all_solutions = True
        m._CpModelSolver__solver.parameters.num_workers = 1
        m.setCpSolutionCallback(cb)
        t0 = time.perf_counter()
        m.optimize()
        return time.perf_counter() - t0, cb.n

    def raw_run():
        m, q = queens("raw", 10)
        cb = counting_callback(cp_model.CpSolverSolutionCallback, q)
        s = cp_model.CpSolver()
        s.parameters.enumerate_all_solutions = True
        s.parameters.num_workers = 1
        t0 = time.perf_counter()
        s.solve(m, cb)
        return time.perf_counter() - t0, cb.n

    zs, rs = [], []
    for _ in range(repeat):
        t, n = zarn_run()
        zs.append(t)
        t2, n2 = raw_run()
        rs.append(t2)
        assert n == n2 == 724, (n, n2)
    z, r = statistics.median(zs), statistics.median(rs)
    print(
        f"Callback, all 724 solutions of 10-queens (10 values read each): zarn {z * 1e3:.1f} ms, raw {r * 1e3:.1f} ms; "
        f"{(z - r) / 724 * 1e6:+.2f} us per solution over the raw engine callback (ratio {z / r:.3f})"
    )


def counted_child(case, side, builds):
    """Builds under callgrind: only what runs inside itertools.starmap is counted."""
    import gc

    load(side)
    data = jobshop_data()  # made once, outside the counted builds
    build = {"jobshop": lambda: jobshop(side, data)}.get(case, lambda: CASES[case](side))
    build()
    gc.collect()
    gc.disable()
    list(itertools.starmap(build, [()] * builds))


def instructions(builds=5):
    if not shutil.which("valgrind"):
        print("--instructions needs valgrind")
        return
    for case in CASES:
        counts = {}
        for side in ("zarn", "raw"):
            cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=starmap_next", "--callgrind-out-file=/dev/null",
                   sys.executable, __file__, "--counted-child", case, side, str(builds)]
            env = dict(os.environ, PYTHONHASHSEED="0")
            err = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True).stderr
            counts[side] = int(re.search(r"Collected : (\d+)", err).group(1)) / builds
        print(f"{case:10} instructions per build zarn {counts['zarn'] / 1e6:8.3f} M raw {counts['raw'] / 1e6:8.3f} M "
              f"ratio {counts['zarn'] / counts['raw']:5.3f}", flush=True)


def main():
    worker = side_workers.worker_args(sys.argv)
    if worker:
        side_workers.serve(WORKER_CASES, load, worker, forbidden=("zarn",) if worker == "raw" else ())
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        _, _, case, side, builds = sys.argv
        child(case, side, int(builds))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--counted-child":
        _, _, case, side, builds = sys.argv
        counted_child(case, side, int(builds))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="fewer repetitions and sizes")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    args = ap.parse_args()
    if args.instructions:
        instructions()
        return
    repeat = 2 if args.quick else args.repeat
    builds = 5 if args.quick else 20
    for case in CASES:
        compare(case, repeat, builds)
    scaled_terms([10**4, 3 * 10**4] if args.quick else [10**4, 3 * 10**4, 10**5])
    callback_cost(repeat)


if __name__ == "__main__":
    main()
