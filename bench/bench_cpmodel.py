"""Build speed of the CP model facade on CP-SAT: the same models built through `CpModel`, through the
backend `CpModelSolver` directly, and through raw `cp_model`, as ratios.

Cases (every side gives the same names):
- n-queens, N = 500 .. 32000: one integer variable per row, all-different over the columns and over
  both diagonals;
- a 20 x 10 job shop (seeded random routes and durations): start and end variables and an interval
  per task, precedences along each job, no-overlap per machine, the makespan as the maximum of the
  job ends, minimised;
- 3000 calls of one operation on a model whose variables exist already (only the calls are timed):
  an indicator (a 0-1 variable enforcing x + y <= 5), an allowed-assignments table over three
  variables (four tuples), a variable from a domain of values (the domain object made in each call
  on both sides), a bool-or of three literals, a row x + y <= 5 (addConstr), both also without a
  name (the engine's constraints are then left unnamed), an integer variable (addVar), and an interval
  from a start variable, a fixed size and an end variable (newIntervalVar), once with each interval
  dropped at once and once with the intervals kept in a list, as a model keeps them to use them
  ("kept"). The facade keeps every interval it makes in any case (its ownership check knows its
  intervals by identity), so a raw side that drops them also frees the engine's wrapper in each
  call, and the allocator then serves the engine's next allocations from what was just freed.

Sides: `facade` (CpModel("CP")), `backend` (CpModelSolver), `raw` (cp_model in an interpreter that
never imports zarn) and `raw+zarn` (the same raw code in an interpreter that imported zarn's CP-SAT
layer: importing it replaces the engine's expression operators process-wide with versions that note
each result's model, and this side shows what that costs raw code). Each side runs in a worker
interpreter of its own (bench/sides.py); the workers are asked in turn, the order alternating, and
the figures are medians of the thread CPU time.

--instructions counts the instructions of the timed part under valgrind's callgrind (each side in
a fresh interpreter, only the timed part counted, hash seed fixed): figures that repeat exactly on
a loaded machine. A model build is counted with the freeing of the model.

It also times `addVars` on a scaled model (real bounds and a scale factor) for 10^4 .. 10^6 keys,
each size in a fresh interpreter, once with the cyclic garbage collector on and once off (--addvars).

Usage: python bench/bench_cpmodel.py [--repeat 11] [--rounds 5] [--cases a,b] [--sides facade,raw,raw+zarn]
                                     [--instructions [--builds 3] [--keep DIR] [--cache]] [--addvars]
"""
import argparse
import collections
import gc
import itertools
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import sides as side_workers  # noqa: E402

SIDES = ("facade", "backend", "raw", "raw+zarn")
RAW = ("raw", "raw+zarn")


def load(side):
    """What a side imports before its first build: a raw worker never imports zarn."""
    from ortools.sat.python import cp_model  # noqa: F401

    if side in RAW and side != "raw+zarn":
        return
    import zarn
    from zarn.cpsolver import CpModelSolver

    if side == "facade":
        zarn.CpModel()
    else:
        CpModelSolver()


def facade():
    from zarn import CpModel

    return CpModel()


def backend():
    from zarn.cpsolver import CpModelSolver

    return CpModelSolver(name="", enable_scale=False, global_scale_factor=None)


def raw_model():
    from ortools.sat.python import cp_model

    return cp_model.CpModel()


# ------------------------------------------------------------------------------------------------
# n-queens


def queens(side, n):
    if side == "facade":
        m = facade()
        q = m.addVars(n, lb=0, ub=n - 1, name="q")
        cols = [q[i] for i in range(n)]
    elif side == "backend":
        from zarn.constants import Vtype

        m = backend()
        q = m.addVars(n, lb=0, ub=n - 1, vtype=Vtype.INTEGER, name="q")
        cols = [q[i] for i in range(n)]
    else:
        m = raw_model()
        cols = [m.new_int_var(0, n - 1, f"q_{i}") for i in range(n)]
        m.add_all_different(cols).with_name("cols")
        m.add_all_different([cols[i] + i for i in range(n)]).with_name("diag1")
        m.add_all_different([cols[i] - i for i in range(n)]).with_name("diag2")
        return m
    m.addCpGenConstrAllDifferent(cols, "cols")
    m.addCpGenConstrAllDifferent([cols[i] + i for i in range(n)], "diag1")
    m.addCpGenConstrAllDifferent([cols[i] - i for i in range(n)], "diag2")
    return m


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


