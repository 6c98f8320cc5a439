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
import os
import re
import shutil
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


def count(script, case, side, builds, out="/dev/null"):
    """Instructions per build of `case` on `side`, counted in a fresh interpreter running `script`; the
    profile goes to the file `out` (callgrind_annotate reads it per function)."""
    cmd = ["valgrind", "--tool=callgrind", "--toggle-collect=starmap_next", f"--callgrind-out-file={out}",
           sys.executable, script, CHILD_FLAG, case, side, str(builds)]
    env = dict(os.environ, PYTHONHASHSEED="0")
    err = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True).stderr
    return int(re.search(r"Collected : (\d+)", err).group(1)) / builds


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
