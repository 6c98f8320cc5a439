"""Instructions spent building the models of bench_scip.py through zarn and through raw pyscipopt.

Each build runs once in a fresh interpreter under valgrind's callgrind, which counts only what
happens inside the build (the call is wrapped in functools.reduce, the function callgrind is told
to collect in); imports and test data are outside it. Instruction counts do not depend on the
machine's load, so the ratio is repeatable where wall-clock times are not.

Usage: python bench/scip_instructions.py [--sizes lp:50 lp:100 facility:50,200] [--keep DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def child(case, sizes):
    import functools

    sys.path.insert(0, HERE)
    import bench_scip
    import pyscipopt  # noqa: F401

    import zarn
    import zarn.scipsolver  # noqa: F401

    zarn.Model("SCIP_ORI")
    build = bench_scip.CASES[case]
    keep = []
    functools.reduce(lambda acc, _: keep.append(build(*sizes)), [None], None)


def count(case, sizes, keep_dir):
    out = os.path.join(keep_dir, f"callgrind.{case}.{'x'.join(map(str, sizes))}")
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=functools_reduce", f"--callgrind-out-file={out}",
                    sys.executable, __file__, "--child", case, ",".join(map(str, sizes))],
                   check=True, env=env, capture_output=True)
    with open(out) as f:
        for line in f:
            m = re.match(r"(?:summary|totals): (\d+)", line)
            if m:
                return int(m.group(1)), out
    raise RuntimeError("no totals in " + out)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], [int(s) for s in sys.argv[3].split(",")])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", nargs="*", default=["lp:50", "lp:100", "facility:50,200"])
    ap.add_argument("--keep", help="folder for the callgrind files (callgrind_annotate reads them)")
    args = ap.parse_args()
    keep_dir = args.keep or tempfile.mkdtemp(prefix="scip_instr_")
    os.makedirs(keep_dir, exist_ok=True)
    for item in args.sizes:
        kind, sizes = item.split(":")
        sizes = [int(s) for s in sizes.split(",")]
        z, zf = count(f"{kind}_zarn", sizes, keep_dir)
        r, rf = count(f"{kind}_raw", sizes, keep_dir)
        print(f"{kind:8} {str(sizes):10} instructions zarn {z / 1e6:9.1f} M raw {r / 1e6:9.1f} M ratio {z / r:6.4f}",
              flush=True)
    print("callgrind files in", keep_dir)


if __name__ == "__main__":
    main()