JOBSHOP = jobshop_data()


def jobshop(side):
    data, horizon = JOBSHOP
    per_machine, last_ends = {}, []
    if side in RAW:
        m = raw_model()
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
        return m
    if side == "facade":
        # written as a user would: the model's own methods, called directly (as on the raw side)
        m = facade()
        for j, job in enumerate(data):
            prev_end = None
            for k, (mc, dur) in enumerate(job):
                s = m.addVar(0, horizon, name=f"s_{j}_{k}")
                e = m.addVar(0, horizon, name=f"e_{j}_{k}")
                iv = m.newIntervalVar(s, dur, e, name=f"i_{j}_{k}")
                per_machine.setdefault(mc, []).append(iv)
                if prev_end is not None:
                    m.addConstr(prev_end <= s, name=f"p_{j}_{k}")
                prev_end = e
            last_ends.append(prev_end)
        return jobshop_finish(m, per_machine, last_ends, m.addVar(0, horizon, name="makespan"))
    from zarn.constants import Vtype

    m = backend()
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
    return jobshop_finish(m, per_machine, last_ends,
                          m.addVar(lb=0, ub=horizon, vtype=integer, name="makespan", scale_factor=None))


def jobshop_finish(m, per_machine, last_ends, makespan):
    """The machines' no-overlap constraints and the makespan, on the facade or the backend."""
    for mc, ivs in per_machine.items():
        m.addCpNoOverlap(ivs, f"m_{mc}")
    m.addCpGenConstrMax(makespan, last_ends, "mk")
    m.setObjective(makespan)
    return m


# ------------------------------------------------------------------------------------------------
# 3000 calls of one operation. The setup makes the model and its variables (untimed); the body
# makes the calls.

CALLS = 3000


def op_setup(side):
    if side in RAW:
        m = raw_model()
        x = [m.new_int_var(0, 10, f"x{i}") for i in range(CALLS + 2)]
        b = [m.new_bool_var(f"b{i}") for i in range(CALLS + 2)]
        return m, x, b
    from zarn.constants import Vtype

    m = facade() if side == "facade" else backend()
    if side == "facade":
        x = [m.addVar(0, 10, name=f"x{i}") for i in range(CALLS + 2)]
        b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(CALLS + 2)]
    else:
        x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}", None) for i in range(CALLS + 2)]
        b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}", None) for i in range(CALLS + 2)]
    return m, x, b


def indicator(side, state):
    m, x, b = state
    if side in RAW:
        for i in range(CALLS):
            m.add(x[i] + x[i + 1] <= 5).only_enforce_if(b[i]).with_name(f"ind{i}")
    else:
        for i in range(CALLS):
            m.addIndicator(b[i], 1, x[i] + x[i + 1] <= 5, f"ind{i}")


TUPLES = [(0, 1, 2), (1, 2, 3), (2, 3, 4), (3, 4, 5)]


def table(side, state):
    m, x, _ = state
    if side in RAW:
        for i in range(CALLS):
            m.add_allowed_assignments([x[i], x[i + 1], x[i + 2]], TUPLES).with_name(f"t{i}")
    else:
        for i in range(CALLS):
            m.addCpAllowedAssignments([x[i], x[i + 1], x[i + 2]], TUPLES, f"t{i}")


VALUES = [1, 3, 5, 7, 11]


def domain_var(side, state):
    m = state[0]
    if side in RAW:
        from ortools.util.python.sorted_interval_list import Domain

        for i in range(CALLS):
            m.new_int_var_from_domain(Domain.from_values(VALUES), f"d{i}")
    else:
        from zarn.constants import CpDomain

        for i in range(CALLS):
            m.addVarFromDomain(CpDomain(VALUES, True), f"d{i}")


def bool_or(side, state):
    m, _, b = state
    if side in RAW:
        for i in range(CALLS):
            m.add_bool_or([b[i], b[i + 1], b[i + 2]]).with_name(f"o{i}")
    else:
        for i in range(CALLS):
            m.addCpBoolTrueOr([b[i], b[i + 1], b[i + 2]], f"o{i}")


def bool_or_unnamed(side, state):
    m, _, b = state
    if side in RAW:
        for i in range(CALLS):
            m.add_bool_or([b[i], b[i + 1], b[i + 2]])
    else:
        for i in range(CALLS):
            m.addCpBoolTrueOr([b[i], b[i + 1], b[i + 2]])


