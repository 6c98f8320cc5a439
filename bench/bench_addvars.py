"""Key expansion and naming of addVars for 10**6 keys: zarn's shared addVars body against the same
work written in plain Python (itertools.product, f-string names, a dict).

    python bench/bench_addvars.py [n]      # n x n x n keys, default 100

Both sides call the same trivial addVar, so the difference is the expansion, naming and storage.
Memory is the tracemalloc peak of building the family.
"""

import gc
import itertools
import sys
import time
import tracemalloc

from zarn.constants import Vtype
from zarn.interface_ import IModel


class Light(IModel):
    """Just enough model for addVars: addVar returns its name."""

    def addVar(self, lb, ub, vtype, name):
        return name


for _name in sorted(IModel.__abstractmethods__ - {"addVar"}):
    setattr(Light, _name, getattr(IModel, _name).__func__ if hasattr(getattr(IModel, _name), "__func__") else None)
Light.__abstractmethods__ = frozenset()


def plain(model, n):
    keys = itertools.product(range(n), range(n), range(n))
    return {k: model.addVar(0, 10, Vtype.CONTINUOUS, f"x_{k}") for k in keys}


def with_zarn(model, n):
    return model.addVars(n, n, n, lb=0, ub=10, vtype=Vtype.CONTINUOUS, name="x")


def measure(fn, model, n):
    gc.collect()
    t = time.perf_counter()
    result = fn(model, n)
    elapsed = time.perf_counter() - t
    del result
    gc.collect()
    tracemalloc.start()
    result = fn(model, n)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return elapsed, peak, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    model = Light("bench", "bench")
    t_plain, m_plain, d = measure(plain, model, n)
    t_zarn, m_zarn, td = measure(with_zarn, model, n)
    assert len(td) == len(d) == n**3 and td[1, 2, 3] == d[1, 2, 3] == "x_(1, 2, 3)"
    print(f"{n ** 3} keys")
    print(f"plain Python : {t_plain:7.3f} s  peak {m_plain / 2**20:7.1f} MiB")
    print(f"zarn addVars : {t_zarn:7.3f} s  peak {m_zarn / 2**20:7.1f} MiB")
    print(f"ratio zarn/plain: time {t_zarn / t_plain:.2f}, memory {m_zarn / m_plain:.2f}")


if __name__ == "__main__":
    main()
