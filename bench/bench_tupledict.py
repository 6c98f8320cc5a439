"""Selections and memory of zarn's tupledict against gurobipy's tupledict and a plain dict.

    python bench/bench_tupledict.py

Selections: a 100 x 100 x 20 family, 200 selections (100 of select(i, "*", "*") and 100 of
select("*", j, "*")), timed after one warm-up selection of each shape (which builds the indexes).
Two fixed positions: 300 selections (100 each of select(i, j, "*"), select(i, "*", k) and
select("*", j, k)) on a 100 x 100 x 20 family and on a 400 x 400 x 20 family: the cost of a
selection follows the number of matches (20, 100 or 100; 20, 400 or 400), not the row lists of the
fixed positions.
Memory: tracemalloc of a tupledict of 10**6 keys, with its key index built, against a plain dict of
the same items (keys and values are created before measuring and shared).
"""

import gc
import time
import tracemalloc

from zarn.tupledict import tupledict

try:
    import gurobipy
except ImportError:  # pragma: no cover
    gurobipy = None


def family(a, b, c):
    return [((i, j, k), i * 10000 + j * 100 + k) for i in range(a) for j in range(b) for k in range(c)]


def scan(d, pattern):
    fixed = [(n, p) for n, p in enumerate(pattern) if p != "*"]
    if len(fixed) == 1:
        (n, p), = fixed
        return [v for key, v in d.items() if key[n] == p]
    return [v for key, v in d.items() if all(key[n] == p for n, p in fixed)]


def patterns():
    return [(i, "*", "*") for i in range(100)] + [("*", j, "*") for j in range(100)]


def timed(fn, pats):
    fn(*pats[0])
    fn(*pats[-1])
    t0 = time.perf_counter()
    total = 0
    for p in pats:
        total += len(fn(*p))
    return time.perf_counter() - t0, total


def compare(title, items, pats, with_scan=False):
    """Times zarn's and gurobipy's select (and a plain scan) over the patterns; returns the rows."""
    rows = []
    td = tupledict(items)
    rows.append(("zarn tupledict.select", *timed(td.select, pats)))
    if gurobipy is not None:
        gd = gurobipy.tupledict(items)
        rows.append(("gurobipy tupledict.select", *timed(gd.select, pats)))
    if with_scan:
        d = dict(items)
        rows.append(("plain dict scan", *timed(lambda *p: scan(d, p), pats)))
    print(title)
    for name, secs, total in rows:
        print(f"  {name:28s} {secs * 1000:9.2f} ms  ({secs / len(pats) * 1e6:8.1f} us/selection, {total} values)")
    return td, rows


def bench_select():
    items = family(100, 100, 20)
    _, rows = compare(f"200 selections on {len(items)} keys (100 x 100 x 20)", items, patterns(), with_scan=True)
    base = rows[0][1]
    for name, secs, _ in rows[1:]:
        print(f"  zarn is {secs / base:6.1f}x faster than {name}")


def two_fixed_patterns(a, b, c):
    return ([(i * a // 100, (i * 7) % b, "*") for i in range(100)]
            + [(i * a // 100, "*", i % c) for i in range(100)]
            + [("*", (i * 3) % b, i % c) for i in range(100)])


def bench_two_fixed():
    for a, b, c in ((100, 100, 20), (400, 400, 20)):
        items = family(a, b, c)
        pats = two_fixed_patterns(a, b, c)
        td, _ = compare(f"300 selections with two fixed positions on {len(items)} keys ({a} x {b} x {c})", items, pats)
        for kind, part in (("(i, j, *)", pats[:100]), ("(i, *, k)", pats[100:200]), ("(*, j, k)", pats[200:])):
            secs, total = timed(td.select, part)
            print(f"    zarn {kind}: {secs / len(part) * 1e6:8.1f} us/selection ({total // len(part)} values each)")


def measure(build):
    gc.collect()
    tracemalloc.start()
    obj = build()
    current, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return obj, current, peak


def bench_memory():
    items = family(100, 100, 100)
    d, dict_bytes, _ = measure(lambda: dict(items))
    del d

    def build():
        td = tupledict(items)
        td.select(1, "*", "*")  # builds the key index
        return td

    td, td_bytes, td_peak = measure(build)
    index_bytes = td_bytes - dict_bytes
    print(f"memory for {len(items)} keys (100 x 100 x 100)")
    print(f"  plain dict                   {dict_bytes / 2**20:9.1f} MiB")
    print(f"  tupledict with its key index {td_bytes / 2**20:9.1f} MiB (peak while building {td_peak / 2**20:.1f} MiB)")
    print(f"  key index overhead           {index_bytes / 2**20:9.1f} MiB = {index_bytes / dict_bytes:.2f} x the dict")

    scalars = [(i, i) for i in range(10**6)]
    d, dict_bytes, _ = measure(lambda: dict(scalars))
    del d

    def build_scalar():
        t = tupledict(scalars)
        t.select(5)
        return t

    t, t_bytes, _ = measure(build_scalar)
    print(f"memory for {len(scalars)} distinct scalar keys")
    print(f"  key index overhead           {(t_bytes - dict_bytes) / 2**20:9.1f} MiB = "
          f"{(t_bytes - dict_bytes) / dict_bytes:.2f} x the dict")


if __name__ == "__main__":
    bench_select()
    bench_two_fixed()
    bench_memory()