def row_unnamed(side, state):
    m, x, _ = state
    if side in RAW:
        for i in range(CALLS):
            m.add(x[i] + x[i + 1] <= 5)
    else:
        for i in range(CALLS):
            m.addConstr(x[i] + x[i + 1] <= 5)


def new_vars(side, state):
    m = state[0]
    if side in RAW:
        for i in range(CALLS):
            m.new_int_var(0, 10, f"v{i}")
    elif side == "facade":
        for i in range(CALLS):
            m.addVar(0, 10, name=f"v{i}")
    else:
        from zarn.constants import Vtype

        for i in range(CALLS):
            m.addVar(0, 10, Vtype.INTEGER, f"v{i}", None)


def row(side, state):
    m, x, _ = state
    if side in RAW:
        for i in range(CALLS):
            m.add(x[i] + x[i + 1] <= 5).with_name(f"c{i}")
    else:
        for i in range(CALLS):
            m.addConstr(x[i] + x[i + 1] <= 5, f"c{i}")


def interval(side, state):
    m, x, _ = state
    if side in RAW:
        for i in range(CALLS):
            m.new_interval_var(x[i], 3, x[i + 1], f"iv{i}")
    else:
        for i in range(CALLS):
            m.newIntervalVar(x[i], 3, x[i + 1], name=f"iv{i}")


def interval_kept(side, state):
    m, x, _ = state
    made = []
    if side in RAW:
        for i in range(CALLS):
            made.append(m.new_interval_var(x[i], 3, x[i + 1], f"iv{i}"))
    else:
        for i in range(CALLS):
            made.append(m.newIntervalVar(x[i], 3, x[i + 1], name=f"iv{i}"))


def build_case(fn):
    """A whole model build: nothing to set up; the model is dropped (and so freed) in the body."""

    def body(side, _):
        fn(side)

    return (lambda side: None, body)


CASES = {f"n-queens N={n}": build_case(lambda side, n=n: queens(side, n)) for n in (500, 2000, 8000, 32000)}
CASES["job shop 20 x 10"] = build_case(jobshop)
for _label, _body in (("addIndicator", indicator), ("table", table), ("addVarFromDomain", domain_var),
                      ("bool-or", bool_or), ("bool-or unnamed", bool_or_unnamed), ("addConstr", row),
                      ("addConstr unnamed", row_unnamed), ("addVar", new_vars), ("newIntervalVar", interval)):
    CASES[f"{_label} x{CALLS}"] = (op_setup, _body)
CASES[f"newIntervalVar x{CALLS} kept"] = (op_setup, interval_kept)


# ------------------------------------------------------------------------------------------------
# Instruction counts: the timed part only, each side in a fresh interpreter under callgrind.


def counted_child(case, side, builds):
    load(side)
    setup, body = CASES[case]
    body(side, setup(side))  # warm-up: first-use caches
    states = [(side, setup(side)) for _ in range(builds)]
    gc.collect()
    collections.deque(itertools.starmap(body, states), maxlen=0)
    if side == "raw" and "zarn" in sys.modules:
        raise SystemExit("the raw side imported zarn")


def instructions(cases, sides, builds, keep, cache=False):
    if not harness.available():
        print("instruction counts need valgrind")
        return
    script = os.path.abspath(__file__)
    what = "instructions and estimated cycles (cache simulation)" if cache else "instructions"
    print(f"{what} per timed part (callgrind, {builds} counted), load {side_workers.loadavg()}")
    for case in cases:
        counts = {s: harness.count(script, case, s, builds, harness.profile_file(keep, case, s), cache) for s in sides}
        if not cache:
            print(f"  {case:<24} " + "  ".join(f"{s} {c / 1e6:8.3f} M" for s, c in counts.items()) + "  " +
                  ratios(counts), flush=True)
            continue
        ir = {s: c[0] for s, c in counts.items()}
        cycles = {s: c[1] for s, c in counts.items()}
        print(f"  {case:<24} instructions " + "  ".join(f"{s} {c / 1e6:8.3f} M" for s, c in ir.items()) + "  " +
              ratios(ir) + " | cycles " + "  ".join(f"{s} {c / 1e6:8.3f} M" for s, c in cycles.items()) + "  " +
              ratios(cycles), flush=True)


