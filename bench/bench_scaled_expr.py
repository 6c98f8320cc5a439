"""Building a scaled CP-SAT sum of n terms against building the integer expression directly.

    python bench/bench_scaled_expr.py [n ...]
"""
import sys
import time

from ortools.sat.python import cp_model
from ortools.util.python.sorted_interval_list import Domain

from zarn.variable import CpVar


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def run(n):
    model = cp_model.CpModel()
    scaled = [CpVar(model.model_proto, Domain(0, 100), False, f"s{i}", None, True, 10, True) for i in range(n)]
    plain = [model.new_int_var(0, 100, f"p{i}") for i in range(n)]
    reals = [0.25 + (i % 7) * 0.5 for i in range(n)]
    ints = [1 + (i % 7) * 2 for i in range(n)]

    def chain_loop():
        e = 0
        for c, x in zip(reals, scaled):
            e = e + c * x
        return e

    t_chain, chain = timed(chain_loop)
    t_cmp, _ = timed(lambda: chain <= 100)
    t_sum, _ = timed(lambda: sum(c * x for c, x in zip(reals, scaled)) <= 100)
    t_direct, _ = timed(lambda: sum(c * x for c, x in zip(ints, plain)) <= 100)
    t_ws, _ = timed(lambda: cp_model.LinearExpr.weighted_sum(plain, ints) <= 100)
    print(
        f"n={n:>7}  scaled: build {t_chain * 1e3:8.1f} ms + compare {t_cmp * 1e3:8.1f} ms"
        f" | sum() + compare {t_sum * 1e3:8.1f} ms"
        f" || cp_model direct: sum() {t_direct * 1e3:8.1f} ms, weighted_sum {t_ws * 1e3:8.1f} ms"
    )


if __name__ == "__main__":
    for n in [int(a) for a in sys.argv[1:]] or [10**4, 10**5]:
        run(n)
