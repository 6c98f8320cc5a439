"""Build time of models made through zarn's Model("GUROBI") and through gurobipy itself.

Both sides build the same model with the same names, in one interpreter. Builds are timed in CPU
time of the thread (building starts no process, and a busy machine shares its cores), freeing each
model included, the sides alternating which goes first; the figures are the medians of each side and
their ratio (zarn / gurobipy). A build ends with the engine's update, so
that both sides hand the engine the same work. The models stay within the size-limited licence that
comes with gurobipy (2000 variables and rows):

- the dense LP   x[i,j] - y[i,j] >= i,  x[i,j] + y[i,j] >= 0,  minimise the sum of 2 x[i,j] + y[i,j]
  (i, j = 1..N; optimum N^2 (N+1)), rows added one at a time;
- the same LP with its rows added by addConstrs over a generator expression;
- a facility-location MIP of 20 facilities and 80 customers (open[f] binary, assign[f,c] in [0,1],
  every customer served once, assign[f,c] <= open[f], capacities), built with addVars, addConstrs
  and the sums of gurobipy's tupledict.

On a loaded machine times swing from run to run; --instructions counts the instructions of the builds
instead (valgrind's callgrind, only inside the builds, freeing each model included), which repeat
exactly; --keep DIR keeps the profiles for callgrind_annotate.

Usage: python bench/bench_gurobi.py [--repeat 31] [--cases A,B] [--solve] [--instructions [--builds 5] [--keep DIR]]
"""
import argparse
import os
import random
import sys

import gurobipy as gp
from gurobipy import GRB

import zarn
from zarn import BINARY, Model

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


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


def solve(m):
    m.optimize()
    return m.ObjVal


DATA = facility_data()
# case: (zarn builder, raw builder, argument)
CASES = {}
for _n in (20, 30):
    CASES[f"dense LP N={_n} (rows one by one)"] = (through_zarn(lp_rows), through_gurobipy(lp_rows), _n)
    CASES[f"dense LP N={_n} (addConstrs)"] = (through_zarn(lp_batch), through_gurobipy(lp_batch), _n)
CASES["facility location 20 x 80"] = (facility_zarn, facility_raw, DATA)


def main():
    child = harness.child_args(sys.argv)
    if child:
        case, side, builds = child
        z, r, arg = CASES[case]
        harness.run_builds(lambda: (z if side == "zarn" else r)(arg), builds)
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=31)
    ap.add_argument("--cases", help="a comma-separated selection of the cases (default: all)")
    ap.add_argument("--solve", action="store_true", help="solve the last pair and print both optima")
    ap.add_argument("--instructions", action="store_true", help="instruction counts of the builds (callgrind)")
    ap.add_argument("--builds", type=int, default=5, help="counted builds per side with --instructions")
    ap.add_argument("--keep", help="with --instructions: keep the callgrind profiles in this directory")
    args = ap.parse_args()
    cases = [c.strip() for c in args.cases.split(",")] if args.cases else list(CASES)
    if args.instructions:
        harness.report(os.path.abspath(__file__), cases, args.builds, args.keep)
        return
    print(f"zarn {zarn.__version__}, gurobipy {'.'.join(map(str, gp.gurobi.version()))}; "
          f"{args.repeat} builds each, CPU-time medians")
    for case in cases:
        z, r, arg = CASES[case]
        harness.compare_line(case, lambda: z(arg), lambda: r(arg), args.repeat, solve=args.solve and (solve, solve),
                             width=34)


if __name__ == "__main__":
    main()
