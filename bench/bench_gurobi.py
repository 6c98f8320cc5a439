"""Build time of models made through zarn's Model("GUROBI") and through gurobipy itself.

Both sides build the same model with the same names, in one interpreter, alternating, and the
figure is the ratio of their fastest build times (zarn / gurobipy; the goal is at most 1.05), with
the median of the paired ratios beside it. A
build ends with the engine's update, so that both sides hand the engine the same work. The models
stay within the size-limited licence that comes with gurobipy (2000 variables and rows):

- the dense LP   x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1)), rows added one at a time;
- the same LP with its rows added by addConstrs over a generator expression;
- a facility-location MIP of 20 facilities and 80 customers (open[f] binary, assign[f,c] in [0,1],
  every customer served once, assign[f,c] <= open[f], capacities), built with addVars, addConstrs
  and the sums of gurobipy's tupledict.

Usage: python bench/bench_gurobi.py [--repeat 15] [--solve]
"""
import argparse
import random
import statistics
import time

import gurobipy as gp
from gurobipy import GRB

import zarn
from zarn import BINARY, Model


def quiet_raw(name):
    m = gp.Model(name)
    m.Params.OutputFlag = 0
    return m


# ------------------------------------------------------------------------------------------------
# Dense LP: the same statements on both sides, on a zarn Model or a gurobipy Model


def lp_rows(m, n):
    idx = range(1, n + 1)
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    for i in idx:
        for j in idx:
            m.addConstr(x[i, j] - y[i, j] >= i, name=f"a_{i}_{j}")
            m.addConstr(x[i, j] + y[i, j] >= 0, name=f"b_{i}_{j}")
    m.setObjective(2 * x.sum() + y.sum())


def lp_batch(m, n):
    idx = range(1, n + 1)
    x = m.addVars(idx, idx, name="x")
    y = m.addVars(idx, idx, name="y")
    m.addConstrs((x[i, j] - y[i, j] >= i for i in idx for j in idx), "a")
    m.addConstrs((x[i, j] + y[i, j] >= 0 for i in idx for j in idx), "b")
    m.setObjective(2 * x.sum() + y.sum())


def through_zarn(body):
    def build(n):
        m = Model("GUROBI", "lp")
        body(m, n)
        m.numConstraints()  # the engine's update
        return m
    return build


def through_gurobipy(body):
    def build(n):
        m = quiet_raw("lp")
        body(m, n)
        m.update()
        return m
    return build


# ------------------------------------------------------------------------------------------------
# Facility location


def facility_data(nf=20, nc=80, seed=7):
    rnd = random.Random(seed)
    fixed = {f: rnd.randint(200, 400) for f in range(nf)}
    cap = {f: rnd.randint(150, 300) for f in range(nf)}
    demand = {c: rnd.randint(10, 40) for c in range(nc)}
    cost = {(f, c): rnd.randint(1, 60) for f in range(nf) for c in range(nc)}
    return range(nf), range(nc), fixed, cap, demand, cost


def facility(m, data, add_vars, add_constrs, set_objective, binary):
    F, Cs, fixed, cap, demand, cost = data
    open_ = add_vars(F, vtype=binary, name="open")
    assign = add_vars(F, Cs, ub=1, name="assign")
    add_constrs((assign.sum("*", c) == 1 for c in Cs), "serve")
    add_constrs((assign[f, c] <= open_[f] for f in F for c in Cs), "link")
    add_constrs((assign.prod(demand, f, "*") <= cap[f] * open_[f] for f in F), "cap")
    set_objective(open_.prod(fixed) + assign.prod(cost))
    return open_, assign


def facility_zarn(data):
    m = Model("GUROBI", "fl")
    facility(m, data, m.addVars, m.addConstrs, m.setObjective, BINARY)
    m.numConstraints()
    return m


def facility_raw(data):
    m = quiet_raw("fl")
    facility(m, data, m.addVars, lambda rows, name: m.addConstrs(rows, name=name), m.setObjective, GRB.BINARY)
    m.update()
    return m


# ------------------------------------------------------------------------------------------------


def timed(build, arg):
    t0 = time.perf_counter()
    m = build(arg)
    return time.perf_counter() - t0, m


def compare(label, zarn_build, raw_build, arg, repeat, solve):
    # warm both paths first (imports, the engine's environment, caches)
    for build in (zarn_build, raw_build):
        timed(build, arg)
    tz, tr = [], []
    for k in range(repeat):
        # alternate which side goes first, so that neither always follows the other's garbage
        order = ((zarn_build, tz), (raw_build, tr)) if k % 2 == 0 else ((raw_build, tr), (zarn_build, tz))
        for build, times in order:
            t, model = timed(build, arg)
            times.append(t)
            if build is zarn_build:
                mz = model
            else:
                mr = model
    # The machine may be busy: the fastest build of each side is the least disturbed figure, the
    # median of the paired ratios the typical one.
    best = min(tz) / min(tr)
    paired = statistics.median(z / r for z, r in zip(tz, tr))
    line = (f"{label:<34} zarn {min(tz) * 1e3:7.2f} ms   gurobipy {min(tr) * 1e3:7.2f} ms   "
            f"ratio {best:5.3f} (median of pairs {paired:5.3f})")
    if solve:
        mz.optimize()
        mr.optimize()
        line += f"   objective {mz.ObjVal:.6g} / {mr.ObjVal:.6g}"
    print(line)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=31)
    ap.add_argument("--solve", action="store_true", help="solve the last pair and print both optima")
    args = ap.parse_args()
    print(f"zarn {zarn.__version__}, gurobipy {'.'.join(map(str, gp.gurobi.version()))}; "
          f"{args.repeat} builds each, fastest of each side")
    data = facility_data()
    for n in (20, 30):
        compare(f"dense LP N={n} (rows one by one)", through_zarn(lp_rows), through_gurobipy(lp_rows), n,
                args.repeat, args.solve)
        compare(f"dense LP N={n} (addConstrs)", through_zarn(lp_batch), through_gurobipy(lp_batch), n,
                args.repeat, args.solve)
    compare("facility location 20 x 80", facility_zarn, facility_raw, data, args.repeat, args.solve)


if __name__ == "__main__":
    main()