def ratios(figures):
    out = []
    for s in ("facade", "backend"):
        if s in figures and "raw" in figures:
            out.append(f"{s}/raw {figures[s] / figures['raw']:6.3f}")
    if "raw+zarn" in figures and "raw" in figures:
        out.append(f"raw+zarn/raw {figures['raw+zarn'] / figures['raw']:6.3f}")
    return "  ".join(out)


def timings(cases, sides, repeat, rounds):
    script = os.path.abspath(__file__)
    print(f"thread CPU time, medians of {repeat} per round, {rounds} rounds (each a fresh interpreter per side), "
          "sides alternating; ratio = median of the rounds' ratios [lowest, highest]; "
          "lowest = ratio of each side's lowest time over all rounds")
    for case in cases:
        lowest = {}
        med, per_round = side_workers.compare(script, case, sides, repeat, 1, rounds=rounds, lowest=lowest)
        spread = []
        for s in ("facade", "backend", "raw+zarn"):
            if s in sides and "raw" in sides:
                r, rs = side_workers.round_ratios(per_round, s, "raw")
                spread.append(f"{s}/raw {r:6.3f} [{rs[0]:.3f}, {rs[-1]:.3f}] lowest {lowest[s] / lowest['raw']:.3f}")
        print(f"  {case:<24} " + "  ".join(f"{s} {t * 1e3:8.2f} ms" for s, t in med.items()) + "  " +
              "  ".join(spread) + f"   load {side_workers.loadavg()}", flush=True)


# ------------------------------------------------------------------------------------------------
# addVars on a scaled model (one size per interpreter)


def addvars_scaled(n, collect):
    from zarn import CpModel

    if not collect:
        gc.disable()

    m = CpModel("CP", "", True)
    t0 = time.perf_counter()
    td = m.addVars(n, lb=0.07, ub=1.15, name="x", scale_factor=100)
    elapsed = time.perf_counter() - t0
    assert len(td) == n and td[n - 1].LB == 7 and td[n - 1].UB == 115
    return elapsed


def addvars_report(sizes):
    print("addVars on a scaled model (lb 0.07, ub 1.15, factor 100), the interpreter's cyclic GC on / off:")
    for size in sizes:
        row = []
        for flags in ([], ["--no-gc"]):
            out = subprocess.run([sys.executable, __file__, "--addvars-child", str(size)] + flags, capture_output=True,
                                 text=True, check=True)
            t = json.loads(out.stdout)
            row.append(f"{t:.3f} s, {t / size * 1e6:.2f} us per key")
        print(f"  {size:>8} keys: " + "  /  ".join(row))


def main():
    worker = side_workers.worker_args(sys.argv)
    if worker:
        side_workers.serve(CASES, load, worker, forbidden=("zarn",) if worker == "raw" else ())
        return
    child = harness.child_args(sys.argv)
    if child:
        counted_child(*child)
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=11)
    ap.add_argument("--rounds", type=int, default=5, help="sets of fresh worker interpreters per case")
    ap.add_argument("--cases", help="a comma-separated selection of the cases (default: all)")
    ap.add_argument("--sides", default="facade,raw,raw+zarn", help=f"a comma-separated selection of {SIDES}")
    ap.add_argument("--instructions", action="store_true", help="instruction counts (callgrind)")
    ap.add_argument("--builds", type=int, default=3, help="counted repetitions per side with --instructions")
    ap.add_argument("--keep", help="with --instructions: keep the profiles in this directory")
    ap.add_argument("--cache", action="store_true",
                    help="with --instructions: simulate the caches too and estimate cycles")
    ap.add_argument("--addvars", action="store_true", help="addVars on a scaled model, 10^4 .. 10^6 keys")
    ap.add_argument("--addvars-child", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--no-gc", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.addvars_child:
        print(json.dumps(addvars_scaled(args.addvars_child, not args.no_gc)))
        return
    if args.addvars:
        addvars_report([10**4, 10**5, 10**6])
        return
    cases = [c.strip() for c in args.cases.split(",")] if args.cases else list(CASES)
    for c in cases:
        if c not in CASES:
            raise SystemExit(f"unknown case {c!r}; cases: {', '.join(CASES)}")
    sides = [s.strip() for s in args.sides.split(",")]
    for s in sides:
        if s not in SIDES:
            raise SystemExit(f"unknown side {s!r}; sides: {', '.join(SIDES)}")
    if args.instructions:
        instructions(cases, sides, args.builds, args.keep, args.cache)
    else:
        timings(cases, sides, args.repeat, args.rounds)


if __name__ == "__main__":
    main()
