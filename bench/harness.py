"""What the benchmarks that set zarn against an engine's own API share: timed builds, and instruction
counts of model builds under valgrind's callgrind.

For instruction counts a benchmark script re-runs itself as a child under callgrind; the child builds a model once to warm
up (imports, first-use caches), then `builds` times inside itertools.starmap, the one function
callgrind is told to collect in, each build's model dropped (and so freed) inside the counted call. The garbage collector runs as
it does in any program, so a side whose models need the cyclic collector pays for it. Instruction
counts do not depend on the machine's load: with the hash seed fixed they repeat, where wall-clock
times on a busy machine swing by tens of percent.
"""
import collections
import gc
import itertools
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

CHILD_FLAG = "--counted-child"


def timed_build(fn, batch):
    """CPU time of this thread per call of `fn` over `batch` calls: building starts no process, and a busy
    machine shares its cores."""
    gc.collect()
    t0 = time.thread_time()
    for _ in range(batch):
        fn()
    return (time.thread_time() - t0) / batch


def load_average():
    """The machine's load over the last minute (from /proc/loadavg), to print beside a time."""
    with open("/proc/loadavg") as fh:
        return fh.read().split()[0]


def alternate(ours, raw, repeat, batch=1):
    """Medians of the CPU time per build of `ours` and `raw` (no argument each) over `repeat` rounds, after
    one warm-up build of each (first-use caches); the sides alternate which goes first, so that neither
    always follows the other's garbage."""
    ours(), raw()
    return alternating_medians(lambda fn: timed_build(fn, batch), ours, raw, repeat)


def alternating_medians(time_side, ours, raw, repeat):
    """Medians of `time_side(ours)` and `time_side(raw)` over `repeat` rounds, the sides alternating which
    goes first, so that neither always follows the other's garbage."""
    times = ([], [])
    for i in range(repeat):
        sides = [(ours, times[0]), (raw, times[1])]
        for side, out in sides if i % 2 == 0 else reversed(sides):
            out.append(time_side(side))
    return statistics.median(times[0]), statistics.median(times[1])


def timed_calls(make, calls):
    """CPU time of this thread per call over `calls` calls of a fresh callable: `make()` (untimed) returns
    the callable and a function that releases what it built."""
    fn, release = make()
    gc.collect()
    t0 = time.thread_time()
    for _ in range(calls):
        fn()
    elapsed = time.thread_time() - t0
    release()
    return elapsed / calls


def alternate_calls(make_ours, make_raw, repeat, calls):
    """Medians of the CPU time per call of each side over `repeat` rounds, each round on a fresh callable
    per side (see `timed_calls`), after one warm-up round of each; the sides alternate which goes first."""
    timed_calls(make_ours, 1), timed_calls(make_raw, 1)
    return alternating_medians(lambda make: timed_calls(make, calls), make_ours, make_raw, repeat)


def optimum_check(zo, ro, expected=None):
    """The text comparing the optima of both sides (and a known optimum, if any)."""
    same = abs(zo - ro) <= 1e-6 * max(1.0, abs(ro))
    right = expected is None or abs(zo - expected) <= 1e-6 * max(1.0, abs(expected))
    return f"optimum {zo:g} / {ro:g} " + ("ok" if same and right else "DIFFERENT")


def compare_line(label, ours, raw, repeat, batch=1, solve=None, expected=None, width=24):
    """Times both sides (see `alternate`) and prints one line with the medians, their ratio and the load;
    `solve` (a model -> optimum function per side, as a pair) also solves one model of each side."""
    z, r = alternate(ours, raw, repeat, batch)
    line = f"{label:<{width}} build zarn {z * 1e3:8.2f} ms raw {r * 1e3:8.2f} ms  zarn/raw {z / r:5.3f}"
    if solve:
        line += "   " + optimum_check(solve[0](ours()), solve[1](raw()), expected)
    print(line + "   load " + load_average(), flush=True)
    return z / r


MEMORY_FLAG = "--memory-child"


def memory_child_args(argv):
    """(case, side) when this process measures the peak memory of one build, else None."""
    if len(argv) > 1 and argv[1] == MEMORY_FLAG:
        return argv[2], argv[3]
    return None


