"""Overhead of the CP model facade: the same models built through `CpModel`, through the CP-SAT
backend `CpModelSolver` directly, and through raw `cp_model`, in one run, as ratios.

Models (build time only; every side gives the same names):
- n-queens, N = 500: one integer variable per row, all-different over the columns and over both
  diagonals;
- a 20 x 10 job shop (seeded random routes and durations): start and end variables and an
  interval per task, precedences along each job, no-overlap per machine, the makespan as the
  maximum of the job ends, minimised.

The sides are timed alternately, repeat after repeat, and the median of each is taken; a few
warm-up builds come first. It also times `addVars` on a scaled model (real bounds and a scale
factor) for 10^4 .. 10^6 keys, each size in a fresh interpreter, as time per key, once with the
interpreter's cyclic garbage collector on and once with it off (a million live variables make its
full collections a visible share of the time).

Usage: python bench/bench_cpmodel.py [--repeat 15] [--quick]
"""
import argparse
import json
import random
import statistics
import subprocess
import sys
import time

# ------------------------------------------------------------------------------------------------
# n-queens


def queens_facade(n):
    from zarn import CpModel

    t0 = time.perf_counter()
    m = CpModel()
    q = m.addVars(n, lb=0, ub=n - 1, name="q")
    cols = [q[i] for i in range(n)]
    m.addCpGenConstrAllDifferent(cols, "cols")
    m.addCpGenConstrAllDifferent([cols[i] + i for i in range(n)], "diag1")
    m.addCpGenConstrAllDifferent([cols[i] - i for i in range(n)], "diag2")
    return time.perf_counter() - t0


def queens_backend(n):
    from zarn.constants import Vtype
    from zarn.cpsolver import CpModelSolver

    t0 = time.perf_counter()
    m = CpModelSolver(name="", enable_scale=False, global_scale_factor=None)
    q = m.addVars(n, lb=0, ub=n - 1, vtype=Vtype.INTEGER, name="q")
    cols = [q[i] for i in range(n)]
    m.addCpGenConstrAllDifferent(cols, "cols")
    m.addCpGenConstrAllDifferent([cols[i] + i for i in range(n)], "diag1")
    m.addCpGenConstrAllDifferent([cols[i] - i for i in range(n)], "diag2")
    return time.perf_counter() - t0


def queens_raw(n):
    from ortools.sat.python import cp_model

    t0 = time.perf_counter()
    m = cp_model.CpModel()
    cols = [m.new_int_var(0, n - 1, f"q_{i}") for i in range(n)]
    m.add_all_different(cols).with_name("cols")
    m.add_all_different([cols[i] + i for i in range(n)]).with_name("diag1")
    m.add_all_different([cols[i] - i for i in range(n)]).with_name("diag2")
    return time.perf_counter() - t0


# ------------------------------------------------------------------------------------------------
# job shop


def jobshop_data(jobs=20, machines=10, seed=2024):
    rng = random.Random(seed)
    data = []
    for _ in range(jobs):
        route = list(range(machines))
        rng.shuffle(route)
        data.append([(mc, rng.randint(1, 20)) for mc in route])
    horizon = sum(d for job in data for _, d in job)
    return data, horizon


def jobshop_facade(data, horizon):
    from zarn import CpModel

    t0 = time.perf_counter()
    m = CpModel()
    per_machine, last_ends = {}, []
    for j, job in enumerate(data):
        prev_end = None
        for k, (mc, dur) in enumerate(job):
            s = m.addVar(0, horizon, name=f"s_{j}_{k}")
            e = m.addVar(0, horizon, name=f"e_{j}_{k}")
            iv = m.newIntervalVar(s, dur, e, name=f"i_{j}_{k}")
            per_machine.setdefault(mc, []).append(iv)
            if prev_end is not None:
                m.addConstr(prev_end <= s, f"p_{j}_{k}")
            prev_end = e
        last_ends.append(prev_end)
    for mc, ivs in per_machine.items():
        m.addCpNoOverlap(ivs, f"m_{mc}")
    makespan = m.addVar(0, horizon, name="makespan")
    m.addCpGenConstrMax(makespan, last_ends, "mk")
    m.setObjective(makespan)
    return time.perf_counter() - t0


