"""Timing each side of a comparison in an interpreter of its own, the sides alternating.

Some sides change the engine for the whole process when they are imported (zarn's CP-SAT layer
replaces the engine's expression operators with versions that note each result's model), so a raw
side timed in the same process pays for code that is not its own. Here every side runs in a worker
process that imports only what that side needs; the parent asks the workers in turn for one timed
batch each (the order of the sides alternating from repetition to repetition) and takes medians.

A case is a pair (setup, body): `setup(side)` runs untimed and returns a state, `body(side, state)`
is what is timed. For a whole model build the setup returns None and the body builds the model
and drops it (freeing it is timed too).
"""
import gc
import json
import statistics
import subprocess
import sys
import time

WORKER_FLAG = "--side-worker"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed_batch(case, side, batch):
    """Thread CPU time per timed body over `batch` bodies, each on a fresh state."""
    setup, body = case
    states = [setup(side) for _ in range(batch)]
    gc.collect()
    t0 = time.thread_time()
    for s in states:
        body(side, s)
    elapsed = time.thread_time() - t0
    del states
    return elapsed / batch


def serve(cases, load, side, forbidden=()):
    """The worker's loop: `load(side)` first, then one line per request ("case batch"), answered
    with the time per body; `forbidden` modules must never be imported in this worker."""
    load(side)
    for line in sys.stdin:
        name, batch = line.rsplit(" ", 1)
        t = timed_batch(cases[name], side, int(batch))
        bad = [m for m in forbidden if m in sys.modules]
        if bad:
            raise SystemExit(f"side {side} imported {bad}")
        print(json.dumps(t), flush=True)


def worker_args(argv):
    """The side when this process is a worker, else None."""
    if len(argv) > 2 and argv[1] == WORKER_FLAG:
        return argv[2]
    return None


class Worker:
    def __init__(self, script, side):
        self.side = side
        self.proc = subprocess.Popen([sys.executable, script, WORKER_FLAG, side], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def time(self, case, batch):
        self.proc.stdin.write(f"{case} {batch}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"worker {self.side} stopped (case {case})")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def compare_once(script, case, sides, repeat, batch=1, warmup=2, lowest=None):
    """Median time per body of `case` on each side in one set of workers, asked in turn (the order of
    the sides alternating between repetitions). With a dict `lowest`, the lowest time of each side is
    kept in it too (the lowest over earlier calls, if it holds one already)."""
    workers = {side: Worker(script, side) for side in sides}
    try:
        for _ in range(warmup):
            for w in workers.values():
                w.time(case, batch)
        times = {side: [] for side in sides}
        order = list(sides)
        for i in range(repeat):
            for side in order if i % 2 == 0 else reversed(order):
                times[side].append(workers[side].time(case, batch))
        if lowest is not None:
            for side, ts in times.items():
                lowest[side] = min(ts + ([lowest[side]] if side in lowest else []))
        return {side: statistics.median(ts) for side, ts in times.items()}
    finally:
        for w in workers.values():
            w.close()


def compare(script, case, sides, repeat, batch=1, warmup=2, rounds=1, lowest=None):
    """Medians per side over `rounds` sets of fresh workers (`repeat` timings per side in each).

    One interpreter's layout of memory (address randomisation, the hash seed) moves a case's time by
    up to a third between processes on the same machine, so a figure from one pair of workers is not
    worth much: each round starts new workers. Returns the median of the rounds' medians per side,
    and the rounds' medians themselves (for ratios per round). With a dict `lowest`, the lowest time
    of each side over all rounds is kept in it: on a machine shared with other work, whose speed
    swings for seconds at a time, the lowest times of two sides are the ones most likely taken
    while it ran at the same speed."""
    per_round = [compare_once(script, case, sides, repeat, batch, warmup, lowest) for _ in range(max(rounds, 1))]
    med = {side: statistics.median(r[side] for r in per_round) for side in sides}
    return med, per_round


def round_ratios(per_round, side, base):
    """The ratio side/base in each round, sorted, and their median."""
    rs = sorted(r[side] / r[base] for r in per_round)
    return statistics.median(rs), rs