def peak_rss_kib():
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def memory_child(build, load_engines):
    """In the child: prints how far one build (the model kept) raised the peak resident set size."""
    load_engines()
    base = peak_rss_kib()
    keep = build()  # noqa: F841
    print(json.dumps(peak_rss_kib() - base))


def memory(script, cases, repeat, width=24):
    """Peak memory of one build of each case and side, in fresh interpreters running `script`, the sides
    alternating; prints the medians and their ratio."""
    # Linux keeps a process's peak RSS across exec, so this interpreter must stay small for its children.
    for case in cases:
        peaks = {"zarn": [], "raw": []}
        for i in range(repeat):
            for side in ("zarn", "raw") if i % 2 == 0 else ("raw", "zarn"):
                out = subprocess.run([sys.executable, script, MEMORY_FLAG, case, side],
                                     capture_output=True, text=True, check=True).stdout
                peaks[side].append(json.loads(out.strip().splitlines()[-1]))
        z, r = statistics.median(peaks["zarn"]), statistics.median(peaks["raw"])
        print(f"{case:<{width}} peak zarn {z / 1024:7.1f} MiB raw {r / 1024:7.1f} MiB  zarn/raw {z / max(r, 1):5.3f}",
              flush=True)


def available():
    return shutil.which("valgrind") is not None


def run_builds(build, builds):
    """In the child: the counted builds (`build` takes no argument). Each build's model is dropped inside
    the counted call, so that freeing it counts too."""

    def build_and_drop():
        build()

    build_and_drop()
    gc.collect()
    collections.deque(itertools.starmap(build_and_drop, [()] * builds), maxlen=0)


def run_calls(make, calls):
    """In the child: `calls` counted calls of a fresh callable (`make()` returns it and a release
    function, both outside the counted part), after one warm-up call on a model of its own."""
    fn, release = make()
    fn()
    release()
    fn, release = make()
    gc.collect()
    collections.deque(itertools.starmap(fn, [()] * calls), maxlen=0)
    release()


def count(script, case, side, builds, out="/dev/null", cache=False):
    """Instructions per build of `case` on `side`, counted in a fresh interpreter running `script`; the
    profile goes to the file `out` (callgrind_annotate reads it per function).

    With `cache`, callgrind also simulates the caches, and the result is a pair: instructions and
    estimated cycles per build (each first-level miss counted as 10 instructions, each last-level miss
    as 100, as valgrind's own estimate does). Like the instructions, the estimate repeats exactly; it
    shows what a larger memory footprint costs, which the instructions alone do not."""
    cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=starmap_next", f"--callgrind-out-file={out}"]
    if cache:
        cmd.append("--cache-sim=yes")
    cmd += [sys.executable, script, CHILD_FLAG, case, side, str(builds)]
    env = dict(os.environ, PYTHONHASHSEED="0")
    err = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True).stderr
    figures = [int(x) for x in re.search(r"Collected :((?: \d+)+)", err).group(1).split()]
    if not cache:
        return figures[0] / builds
    # Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw
    ir, l1, ll = figures[0], sum(figures[3:6]), sum(figures[6:9])
    return ir / builds, (ir + 10 * l1 + 100 * ll) / builds


def child_args(argv):
    """(case, side, builds) when this process is a counted child, else None."""
    if len(argv) > 1 and argv[1] == CHILD_FLAG:
        return argv[2], argv[3], int(argv[4])
    return None


def profile_file(keep, case, side):
    """Where a kept profile of `case` on `side` goes (in the directory `keep`), or /dev/null."""
    if not keep:
        return "/dev/null"
    os.makedirs(keep, exist_ok=True)
    return os.path.join(keep, "callgrind." + re.sub(r"[^A-Za-z0-9]+", "_", case) + "." + side)


def report(script, cases, builds, keep=None):
    """Counts every case on both sides and prints instructions per build and the ratio; with `keep`, the
    profiles stay in that directory (one file per case and side)."""
    if not available():
        print("instruction counts need valgrind")
        return
    for case in cases:
        z = count(script, case, "zarn", builds, profile_file(keep, case, "zarn"))
        r = count(script, case, "raw", builds, profile_file(keep, case, "raw"))
        print(f"{case:<24} instructions per build  zarn {z / 1e6:8.3f} M  raw {r / 1e6:8.3f} M  zarn/raw {z / r:6.4f}",
              flush=True)