def jobshop_backend(data, horizon):
    from zarn.constants import Vtype
    from zarn.cpsolver import CpModelSolver

    t0 = time.perf_counter()
    m = CpModelSolver(name="", enable_scale=False, global_scale_factor=None)
    per_machine, last_ends = {}, []
    integer = Vtype.INTEGER
    for j, job in enumerate(data):
        prev_end = None
        for k, (mc, dur) in enumerate(job):
            s = m.addVar(lb=0, ub=horizon, vtype=integer, name=f"s_{j}_{k}", scale_factor=None)
            e = m.addVar(lb=0, ub=horizon, vtype=integer, name=f"e_{j}_{k}", scale_factor=None)
            iv = m.newIntervalVar(s, dur, e, is_present=None, name=f"i_{j}_{k}")
            per_machine.setdefault(mc, []).append(iv)
            if prev_end is not None:
                m.addConstr(prev_end <= s, name=f"p_{j}_{k}")
            prev_end = e
        last_ends.append(prev_end)
    for mc, ivs in per_machine.items():
        m.addCpNoOverlap(ivs, f"m_{mc}")
    makespan = m.addVar(lb=0, ub=horizon, vtype=integer, name="makespan", scale_factor=None)
    m.addCpGenConstrMax(makespan, last_ends, "mk")
    m.setObjective(makespan)
    return time.perf_counter() - t0


def jobshop_raw(data, horizon):
    from ortools.sat.python import cp_model

    t0 = time.perf_counter()
    m = cp_model.CpModel()
    per_machine, last_ends = {}, []
    for j, job in enumerate(data):
        prev_end = None
        for k, (mc, dur) in enumerate(job):
            s = m.new_int_var(0, horizon, f"s_{j}_{k}")
            e = m.new_int_var(0, horizon, f"e_{j}_{k}")
            iv = m.new_interval_var(s, dur, e, f"i_{j}_{k}")
            per_machine.setdefault(mc, []).append(iv)
            if prev_end is not None:
                m.add(prev_end <= s).with_name(f"p_{j}_{k}")
            prev_end = e
        last_ends.append(prev_end)
    for mc, ivs in per_machine.items():
        m.add_no_overlap(ivs).with_name(f"m_{mc}")
    makespan = m.new_int_var(0, horizon, "makespan")
    m.add_max_equality(makespan, last_ends).with_name("mk")
    m.minimize(makespan)
    return time.perf_counter() - t0


# ------------------------------------------------------------------------------------------------
# addVars on a scaled model (one size per interpreter)


def addvars_scaled(n, collect):
    import gc

    from zarn import CpModel

    if not collect:
        gc.disable()

    m = CpModel("CP", "", True)
    t0 = time.perf_counter()
    td = m.addVars(n, lb=0.07, ub=1.15, name="x", scale_factor=100)
    elapsed = time.perf_counter() - t0
    assert len(td) == n and td[n - 1].LB == 7 and td[n - 1].UB == 115
    return elapsed


def compare(label, sides, repeat, warmup=3):
    import gc

    times = {name: [] for name in sides}
    for _ in range(warmup):
        for fn in sides.values():
            fn()
    for _ in range(repeat):
        for name, fn in sides.items():
            gc.collect()
            times[name].append(fn())
    med = {name: statistics.median(ts) for name, ts in times.items()}
    print(f"{label}: " + ", ".join(f"{name} {med[name] * 1e3:.2f} ms" for name in sides))
    print(f"  facade / backend = {med['facade'] / med['backend']:.3f}   facade / raw = {med['facade'] / med['raw']:.3f}"
          f"   backend / raw = {med['backend'] / med['raw']:.3f}")
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--addvars", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--no-gc", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.addvars:
        print(json.dumps(addvars_scaled(args.addvars, not args.no_gc)))
        return

    repeat = 3 if args.quick else args.repeat
    n = 100 if args.quick else 500
    compare(f"n-queens N={n}", {"facade": lambda: queens_facade(n), "backend": lambda: queens_backend(n),
                                "raw": lambda: queens_raw(n)}, repeat)
    data, horizon = jobshop_data()
    compare("job shop 20 x 10", {"facade": lambda: jobshop_facade(data, horizon),
                                 "backend": lambda: jobshop_backend(data, horizon),
                                 "raw": lambda: jobshop_raw(data, horizon)}, repeat)

    sizes = [10**4, 10**5] if args.quick else [10**4, 10**5, 10**6]
    print("addVars on a scaled model (lb 0.07, ub 1.15, factor 100), the interpreter's cyclic GC on / off:")
    for size in sizes:
        row = []
        for flags in ([], ["--no-gc"]):
            out = subprocess.run([sys.executable, __file__, "--addvars", str(size)] + flags, capture_output=True,
                                 text=True, check=True)
            t = json.loads(out.stdout)
            row.append(f"{t:.3f} s, {t / size * 1e6:.2f} us per key")
        print(f"  {size:>8} keys: " + "  /  ".join(row))


if __name__ == "__main__":
    main()
