"""Cost of single zarn operations against the engine's own call that builds the same thing, per backend.

Each case is one operation (adding a variable, a row, a range, an indicator, a general constraint, an
objective, building an expression, reading a bound ...) called many times on a model that already has a
few variables. Both sides start each batch of calls on a fresh model, made outside the timed part (so the
calls of one batch add to one model, never to a model that earlier batches filled), and both build the
same thing: where zarn turns an operation into rows (a range on an engine without ranges, a logical
constraint on an engine without one), the raw side adds those rows itself. Nothing is solved, so the
engines' licence limits on model size do not apply.

Backends (zarn side / raw side):
  cpsat          CpModel("CP")               / ortools.sat.python.cp_model
  cpo            CpModel("CPLEX_CP")         / docplex.cp
  gurobi         Model("GUROBI")             / gurobipy
  cplex          Model("CPLEX")              / docplex.mp
  scip           Model("SCIP_ORI")           / pyscipopt
  cbc, glop, or-scip  Model("CBC" | "GLOP" | "SCIP") / ortools.linear_solver.pywraplp
A backend whose engine is not installed is skipped with a note.

Both sides run in this one interpreter. Importing zarn's CP-SAT layer replaces the engine's expression
operators process-wide, so the raw CP-SAT side here pays for that too (bench_cpmodel.py shows that cost
on its own).

Timing: thread CPU time per call, medians over --rounds batches of --calls calls per side, the sides
alternating which goes first; the machine's load is printed beside each line.

--instructions counts instructions per call under valgrind's callgrind instead: each side in a fresh
interpreter (hash seed fixed), one warm-up call on a model of its own, then --calls calls on a fresh
model, only the calls counted (the model is made outside the counted part).

--verify checks, for each case, that two calls on each side leave the engine models with the same
numbers of variables and constraints (and, on Gurobi and CPLEX, the same LP text).

Usage: python bench/bench_percall.py [--backends cpsat,gurobi,...] [--cases "addRange,implication"]
                                     [--calls 2000] [--rounds 5] [--instructions [--keep DIR]] [--verify]
"""
import argparse
import importlib.util
import itertools
import os
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# docplex warns about every repeated name; the cases that name things take fresh names anyway
warnings.simplefilter("ignore")


def fresh_names(prefix="n"):
    """A source of fresh names n0, n1, ... (the same cost on both sides)."""
    return map(f"{prefix}{{}}".format, itertools.count()).__next__


class StandIn:
    """An object that takes the attribute store the zarn side pays to reset its one-objective flag."""


STANDIN = StandIn()


def setub(v):
    v.UB = 7


# ------------------------------------------------------------------------------------------------
# CP-SAT: CpModel("CP") against cp_model. A context is (model, integer vars, 0-1 vars, intervals, names).

def cpsat_zarn():
    from zarn import CpModel, Vtype

    m = CpModel("CP")
    x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(4)]
    b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(4)]
    iv = [m.newIntervalVar(x[i], 2, None, None, f"iv{i}") for i in range(2)]
    return m, x, b, iv, fresh_names()


def cpsat_raw():
    from ortools.sat.python import cp_model

    r = cp_model.CpModel()
    y = [r.new_int_var(0, 10, f"x{i}") for i in range(4)]
    c = [r.new_bool_var(f"b{i}") for i in range(4)]
    iv = [r.new_fixed_size_interval_var(y[i], 2, f"iv{i}") for i in range(2)]
    return r, y, c, iv, fresh_names()


def cpsat_counts(side, ctx):
    proto = (ctx[0]._model._CpModelSolver__model if side == "zarn" else ctx[0]).proto
    return len(proto.variables), len(proto.constraints)


# The helpers below import what a case needs. A case binds what they return as a default of its
# timed function, so that no call pays for an import or a lookup the user's code would make once.


def _cp_domain_fn():
    from zarn import CpDomain

    return CpDomain.fromValue


def _sat_domain_fn():
    from ortools.util.python.sorted_interval_list import Domain

    return Domain.from_values


def cp_domain(values):
    return _cp_domain_fn()(values)


def sat_domain(values):
    return _sat_domain_fn()(values)


def _vt(name):
    from zarn import Vtype

    return getattr(Vtype, name)


def _cmp(name):
    from zarn import CmpType

    return getattr(CmpType, name)


def _sos1():
    from zarn import SOSType

    return SOSType.SOS1


CPSAT = {
    "addVar int": (lambda m, x, b, iv, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER, "v"),
                   lambda r, y, c, iv, nm: lambda: r.new_int_var(0, 5, "v")),
    "addVar bin": (lambda m, x, b, iv, nm: lambda vt_BINARY=_vt("BINARY"): m.addVar(0, 1, vt_BINARY, "v"),
                   lambda r, y, c, iv, nm: lambda: r.new_bool_var("v")),
    "addConstr": (lambda m, x, b, iv, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7),
                  lambda r, y, c, iv, nm: lambda: r.add(y[0] + 2 * y[1] <= 7)),
    "addConstr ==": (lambda m, x, b, iv, nm: lambda: m.addConstr(x[0] == x[1]),
                     lambda r, y, c, iv, nm: lambda: r.add(y[0] == y[1])),
    "addRange": (lambda m, x, b, iv, nm: lambda: m.addRange(x[0] + x[1], 1, 5),
                 lambda r, y, c, iv, nm: lambda: r.add_linear_constraint(y[0] + y[1], 1, 5)),
    "indicator": (lambda m, x, b, iv, nm: lambda: m.addIndicator(b[0], 1, x[0] <= 3),
                  lambda r, y, c, iv, nm: lambda: r.add(y[0] <= 3).only_enforce_if(c[0])),
    "indicator off": (lambda m, x, b, iv, nm: lambda: m.addIndicator(b[0], 0, x[0] <= 3),
                      lambda r, y, c, iv, nm: lambda: r.add(y[0] <= 3).only_enforce_if(~c[0])),
    "indicator named": (lambda m, x, b, iv, nm: lambda: m.addIndicator(b[0], 1, x[0] + x[1] <= 5, "ind"),
                        lambda r, y, c, iv, nm: lambda: r.add(y[0] + y[1] <= 5).only_enforce_if(c[0]).with_name("ind")),
    "bool or": (lambda m, x, b, iv, nm: lambda: m.addCpBoolTrueOr(b[:3]),
                lambda r, y, c, iv, nm: lambda: r.add_bool_or(c[:3])),
    "bool and": (lambda m, x, b, iv, nm: lambda: m.addCpBoolTrueAnd(b[:3]),
                 lambda r, y, c, iv, nm: lambda: r.add_bool_and(c[:3])),
    "at most one": (lambda m, x, b, iv, nm: lambda: m.addCpAtMostOneIsTrue(b[:3]),
                    lambda r, y, c, iv, nm: lambda: r.add_at_most_one(c[:3])),
    "exactly one": (lambda m, x, b, iv, nm: lambda: m.addCpExactlyOneIsTrue(b[:3]),
                    lambda r, y, c, iv, nm: lambda: r.add_exactly_one(c[:3])),
    "xor": (lambda m, x, b, iv, nm: lambda: m.addCpBoolTrueXor(b[:3]),
            lambda r, y, c, iv, nm: lambda: r.add_bool_xor(c[:3])),
    "implication": (lambda m, x, b, iv, nm: lambda: m.addCpImplication(b[0], b[1]),
                    lambda r, y, c, iv, nm: lambda: r.add_implication(c[0], c[1])),
    "and (rows)": (lambda m, x, b, iv, nm: lambda: m.addGenConstrAnd(b[0], [b[1], b[2]]),
                   lambda r, y, c, iv, nm: lambda: (r.add(c[0] <= c[1]), r.add(c[0] <= c[2]),
                                                    r.add(c[0] - c[1] - c[2] >= -1))),
    "or (rows)": (lambda m, x, b, iv, nm: lambda: m.addGenConstrOr(b[0], [b[1], b[2]]),
                  lambda r, y, c, iv, nm: lambda: (r.add(c[0] >= c[1]), r.add(c[0] >= c[2]),
                                                   r.add(c[0] - c[1] - c[2] <= 0))),
    "all different": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrAllDifferent(x),
                      lambda r, y, c, iv, nm: lambda: r.add_all_different(y)),
    "max": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrMax(x[0], x[1:]),
            lambda r, y, c, iv, nm: lambda: r.add_max_equality(y[0], y[1:])),
    "min": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrMin(x[0], x[1:]),
            lambda r, y, c, iv, nm: lambda: r.add_min_equality(y[0], y[1:])),
    "abs": (lambda m, x, b, iv, nm: lambda: m.addGenConstrAbs(x[0], x[1]),
            lambda r, y, c, iv, nm: lambda: r.add_abs_equality(y[0], y[1])),
    "multiplication": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrMultiplication(x[0], [x[1], x[2]]),
                       lambda r, y, c, iv, nm: lambda: r.add_multiplication_equality(y[0], [y[1], y[2]])),
    "element": (lambda m, x, b, iv, nm: lambda: m.addCpElement(x[0], [1, 2, 3], x[1]),
                lambda r, y, c, iv, nm: lambda: r.add_element(y[0], [1, 2, 3], y[1])),
    "table": (lambda m, x, b, iv, nm: lambda: m.addCpAllowedAssignments(x[:2], [(0, 1), (1, 2)]),
              lambda r, y, c, iv, nm: lambda: r.add_allowed_assignments(y[:2], [(0, 1), (1, 2)])),
    "no overlap": (lambda m, x, b, iv, nm: lambda: m.addCpNoOverlap(iv),
                   lambda r, y, c, iv, nm: lambda: r.add_no_overlap(iv)),
    "cumulative": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrCumulative(iv, [1, 2], 3),
                   lambda r, y, c, iv, nm: lambda: r.add_cumulative(iv, [1, 2], 3)),
    "interval fixed": (lambda m, x, b, iv, nm: lambda: m.newIntervalVar(x[0], 3, None, None, "i"),
                       lambda r, y, c, iv, nm: lambda: r.new_fixed_size_interval_var(y[0], 3, "i")),
    "interval": (lambda m, x, b, iv, nm: lambda: m.newIntervalVar(x[0], 3, x[1], None, "i"),
                 lambda r, y, c, iv, nm: lambda: r.new_interval_var(y[0], 3, y[1], "i")),
    "opt interval": (lambda m, x, b, iv, nm: lambda: m.newIntervalVar(x[0], 3, x[1], b[0], "i"),
                     lambda r, y, c, iv, nm: lambda: r.new_optional_interval_var(y[0], 3, y[1], c[0], "i")),
    "var from domain": (lambda m, x, b, iv, nm: lambda cp_dom=_cp_domain_fn(): m.addVarFromDomain(cp_dom([1, 3, 5]), "d"),
                        lambda r, y, c, iv, nm: lambda sat_dom=_sat_domain_fn(): r.new_int_var_from_domain(sat_dom([1, 3, 5]), "d")),
    "expr in domain": (lambda m, x, b, iv, nm: (lambda d: lambda: m.addCpExprInDomain(x[0] + x[1], d))(cp_domain([1, 3])),
                       lambda r, y, c, iv, nm: (lambda d: lambda: r.add_linear_expression_in_domain(y[0] + y[1], d))(
                           sat_domain([1, 3]))),
    "division": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrDivision(x[0], x[1], 2),
                 lambda r, y, c, iv, nm: lambda: r.add_division_equality(y[0], y[1], 2)),
    "modulo": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrModulo(x[0], x[1], 3),
               lambda r, y, c, iv, nm: lambda: r.add_modulo_equality(y[0], y[1], 3)),
    "hint": (lambda m, x, b, iv, nm: lambda: m.setHint([(x[0], 1)]),
             lambda r, y, c, iv, nm: lambda: (r.clear_hints(), r.add_hint(y[0], 1))),
    # one objective per model on the facade: its flag is reset before each call (see Gurobi)
    "objective": (lambda m, x, b, iv, nm: lambda: (setattr(m, "_flag_objective_n", None), m.setObjective(x[0] + x[1])),
                  lambda r, y, c, iv, nm: lambda: (setattr(STANDIN, "_flag_objective_n", None), r.minimize(y[0] + y[1]))),
    "sum": (lambda m, x, b, iv, nm: lambda: m.Sum(x),
            lambda r, y, c, iv, nm: lambda: sum(y)),
    "expr": (lambda m, x, b, iv, nm: lambda: 2 * x[0] + x[1] - 3,
             lambda r, y, c, iv, nm: lambda: 2 * y[0] + y[1] - 3),
}


# ------------------------------------------------------------------------------------------------
# CP Optimizer: CpModel("CPLEX_CP") against docplex.cp. A context is (model, integer vars, 0-1 vars,
# intervals, names).

def cpo_zarn():
    from zarn import CpModel, Vtype

    m = CpModel("CPLEX_CP")
    x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(4)]
    b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(4)]
    iv = [m.newIntervalVar((0, 100), 5, (0, 100), None, f"i{i}") for i in range(2)]
    return m, x, b, iv, fresh_names()


def cpo_raw():
    from docplex.cp.expression import binary_var, integer_var, interval_var
    from docplex.cp.model import CpoModel

    r = CpoModel()
    y = [integer_var(0, 10, f"x{i}") for i in range(4)]
    c = [binary_var(f"b{i}") for i in range(4)]
    iv = [interval_var(start=(0, 100), end=(0, 100), size=5, name=f"i{i}") for i in range(2)]
    return r, y, c, iv, fresh_names()


def cpo_counts(side, ctx):
    if side == "zarn":
        # the backend keeps the CP constraints and installs them at the solve
        ctx[0]._model._add_lazy_constraints()
    e = ctx[0]._model._CplexCpSolver__model if side == "zarn" else ctx[0]
    return len(e.get_all_variables()), len(e.get_all_expressions())


def _md():
    import docplex.cp.modeler as md

    return md


def _cpo_fn(kind):
    from docplex.cp import expression

    return getattr(expression, kind)


def cpo_interval(name, interval_var=None):
    if interval_var is None:
        interval_var = _cpo_fn("interval_var")
    return interval_var(start=(0, 100), end=(0, 100), size=5, name=name)


CPO = {
    "addVar int named": (lambda m, x, b, iv, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER, nm()),
                         lambda r, y, c, iv, nm: lambda cpo_integer_var=_cpo_fn("integer_var"): cpo_integer_var(0, 5, nm())),
    "addVar bin named": (lambda m, x, b, iv, nm: lambda vt_BINARY=_vt("BINARY"): m.addVar(0, 1, vt_BINARY, nm()),
                         lambda r, y, c, iv, nm: lambda cpo_binary_var=_cpo_fn("binary_var"): cpo_binary_var(nm())),
    "addVar int unnamed": (lambda m, x, b, iv, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER),
                           lambda r, y, c, iv, nm: lambda cpo_integer_var=_cpo_fn("integer_var"): cpo_integer_var(0, 5)),
    "addVars 3": (lambda m, x, b, iv, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVars(3, lb=0, ub=5, vtype=vt_INTEGER, name="v"),
                  lambda r, y, c, iv, nm: lambda cpo_integer_var=_cpo_fn("integer_var"): {i: cpo_integer_var(0, 5, f"v_{i}") for i in range(3)}),
    "addConstr <=": (lambda m, x, b, iv, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7),
                     lambda r, y, c, iv, nm: lambda: r.add(y[0] + 2 * y[1] <= 7)),
    "addConstr ==": (lambda m, x, b, iv, nm: lambda: m.addConstr(x[0] == x[1]),
                     lambda r, y, c, iv, nm: lambda: r.add(y[0] == y[1])),
    "addConstr prebuilt": (lambda m, x, b, iv, nm: (lambda row: lambda: m.addConstr(row))(x[0] + 2 * x[1] <= 7),
                           lambda r, y, c, iv, nm: (lambda row: lambda: r.add(row))(y[0] + 2 * y[1] <= 7)),
    "addCpConstr <=": (lambda m, x, b, iv, nm: lambda: m.addCpConstr(x[0] + 2 * x[1] <= 7),
                       lambda r, y, c, iv, nm: lambda: r.add(y[0] + 2 * y[1] <= 7)),
    "addRange": (lambda m, x, b, iv, nm: lambda: m.addRange(x[0] + x[1], 1, 5, ""),
                 lambda r, y, c, iv, nm: lambda: (lambda e: (r.add(e >= 1), r.add(e <= 5)))(y[0] + y[1])),
    "addConstrs 3": (lambda m, x, b, iv, nm: lambda: m.addConstrs([x[0] + x[1] <= 5, x[1] + x[2] <= 5, x[2] + x[3] <= 5]),
                     lambda r, y, c, iv, nm: lambda: r.add([y[0] + y[1] <= 5, y[1] + y[2] <= 5, y[2] + y[3] <= 5])),
    "addIndicator": (lambda m, x, b, iv, nm: lambda: m.addIndicator(b[0], 1, x[0] + x[1] <= 3, ""),
                     lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.if_then(c[0] == 1, y[0] + y[1] <= 3))),
    "addGenConstrAnd": (lambda m, x, b, iv, nm: lambda: m.addGenConstrAnd(b[0], [b[1], b[2]], ""),
                        lambda r, y, c, iv, nm: lambda md=_md(): r.add(c[0] == md.logical_and([c[1] == 1, c[2] == 1]))),
    "addGenConstrAbs": (lambda m, x, b, iv, nm: lambda: m.addGenConstrAbs(x[0], x[1], None, ""),
                        lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.abs(y[1]) == y[0])),
    "addGenConstrMax ==": (lambda m, x, b, iv, nm: lambda cmp_EQUAL=_cmp("EQUAL"): m.addGenConstrMax(x[0], cmp_EQUAL, [x[1], x[2]], ""),
                           lambda r, y, c, iv, nm: lambda md=_md(): r.add(y[0] == md.max([y[1], y[2]]))),
    "addGenConstrMultiply": (lambda m, x, b, iv, nm: lambda: m.addGenConstrMultiply(x[2], [b[0], x[1]], ""),
                             lambda r, y, c, iv, nm: lambda: r.add(y[2] == c[0] * y[1])),
    "newIntervalVar": (lambda m, x, b, iv, nm: lambda: m.newIntervalVar((0, 100), 5, (0, 100), None, "i"),
                       lambda r, y, c, iv, nm: lambda iv_fn=_cpo_fn("interval_var"): cpo_interval("i", iv_fn)),
    "allDifferent": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrAllDifferent(x),
                     lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.all_diff(y))),
    "noOverlap": (lambda m, x, b, iv, nm: lambda: m.addCpNoOverlap(iv),
                  lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.no_overlap(iv))),
    "element": (lambda m, x, b, iv, nm: lambda: m.addCpElement(x[0], [1, 2, 3], x[1]),
                lambda r, y, c, iv, nm: lambda md=_md(): r.add(y[1] == md.element([1, 2, 3], y[0]))),
    "cp max": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrMax(x[0], x[1:]),
               lambda r, y, c, iv, nm: lambda md=_md(): r.add(y[0] == md.max(y[1:]))),
    "modulo": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrModulo(x[0], x[1], 3),
               lambda r, y, c, iv, nm: lambda md=_md(): r.add(y[0] == md.mod(y[1], 3))),
    "division": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrDivision(x[0], x[1], 2),
                 lambda r, y, c, iv, nm: lambda md=_md(): r.add(y[0] == md.int_div(y[1], 2))),
    "multiplication": (lambda m, x, b, iv, nm: lambda: m.addCpGenConstrMultiplication(x[0], [x[1], x[2]]),
                       lambda r, y, c, iv, nm: lambda md=_md(): r.add(y[0] == md.times(y[1], y[2]))),
    "table": (lambda m, x, b, iv, nm: lambda: m.addCpAllowedAssignments(x[:2], [(0, 1), (1, 2)]),
              lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.allowed_assignments(y[:2], [(0, 1), (1, 2)]))),
    "implication": (lambda m, x, b, iv, nm: lambda: m.addCpImplication(b[0], b[1]),
                    lambda r, y, c, iv, nm: lambda: r.add(c[0] <= c[1])),
    "bool or": (lambda m, x, b, iv, nm: lambda: m.addCpBoolTrueOr(b[:3]),
                lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.logical_or([v == 1 for v in c[:3]]) == 1)),
    "bool and": (lambda m, x, b, iv, nm: lambda: m.addCpBoolTrueAnd(b[:3]),
                 lambda r, y, c, iv, nm: lambda md=_md(): r.add(md.logical_and([v == 1 for v in c[:3]]) == 1)),
    "expr x+2y-3": (lambda m, x, b, iv, nm: lambda: x[0] + 2 * x[1] - 3,
                    lambda r, y, c, iv, nm: lambda: y[0] + 2 * y[1] - 3),
    "expr row x+y<=3": (lambda m, x, b, iv, nm: lambda: x[0] + x[1] <= 3,
                        lambda r, y, c, iv, nm: lambda: y[0] + y[1] <= 3),
    "Sum 4": (lambda m, x, b, iv, nm: lambda: m.Sum(x),
              lambda r, y, c, iv, nm: lambda md=_md(): md.sum(y)),
}


# ------------------------------------------------------------------------------------------------
# Gurobi: Model("GUROBI") against gurobipy. A context is (model, integer vars, 0-1 vars, engine model).

def gurobi_zarn():
    from zarn import Model, Vtype

    m = Model("GUROBI", "s")
    x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(4)]
    b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(4)]
    e = m._Model__model._GurobiSolver__model
    e.update()
    return m, x, b, e


def gurobi_raw():
    import gurobipy as gp
    from gurobipy import GRB

    r = gp.Model("s")
    r.Params.OutputFlag = 0
    y = [r.addVar(lb=0, ub=10, vtype=GRB.INTEGER, name=f"x{i}") for i in range(4)]
    c = [r.addVar(lb=0, ub=1, vtype=GRB.BINARY, name=f"b{i}") for i in range(4)]
    r.update()
    return r, y, c, r


def lp_lines(write, suffix=".lp"):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "m" + suffix)
        write(path)
        with open(path) as f:
            return [line for line in f.read().splitlines() if not line.startswith("\\")]


def gurobi_counts(side, ctx):
    e = ctx[3]
    e.Params.OutputFlag = 0
    e.update()
    return ((e.NumVars, e.NumConstrs, e.NumGenConstrs, e.NumSOS, e.NumQConstrs), lp_lines(e.write))


def gurobi_pwl(r, y, binary):
    z = r.addVars(3, vtype=binary, lb=0, ub=1)
    r.addConstr(z.sum() == 1, "")  # the engine's tupledict has no quicksum of its own
    xs, ys = [2.0, 5.0], [1, 4, 6]
    for i in range(3):
        if i > 0:
            r.addGenConstrIndicator(z[i], True, y[0] >= xs[i - 1], name="")
        if i < 2:
            r.addGenConstrIndicator(z[i], True, y[0] <= xs[i], name="")
        r.addGenConstrIndicator(z[i], True, y[1] == ys[i], name="")


def _grb(name):
    from gurobipy import GRB

    return getattr(GRB, name)


def _gp_quicksum():
    import gurobipy as gp

    return gp.quicksum


GUROBI = {
    "addVar cont unnamed": (lambda m, x, b, e: lambda: m.addVar(),
                            lambda r, y, c, e: lambda: r.addVar()),
    "addVar cont named": (lambda m, x, b, e: lambda vt_CONTINUOUS=_vt("CONTINUOUS"): m.addVar(0, 5, vt_CONTINUOUS, "v"),
                          lambda r, y, c, e: lambda grb_CONTINUOUS=_grb("CONTINUOUS"): r.addVar(lb=0, ub=5, vtype=grb_CONTINUOUS, name="v")),
    "addVar int": (lambda m, x, b, e: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER, "v"),
                   lambda r, y, c, e: lambda grb_INTEGER=_grb("INTEGER"): r.addVar(lb=0, ub=5, vtype=grb_INTEGER, name="v")),
    "addVar bin": (lambda m, x, b, e: lambda vt_BINARY=_vt("BINARY"): m.addVar(vtype=vt_BINARY, name="v"),
                   lambda r, y, c, e: lambda grb_BINARY=_grb("BINARY"): r.addVar(lb=0, ub=1, vtype=grb_BINARY, name="v")),
    "addVars 5 named": (lambda m, x, b, e: lambda vt_INTEGER=_vt("INTEGER"): m.addVars(5, lb=0, ub=3, vtype=vt_INTEGER, name="v"),
                        lambda r, y, c, e: lambda grb_INTEGER=_grb("INTEGER"): r.addVars(5, lb=0, ub=3, vtype=grb_INTEGER, name="v")),
    "addVars 2x3": (lambda m, x, b, e: lambda: m.addVars(2, 3, lb=0, ub=3, name="w"),
                    lambda r, y, c, e: lambda: r.addVars(2, 3, lb=0, ub=3, name="w")),
    "addConstr <= unnamed": (lambda m, x, b, e: lambda: m.addConstr(x[0] + 2 * x[1] <= 7),
                             lambda r, y, c, e: lambda: r.addConstr(y[0] + 2 * y[1] <= 7)),
    "addConstr <= named": (lambda m, x, b, e: lambda: m.addConstr(x[0] + 2 * x[1] <= 7, "c"),
                           lambda r, y, c, e: lambda: r.addConstr(y[0] + 2 * y[1] <= 7, "c")),
    "addConstr == 3 terms": (lambda m, x, b, e: lambda: m.addConstr(x[0] + x[1] - x[2] == 1, "e"),
                             lambda r, y, c, e: lambda: r.addConstr(y[0] + y[1] - y[2] == 1, "e")),
    "addConstr var==var": (lambda m, x, b, e: lambda: m.addConstr(x[0] == x[1]),
                           lambda r, y, c, e: lambda: r.addConstr(y[0] == y[1])),
    "addRange": (lambda m, x, b, e: lambda: m.addRange(x[0] + x[1], 1, 5, "r"),
                 lambda r, y, c, e: lambda: r.addRange(y[0] + y[1], 1, 5, "r")),
    "addConstrs gen 3": (lambda m, x, b, e: lambda: m.addConstrs((x[i] + x[i + 1] <= 5 for i in range(3)), "k"),
                         lambda r, y, c, e: lambda: r.addConstrs((y[i] + y[i + 1] <= 5 for i in range(3)), "k")),
    "addConstrs list 3": (lambda m, x, b, e: lambda: m.addConstrs([x[i] + x[i + 1] <= 5 for i in range(3)], "k"),
                          lambda r, y, c, e: lambda: [r.addConstr(row, f"k[{i}]") for i, row in
                                                      enumerate([y[i] + y[i + 1] <= 5 for i in range(3)])]),
    "abs": (lambda m, x, b, e: lambda: m.addGenConstrAbs(x[0], x[1]),
            lambda r, y, c, e: lambda: r.addGenConstrAbs(y[0], y[1], name="")),
    "max ==": (lambda m, x, b, e: lambda cmp_EQUAL=_cmp("EQUAL"): m.addGenConstrMax(x[0], cmp_EQUAL, [x[1], x[2]]),
               lambda r, y, c, e: lambda: r.addGenConstrMax(y[0], [y[1], y[2]], None, name="")),
    "min ==": (lambda m, x, b, e: lambda cmp_EQUAL=_cmp("EQUAL"): m.addGenConstrMin(x[0], cmp_EQUAL, [x[1], x[2]]),
               lambda r, y, c, e: lambda: r.addGenConstrMin(y[0], [y[1], y[2]], None, name="")),
    "max >= (rows)": (lambda m, x, b, e: lambda cmp_GREATER_EQUAL=_cmp("GREATER_EQUAL"): m.addGenConstrMax(x[0], cmp_GREATER_EQUAL, [x[1], x[2]]),
                      lambda r, y, c, e: lambda: (r.addConstr(y[0] >= y[1], ""), r.addConstr(y[0] >= y[2], ""))),
    "and": (lambda m, x, b, e: lambda: m.addGenConstrAnd(b[0], [b[1], b[2]]),
            lambda r, y, c, e: lambda: r.addGenConstrAnd(c[0], [c[1], c[2]], name="")),
    "or": (lambda m, x, b, e: lambda: m.addGenConstrOr(b[0], [b[1], b[2]]),
           lambda r, y, c, e: lambda: r.addGenConstrOr(c[0], [c[1], c[2]], name="")),
    "genIndicator": (lambda m, x, b, e: lambda cmp_LESS_EQUAL=_cmp("LESS_EQUAL"): m.addGenConstrIndicator(b[0], True, x[0], cmp_LESS_EQUAL, 3.0),
                     lambda r, y, c, e: lambda grb_LESS_EQUAL=_grb("LESS_EQUAL"): r.addGenConstrIndicator(c[0], True, y[0], grb_LESS_EQUAL, 3.0, name="")),
    "addIndicator": (lambda m, x, b, e: lambda: m.addIndicator(b[0], True, x[0] + x[1] <= 3),
                     lambda r, y, c, e: lambda: r.addGenConstrIndicator(c[0], True, y[0] + y[1] <= 3, name="")),
    "pwl 3 steps": (lambda m, x, b, e: lambda: m.addGenConstrPWL(x[0], x[1], [2.0, 5.0], [1, 4, 6]),
                    lambda r, y, c, e: lambda binary=_grb("BINARY"): gurobi_pwl(r, y, binary)),
    "multiply": (lambda m, x, b, e: lambda: m.addGenConstrMultiply(x[0], (b[0], x[1])),
                 lambda r, y, c, e: lambda: r.addConstr(y[0] == c[0] * y[1], "")),
    "SOS1": (lambda m, x, b, e: lambda sos1=_sos1(): m.addSOS(sos1, [x[0], x[1], x[2]], [1, 2, 3]),
             lambda r, y, c, e: lambda grb_SOS_TYPE1=_grb("SOS_TYPE1"): r.addSOS(grb_SOS_TYPE1, [y[0], y[1], y[2]], [1, 2, 3])),
    # the facade takes one single objective per model: its flag is reset before each call (a plain
    # attribute store, which the raw side pays too on a stand-in object)
    "setObjective": (lambda m, x, b, e: lambda: (setattr(m, "_flag_objective_n", None), m.setObjective(x[0] + 2 * x[1])),
                     lambda r, y, c, e: lambda: (setattr(STANDIN, "_flag_objective_n", None),
                                                 r.setObjective(y[0] + 2 * y[1]))),
    "Sum 4": (lambda m, x, b, e: lambda: m.Sum(x),
              lambda r, y, c, e: lambda gp_quicksum=_gp_quicksum(): gp_quicksum(y)),
    "expr x+2y-3": (lambda m, x, b, e: lambda: x[0] + 2 * x[1] - 3,
                    lambda r, y, c, e: lambda: y[0] + 2 * y[1] - 3),
    "read LB": (lambda m, x, b, e: lambda: x[0].LB,
                lambda r, y, c, e: lambda: y[0].LB),
    "set UB": (lambda m, x, b, e: lambda: setub(x[3]),
               lambda r, y, c, e: lambda: setub(y[3])),
}


# ------------------------------------------------------------------------------------------------
# CPLEX: Model("CPLEX") against docplex.mp. A context is (model, integer vars, 0-1 vars, engine model,
# names). Every named call takes a fresh name (docplex warns about repeated ones).

INF = 1e20


def cplex_zarn():
    from zarn import Model, Vtype

    m = Model("CPLEX", "s")
    x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(4)]
    b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(4)]
    return m, x, b, m._Model__model._CplexMpSolver__model, fresh_names()


def cplex_raw():
    from docplex.mp.model import Model as DModel

    r = DModel("s")
    y = [r.integer_var(lb=0, ub=10, name=f"x{i}") for i in range(4)]
    c = [r.binary_var(name=f"b{i}") for i in range(4)]
    return r, y, c, r, fresh_names()


def cplex_counts(side, ctx):
    e = ctx[3]
    if side == "zarn":
        # the backend keeps the objective and installs it at the solve
        objective = getattr(ctx[0]._Model__model, "_CplexMpSolver__expr_simple_object", None)
        if objective is not None:
            e.minimize(objective)
    return (e.number_of_variables, e.number_of_constraints, e.number_of_sos), lp_lines(e.export_as_lp)


def cplex_pwl(r, y):
    pick = [r.binary_var() for _ in range(3)]
    r.add_constraint(r.sum(pick) == 1, "")
    xs, ys = [2.0, 5.0], [1, 4, 6]
    for i in range(3):
        if i > 0:
            r.add_indicator(pick[i], y[0] >= xs[i - 1], 1, None)
        if i < 2:
            r.add_indicator(pick[i], y[0] <= xs[i], 1, None)
        r.add_indicator(pick[i], y[1] == ys[i], 1, None)


def cplex_multiply(r, y, c):
    r.add_indicator(c[0], y[0] - y[1] == 0, 1, None)
    r.add_indicator(c[0], y[0] == 0, 0, None)


CPLEX = {
    "addVar cont unnamed": (lambda m, x, b, e, nm: lambda: m.addVar(),
                            lambda r, y, c, e, nm: lambda: r.continuous_var(lb=0, ub=INF, name="")),
    "addVar cont named": (lambda m, x, b, e, nm: lambda vt_CONTINUOUS=_vt("CONTINUOUS"): m.addVar(0, 5, vt_CONTINUOUS, nm()),
                          lambda r, y, c, e, nm: lambda: r.continuous_var(lb=0, ub=5, name=nm())),
    "addVar int": (lambda m, x, b, e, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER, nm()),
                   lambda r, y, c, e, nm: lambda: r.integer_var(lb=0, ub=5, name=nm())),
    "addVar bin": (lambda m, x, b, e, nm: lambda vt_BINARY=_vt("BINARY"): m.addVar(vtype=vt_BINARY, name=nm()),
                   lambda r, y, c, e, nm: lambda: r.binary_var(name=nm())),
    "addVars 5 named": (lambda m, x, b, e, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVars(5, lb=0, ub=3, vtype=vt_INTEGER, name=nm()),
                        lambda r, y, c, e, nm: lambda: (lambda n: r.integer_var_dict(5, lb=0, ub=3, name=lambda k: f"{n}_{k}"))(nm())),
    "addVars 2x3": (lambda m, x, b, e, nm: lambda: m.addVars(2, 3, lb=0, ub=3, name=nm()),
                    lambda r, y, c, e, nm: lambda: (lambda n: r.continuous_var_matrix(2, 3, lb=0, ub=3,
                                                                                     name=lambda k: f"{n}_{k}"))(nm())),
    "addConstr <= unnamed": (lambda m, x, b, e, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7),
                             lambda r, y, c, e, nm: lambda: r.add_constraint(y[0] + 2 * y[1] <= 7, ctname="")),
    "addConstr <= named": (lambda m, x, b, e, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7, nm()),
                           lambda r, y, c, e, nm: lambda: r.add_constraint(y[0] + 2 * y[1] <= 7, ctname=nm())),
    "addConstr == 3 terms": (lambda m, x, b, e, nm: lambda: m.addConstr(x[0] + x[1] - x[2] == 1, nm()),
                             lambda r, y, c, e, nm: lambda: r.add_constraint(y[0] + y[1] - y[2] == 1, ctname=nm())),
    "addConstr var==var": (lambda m, x, b, e, nm: lambda: m.addConstr(x[0] == x[1]),
                           lambda r, y, c, e, nm: lambda: r.add_constraint(y[0] == y[1], ctname="")),
    "addRange": (lambda m, x, b, e, nm: lambda: m.addRange(x[0] + x[1], 1, 5, nm()),
                 lambda r, y, c, e, nm: lambda: r.add_range(1, y[0] + y[1], 5, rng_name=nm())),
    "addConstrs gen 3": (lambda m, x, b, e, nm: lambda: m.addConstrs((x[i] + x[i + 1] <= 5 for i in range(3)), nm()),
                         lambda r, y, c, e, nm: lambda: r.add_constraints_([y[i] + y[i + 1] <= 5 for i in range(3)],
                                                                           names=nm())),
    "addConstrs list 3": (lambda m, x, b, e, nm: lambda: m.addConstrs([x[i] + x[i + 1] <= 5 for i in range(3)], nm()),
                          lambda r, y, c, e, nm: lambda: r.add_constraints_([y[i] + y[i + 1] <= 5 for i in range(3)],
                                                                            names=nm())),
    "abs": (lambda m, x, b, e, nm: lambda: m.addGenConstrAbs(x[0], x[1]),
            lambda r, y, c, e, nm: lambda: r.add_constraint(r.abs(y[1]) == y[0], ctname="")),
    "max ==": (lambda m, x, b, e, nm: lambda cmp_EQUAL=_cmp("EQUAL"): m.addGenConstrMax(x[0], cmp_EQUAL, [x[1], x[2]]),
               lambda r, y, c, e, nm: lambda: r.add_constraint(y[0] == r.max([y[1], y[2]]), ctname="")),
    "min ==": (lambda m, x, b, e, nm: lambda cmp_EQUAL=_cmp("EQUAL"): m.addGenConstrMin(x[0], cmp_EQUAL, [x[1], x[2]]),
               lambda r, y, c, e, nm: lambda: r.add_constraint(y[0] == r.min([y[1], y[2]]), ctname="")),
    "max >= (rows)": (lambda m, x, b, e, nm: lambda cmp_GREATER_EQUAL=_cmp("GREATER_EQUAL"): m.addGenConstrMax(x[0], cmp_GREATER_EQUAL, [x[1], x[2]]),
                      lambda r, y, c, e, nm: lambda: (r.add_constraint(y[0] >= y[1], ctname=""),
                                                      r.add_constraint(y[0] >= y[2], ctname=""))),
    "and": (lambda m, x, b, e, nm: lambda: m.addGenConstrAnd(b[0], [b[1], b[2]]),
            lambda r, y, c, e, nm: lambda: r.add_constraint(c[0] == r.logical_and(c[1], c[2]), ctname="")),
    "or": (lambda m, x, b, e, nm: lambda: m.addGenConstrOr(b[0], [b[1], b[2]]),
           lambda r, y, c, e, nm: lambda: r.add_constraint(c[0] == r.logical_or(c[1], c[2]), ctname="")),
    "genIndicator": (lambda m, x, b, e, nm: lambda cmp_LESS_EQUAL=_cmp("LESS_EQUAL"): m.addGenConstrIndicator(b[0], True, x[0], cmp_LESS_EQUAL, 3.0),
                     lambda r, y, c, e, nm: lambda: r.add_indicator(c[0], y[0] <= 3.0, 1, None)),
    "addIndicator": (lambda m, x, b, e, nm: lambda: m.addIndicator(b[0], True, x[0] + x[1] <= 3),
                     lambda r, y, c, e, nm: lambda: r.add_indicator(c[0], y[0] + y[1] <= 3, 1, None)),
    "pwl 3 steps": (lambda m, x, b, e, nm: lambda: m.addGenConstrPWL(x[0], x[1], [2.0, 5.0], [1, 4, 6]),
                    lambda r, y, c, e, nm: lambda: cplex_pwl(r, y)),
    "multiply": (lambda m, x, b, e, nm: lambda: m.addGenConstrMultiply(x[0], (b[0], x[1])),
                 lambda r, y, c, e, nm: lambda: cplex_multiply(r, y, c)),
    "SOS1": (lambda m, x, b, e, nm: lambda sos1=_sos1(): m.addSOS(sos1, [x[0], x[1], x[2]], [1, 2, 3]),
             lambda r, y, c, e, nm: lambda: r.add_sos([y[0], y[1], y[2]], sos_arg=1, weights=[1, 2, 3], name=None)),
    # one objective per model on the facade: its flag is reset before each call (see Gurobi); the
    # backend keeps the objective and installs it at the solve, docplex's minimize installs it at once
    "setObjective": (lambda m, x, b, e, nm: lambda: (setattr(m, "_flag_objective_n", None), m.setObjective(x[0] + 2 * x[1])),
                     lambda r, y, c, e, nm: lambda: (setattr(STANDIN, "_flag_objective_n", None),
                                                     r.minimize(y[0] + 2 * y[1]))),
    "Sum 4": (lambda m, x, b, e, nm: lambda: m.Sum(x),
              lambda r, y, c, e, nm: lambda: r.sum(y)),
    "expr x+2y-3": (lambda m, x, b, e, nm: lambda: x[0] + 2 * x[1] - 3,
                    lambda r, y, c, e, nm: lambda: y[0] + 2 * y[1] - 3),
    "read LB": (lambda m, x, b, e, nm: lambda: x[0].LB,
                lambda r, y, c, e, nm: lambda: y[0].lb),
    "read UB": (lambda m, x, b, e, nm: lambda: x[0].UB,
                lambda r, y, c, e, nm: lambda: y[0].ub),
}


# ------------------------------------------------------------------------------------------------
# SCIP: Model("SCIP_ORI") against pyscipopt. A context is (model, integer vars, 0-1 vars, continuous
# vars, names).

def scip_zarn():
    from zarn import Model, Vtype

    m = Model("SCIP_ORI")
    x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(4)]
    b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(4)]
    u = [m.addVar(0, None, Vtype.CONTINUOUS, f"u{i}") for i in range(3)]
    return m, x, b, u, fresh_names()


def scip_raw():
    from pyscipopt import Model as SModel

    r = SModel()
    r.hideOutput()
    y = [r.addVar(f"x{i}", vtype="I", lb=0, ub=10) for i in range(4)]
    c = [r.addVar(f"b{i}", vtype="B", lb=0, ub=1) for i in range(4)]
    u = [r.addVar(f"u{i}", vtype="C", lb=0, ub=None) for i in range(3)]
    return r, y, c, u, fresh_names()


def scip_counts(side, ctx):
    e = ctx[0]._Model__model._ScipSolver__model if side == "zarn" else ctx[0]
    return e.getNVars(), e.getNConss()


def scip_abs(r, y):
    p = r.addVar("", vtype="C", lb=0, ub=None)
    q = r.addVar("", vtype="C", lb=0, ub=None)
    r.addCons(y[1] == p - q, "")
    r.addCons(y[0] == p + q, "")
    s = r.addVar("", vtype="B", lb=0, ub=1)
    r.addCons(p <= s * 100, "")
    r.addCons(q <= (1 - s) * 100, "")


def _scip_quicksum_fn():
    from pyscipopt import quicksum

    return quicksum


SCIP = {
    "addVar cont named": (lambda m, x, b, u, nm: lambda vt_CONTINUOUS=_vt("CONTINUOUS"): m.addVar(0, 5, vt_CONTINUOUS, nm()),
                          lambda r, y, c, u, nm: lambda: r.addVar(nm(), vtype="C", lb=0, ub=5)),
    "addVar int named": (lambda m, x, b, u, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER, nm()),
                         lambda r, y, c, u, nm: lambda: r.addVar(nm(), vtype="I", lb=0, ub=5)),
    "addVar bin named": (lambda m, x, b, u, nm: lambda vt_BINARY=_vt("BINARY"): m.addVar(0, 1, vt_BINARY, nm()),
                         lambda r, y, c, u, nm: lambda: r.addVar(nm(), vtype="B", lb=0, ub=1)),
    "addVar unnamed": (lambda m, x, b, u, nm: lambda: m.addVar(),
                       lambda r, y, c, u, nm: lambda: r.addVar()),
    "addVars 3": (lambda m, x, b, u, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVars(3, lb=0, ub=5, vtype=vt_INTEGER, name="v"),
                  lambda r, y, c, u, nm: lambda: {i: r.addVar(f"v_{i}", vtype="I", lb=0, ub=5) for i in range(3)}),
    "addVars 2x3": (lambda m, x, b, u, nm: lambda: m.addVars(2, 3, name="w"),
                    lambda r, y, c, u, nm: lambda: {(i, j): r.addVar(f"w_{(i, j)}", vtype="C", lb=0, ub=None)
                                                    for i in range(2) for j in range(3)}),
    "addConstr <= named": (lambda m, x, b, u, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7, nm()),
                           lambda r, y, c, u, nm: lambda: r.addCons(y[0] + 2 * y[1] <= 7, nm())),
    "addConstr <= unnamed": (lambda m, x, b, u, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7),
                             lambda r, y, c, u, nm: lambda: r.addCons(y[0] + 2 * y[1] <= 7)),
    "addConstr == unnamed": (lambda m, x, b, u, nm: lambda: m.addConstr(x[0] == x[1]),
                             lambda r, y, c, u, nm: lambda: r.addCons(y[0] == y[1])),
    "addConstr prebuilt": (lambda m, x, b, u, nm: (lambda row: lambda: m.addConstr(row))(x[0] + 2 * x[1] <= 7),
                           lambda r, y, c, u, nm: (lambda row: lambda: r.addCons(row))(y[0] + 2 * y[1] <= 7)),
    "addRange": (lambda m, x, b, u, nm: lambda: m.addRange(x[0] + x[1], 1, 5, ""),
                 lambda r, y, c, u, nm: lambda: (lambda e: (r.addCons(e >= 1, ""), r.addCons(e <= 5, "")))(y[0] + y[1])),
    "addConstrs 3": (lambda m, x, b, u, nm: lambda: m.addConstrs([x[0] + x[1] <= 5, x[1] + x[2] <= 5, x[2] + x[3] <= 5], "c"),
                     lambda r, y, c, u, nm: lambda: [r.addCons(e, f"c_{i}") for i, e in enumerate(
                         [y[0] + y[1] <= 5, y[1] + y[2] <= 5, y[2] + y[3] <= 5])]),
    "addIndicator": (lambda m, x, b, u, nm: lambda: m.addIndicator(b[0], 1, x[0] + x[1] <= 3, ""),
                     lambda r, y, c, u, nm: lambda: r.addConsIndicator(y[0] + y[1] <= 3, binvar=c[0], activeone=True,
                                                                       name="")),
    "addGenConstrAnd": (lambda m, x, b, u, nm: lambda: m.addGenConstrAnd(b[0], [b[1], b[2]], ""),
                        lambda r, y, c, u, nm: lambda: (r.addCons(c[0] <= c[1], ""), r.addCons(c[0] <= c[2], ""),
                                                        r.addCons(c[0] >= c[1] + c[2] - 1, ""))),
    "addGenConstrOr": (lambda m, x, b, u, nm: lambda: m.addGenConstrOr(b[0], [b[1], b[2]], ""),
                       lambda r, y, c, u, nm: lambda: (r.addCons(c[0] >= c[1], ""), r.addCons(c[0] >= c[2], ""),
                                                       r.addCons(c[0] <= c[1] + c[2], ""))),
    "addGenConstrMultiply": (lambda m, x, b, u, nm: lambda: m.addGenConstrMultiply(x[2], [b[0], x[1]], ""),
                             lambda r, y, c, u, nm: lambda: (r.addCons(y[2] <= c[0] * 10, ""),
                                                             r.addCons(y[2] >= c[0] * 0, ""),
                                                             r.addCons(y[2] <= y[1] - (1 - c[0]) * 0, ""),
                                                             r.addCons(y[2] >= y[1] - (1 - c[0]) * 10, ""))),
    "addGenConstrAbs M": (lambda m, x, b, u, nm: lambda: m.addGenConstrAbs(x[0], x[1], 100, ""),
                          lambda r, y, c, u, nm: lambda: scip_abs(r, y)),
    "addGenConstrMax >=": (lambda m, x, b, u, nm: lambda cmp_GREATER_EQUAL=_cmp("GREATER_EQUAL"): m.addGenConstrMax(x[0], cmp_GREATER_EQUAL, [x[1], x[2]], ""),
                           lambda r, y, c, u, nm: lambda: (r.addCons(y[0] >= y[1], ""), r.addCons(y[0] >= y[2], ""))),
    "addSOS1 native": (lambda m, x, b, u, nm: lambda sos1=_sos1(): m.addSOS(sos1, u),
                       lambda r, y, c, u, nm: lambda: r.addConsSOS1(u, weights=[1, 2, 3], name="")),
    # one objective per model on the facade: its flag is reset before each call (see Gurobi)
    "setObjective": (lambda m, x, b, u, nm: lambda: (setattr(m, "_flag_objective_n", None), m.setObjective(x[0] + 2 * x[1])),
                     lambda r, y, c, u, nm: lambda: (setattr(STANDIN, "_flag_objective_n", None),
                                                     r.setObjective(y[0] + 2 * y[1]))),
    "expr x+2y-3": (lambda m, x, b, u, nm: lambda: x[0] + 2 * x[1] - 3,
                    lambda r, y, c, u, nm: lambda: y[0] + 2 * y[1] - 3),
    "expr row x+y<=3": (lambda m, x, b, u, nm: lambda: x[0] + x[1] <= 3,
                        lambda r, y, c, u, nm: lambda: y[0] + y[1] <= 3),
    "Sum 4": (lambda m, x, b, u, nm: lambda: m.Sum(x),
              lambda r, y, c, u, nm: lambda scip_quicksum=_scip_quicksum_fn(): scip_quicksum(y)),
    "sum 4": (lambda m, x, b, u, nm: lambda: m.sum(x),
              lambda r, y, c, u, nm: lambda scip_quicksum=_scip_quicksum_fn(): scip_quicksum(y)),
    "numVars": (lambda m, x, b, u, nm: lambda: m.numVars(),
                lambda r, y, c, u, nm: lambda: r.getNVars()),
}


# ------------------------------------------------------------------------------------------------
# OR-Tools linear solvers: Model("CBC" | "GLOP" | "SCIP") against pywraplp. A context is (model,
# integer vars, 0-1 vars, names).

def lp_zarn(engine):
    def setup():
        from zarn import Model, Vtype

        m = Model(engine)
        x = [m.addVar(0, 10, Vtype.INTEGER, f"x{i}") for i in range(4)]
        b = [m.addVar(0, 1, Vtype.BINARY, f"b{i}") for i in range(4)]
        return m, x, b, fresh_names()
    return setup


def lp_raw(engine):
    def setup():
        from ortools.linear_solver import pywraplp

        s = pywraplp.Solver.CreateSolver(engine)
        y = [s.IntVar(0, 10, f"x{i}") for i in range(4)]
        c = [s.IntVar(0, 1, f"b{i}") for i in range(4)]
        return s, y, c, fresh_names()
    return setup


def lp_counts(side, ctx):
    e = ctx[0]._Model__model._CommonModelSolver__solver if side == "zarn" else ctx[0]
    return e.NumVariables(), e.NumConstraints()


def lp_installed(engine):
    def check():
        from ortools.linear_solver import pywraplp

        return pywraplp.Solver.CreateSolver(engine) is not None
    return check


def lp_abs(s, y):
    inf = s.infinity()
    p, q = s.NumVar(0, inf, ""), s.NumVar(0, inf, "")
    s.Add(y[1] == p - q, "")
    s.Add(y[0] == p + q, "")
    t = s.IntVar(0, 1, "")
    s.Add(p <= t * 100, "")
    s.Add(q <= (1 - t) * 100, "")


LP = {
    "addVar cont named": (lambda m, x, b, nm: lambda vt_CONTINUOUS=_vt("CONTINUOUS"): m.addVar(0, 5, vt_CONTINUOUS, nm()),
                          lambda s, y, c, nm: lambda: s.NumVar(0, 5, nm())),
    "addVar int named": (lambda m, x, b, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVar(0, 5, vt_INTEGER, nm()),
                         lambda s, y, c, nm: lambda: s.IntVar(0, 5, nm())),
    "addVar bin named": (lambda m, x, b, nm: lambda vt_BINARY=_vt("BINARY"): m.addVar(0, 1, vt_BINARY, nm()),
                         lambda s, y, c, nm: lambda: s.IntVar(0, 1, nm())),
    "addVar unnamed": (lambda m, x, b, nm: lambda: m.addVar(),
                       lambda s, y, c, nm: lambda: s.NumVar(0, s.infinity(), "")),
    "addVars 3": (lambda m, x, b, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVars(3, lb=0, ub=5, vtype=vt_INTEGER, name="v"),
                  lambda s, y, c, nm: lambda: {i: s.IntVar(0, 5, f"v_{i}") for i in range(3)}),
    "addVars 2x3": (lambda m, x, b, nm: lambda: m.addVars(2, 3, name="w"),
                    lambda s, y, c, nm: lambda: {(i, j): s.NumVar(0, s.infinity(), f"w_{(i, j)}")
                                                 for i in range(2) for j in range(3)}),
    "addVars 3 fresh name": (lambda m, x, b, nm: lambda vt_INTEGER=_vt("INTEGER"): m.addVars(3, lb=0, ub=5, vtype=vt_INTEGER, name=nm()),
                             lambda s, y, c, nm: lambda: (lambda k: {i: s.IntVar(0, 5, f"{k}_{i}") for i in range(3)})(nm())),
    "addConstr <= named": (lambda m, x, b, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7, nm()),
                           lambda s, y, c, nm: lambda: s.Add(y[0] + 2 * y[1] <= 7, nm())),
    "addConstr <= unnamed": (lambda m, x, b, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7, ""),
                             lambda s, y, c, nm: lambda: s.Add(y[0] + 2 * y[1] <= 7)),
    "addConstr == unnamed": (lambda m, x, b, nm: lambda: m.addConstr(x[0] == x[1], ""),
                             lambda s, y, c, nm: lambda: s.Add(y[0] == y[1])),
    "addConstr prebuilt": (lambda m, x, b, nm: (lambda row: lambda: m.addConstr(row, ""))(x[0] + 2 * x[1] <= 7),
                           lambda s, y, c, nm: (lambda row: lambda: s.Add(row))(y[0] + 2 * y[1] <= 7)),
    "addConstr same name": (lambda m, x, b, nm: lambda: m.addConstr(x[0] + 2 * x[1] <= 7, "cap"),
                            lambda s, y, c, nm: lambda: s.Add(y[0] + 2 * y[1] <= 7, "cap")),
    "addRange": (lambda m, x, b, nm: lambda: m.addRange(x[0] + x[1], 1, 5, ""),
                 lambda s, y, c, nm: lambda: (lambda e: (s.Add(e >= 1, ""), s.Add(e <= 5, "")))(y[0] + y[1])),
    "addConstrs 3": (lambda m, x, b, nm: lambda: m.addConstrs([x[0] + x[1] <= 5, x[1] + x[2] <= 5, x[2] + x[3] <= 5], "c"),
                     lambda s, y, c, nm: lambda: [s.Add(e, f"c_{i}") for i, e in enumerate(
                         [y[0] + y[1] <= 5, y[1] + y[2] <= 5, y[2] + y[3] <= 5])]),
    "addConstrs 3 fresh name": (lambda m, x, b, nm: lambda: m.addConstrs([x[0] + x[1] <= 5, x[1] + x[2] <= 5,
                                                                          x[2] + x[3] <= 5], nm()),
                                lambda s, y, c, nm: lambda: (lambda k: [s.Add(e, f"{k}_{i}") for i, e in enumerate(
                                    [y[0] + y[1] <= 5, y[1] + y[2] <= 5, y[2] + y[3] <= 5])])(nm())),
    "addIndicator": (lambda m, x, b, nm: lambda: m.addIndicator(b[0], 1, x[0] + x[1] <= 3, ""),
                     lambda s, y, c, nm: lambda: s.Add(y[0] + y[1] - 17 * (1 - c[0]) <= 3, "")),
    "addGenConstrAnd": (lambda m, x, b, nm: lambda: m.addGenConstrAnd(b[0], [b[1], b[2]], ""),
                        lambda s, y, c, nm: lambda: (s.Add(c[0] <= c[1], ""), s.Add(c[0] <= c[2], ""),
                                                     s.Add(c[0] >= c[1] + c[2] - 1, ""))),
    "addGenConstrOr": (lambda m, x, b, nm: lambda: m.addGenConstrOr(b[0], [b[1], b[2]], ""),
                       lambda s, y, c, nm: lambda: (s.Add(c[0] >= c[1], ""), s.Add(c[0] >= c[2], ""),
                                                    s.Add(c[0] <= c[1] + c[2], ""))),
    "addGenConstrMultiply": (lambda m, x, b, nm: lambda: m.addGenConstrMultiply(x[2], [b[0], x[1]], ""),
                             lambda s, y, c, nm: lambda: (s.Add(y[2] <= c[0] * 10, ""), s.Add(y[2] >= c[0] * 0, ""),
                                                          s.Add(y[2] <= y[1] - (1 - c[0]) * 0, ""),
                                                          s.Add(y[2] >= y[1] - (1 - c[0]) * 10, ""))),
    "addGenConstrAbs M": (lambda m, x, b, nm: lambda: m.addGenConstrAbs(x[0], x[1], 100, ""),
                          lambda s, y, c, nm: lambda: lp_abs(s, y)),
    "addGenConstrMax >=": (lambda m, x, b, nm: lambda cmp_GREATER_EQUAL=_cmp("GREATER_EQUAL"): m.addGenConstrMax(x[0], cmp_GREATER_EQUAL, [x[1], x[2]], ""),
                           lambda s, y, c, nm: lambda: (s.Add(y[0] >= y[1], ""), s.Add(y[0] >= y[2], ""))),
    # one objective per model on the facade: its flag is reset before each call (see Gurobi)
    "setObjective": (lambda m, x, b, nm: lambda: (setattr(m, "_flag_objective_n", None), m.setObjective(x[0] + 2 * x[1])),
                     lambda s, y, c, nm: lambda: (setattr(STANDIN, "_flag_objective_n", None), s.Minimize(y[0] + 2 * y[1]))),
    "expr x+2y-3": (lambda m, x, b, nm: lambda: x[0] + 2 * x[1] - 3,
                    lambda s, y, c, nm: lambda: y[0] + 2 * y[1] - 3),
    "expr row x+y<=3": (lambda m, x, b, nm: lambda: x[0] + x[1] <= 3,
                        lambda s, y, c, nm: lambda: y[0] + y[1] <= 3),
    "Sum 4": (lambda m, x, b, nm: lambda: m.Sum(x),
              lambda s, y, c, nm: lambda: s.Sum(y)),
    "numVars": (lambda m, x, b, nm: lambda: m.numVars(),
                lambda s, y, c, nm: lambda: s.NumVariables()),
}


# ------------------------------------------------------------------------------------------------
# The backends: (engine module, installed check, zarn setup, raw setup, cases, counts, release per side)

def close_zarn(ctx):
    ctx[0].close()


def module_installed(name):
    return lambda: importlib.util.find_spec(name) is not None


def nothing(ctx):
    pass


BACKENDS = {
    "cpsat": dict(installed=module_installed("ortools"), zarn=cpsat_zarn, raw=cpsat_raw, cases=CPSAT,
                  counts=cpsat_counts, release=(nothing, nothing)),
    "cpo": dict(installed=module_installed("docplex"), zarn=cpo_zarn, raw=cpo_raw, cases=CPO, counts=cpo_counts,
                release=(nothing, nothing)),
    "gurobi": dict(installed=module_installed("gurobipy"), zarn=gurobi_zarn, raw=gurobi_raw, cases=GUROBI,
                   counts=gurobi_counts, release=(close_zarn, lambda ctx: ctx[0].dispose())),
    "cplex": dict(installed=lambda: module_installed("docplex")() and module_installed("cplex")(), zarn=cplex_zarn,
                  raw=cplex_raw, cases=CPLEX, counts=cplex_counts, release=(close_zarn, lambda ctx: ctx[0].end())),
    "scip": dict(installed=module_installed("pyscipopt"), zarn=scip_zarn, raw=scip_raw, cases=SCIP,
                 counts=scip_counts, release=(nothing, nothing)),
}
for _name, _engine in (("cbc", "CBC"), ("glop", "GLOP"), ("or-scip", "SCIP")):
    BACKENDS[_name] = dict(installed=lp_installed(_engine), zarn=lp_zarn(_engine), raw=lp_raw(_engine), cases=LP,
                           counts=lp_counts, release=(nothing, nothing))


def maker(backend, case, side):
    """A function that makes a fresh model on `side` and returns the case's callable on it and a release
    function (both outside any timed or counted part)."""
    b = BACKENDS[backend]
    setup, release = (b["zarn"], b["release"][0]) if side == "zarn" else (b["raw"], b["release"][1])
    body = b["cases"][case][0 if side == "zarn" else 1]

    def make():
        ctx = setup()
        return body(*ctx), lambda: release(ctx)
    return make


def verify(backend, cases, width):
    """Two calls on each side: both engine models must end with the same counts (and LP text)."""
    b = BACKENDS[backend]
    bad = 0
    for case in cases:
        found = {}
        try:
            for side in ("zarn", "raw"):
                ctx = (b["zarn"] if side == "zarn" else b["raw"])()
                before = b["counts"](side, ctx)
                fn = b["cases"][case][0 if side == "zarn" else 1](*ctx)
                fn(), fn()
                after = b["counts"](side, ctx)
                found[side] = (before, after)
                (b["release"][0] if side == "zarn" else b["release"][1])(ctx)
        except Exception as e:
            print(f"  {case:<{width}} ERROR on {side}: {type(e).__name__}: {str(e)[:150]}", flush=True)
            bad += 1
            continue
        same = found["zarn"] == found["raw"]
        bad += not same
        z_after, r_after = found["zarn"][1], found["raw"][1]
        shown = lambda c: c[0] if isinstance(c[0], tuple) else c  # noqa: E731
        print(f"  {case:<{width}} {'same' if same else 'DIFFERENT'}  zarn {shown(z_after)}  raw {shown(r_after)}",
              flush=True)
        if not same and not isinstance(z_after[0], int):
            import difflib

            for line in list(difflib.unified_diff(r_after[1], z_after[1], "raw", "zarn", lineterm=""))[:20]:
                print("     ", line)
    return bad


def counted_child(key, side, calls):
    backend, case = key.split(":", 1)
    harness.run_calls(maker(backend, case, side), calls)


def main():
    child = harness.child_args(sys.argv)
    if child:
        counted_child(*child)
        return
    ap = argparse.ArgumentParser(description="Per-call cost of zarn operations against the engines' own calls.")
    ap.add_argument("--backends", help=f"a comma-separated selection of {', '.join(BACKENDS)} (default: all)")
    ap.add_argument("--cases", help="a comma-separated selection of the cases (default: all of each backend; a "
                                    "backend without any of them is left out)")
    ap.add_argument("--calls", type=int, default=2000, help="calls per batch (each batch on a fresh model)")
    ap.add_argument("--rounds", type=int, default=5, help="batches per side (medians)")
    ap.add_argument("--instructions", action="store_true", help="instructions per call (callgrind)")
    ap.add_argument("--keep", help="with --instructions: keep the profiles in this directory")
    ap.add_argument("--verify", action="store_true", help="check that both sides build the same thing")
    ap.add_argument("--list", action="store_true", help="list the cases of each backend")
    args = ap.parse_args()

    backends = [s.strip() for s in args.backends.split(",")] if args.backends else list(BACKENDS)
    for name in backends:
        if name not in BACKENDS:
            raise SystemExit(f"unknown backend {name!r}; backends: {', '.join(BACKENDS)}")
    wanted = [c.strip() for c in args.cases.split(",")] if args.cases else None
    if wanted:
        known = set().union(*(BACKENDS[n]["cases"] for n in backends))
        for c in wanted:
            if c not in known:
                raise SystemExit(f"unknown case {c!r} for {', '.join(backends)}")
    if args.instructions and not harness.available():
        raise SystemExit("instruction counts need valgrind")

    script = os.path.abspath(__file__)
    bad = 0
    for name in backends:
        b = BACKENDS[name]
        cases = [c for c in b["cases"] if wanted is None or c in wanted]
        if args.list:
            print(f"{name}: " + ", ".join(cases))
            continue
        if not cases:
            continue
        if not b["installed"]():
            print(f"{name}: engine not installed, skipped", flush=True)
            continue
        width = max(len(c) for c in cases)
        if args.verify:
            print(f"{name}: counts after two calls on each side", flush=True)
            bad += verify(name, cases, width)
        elif args.instructions:
            print(f"{name}: instructions per call (callgrind, {args.calls} counted calls on a fresh model)", flush=True)
            for case in cases:
                key = f"{name}:{case}"
                z = harness.count(script, key, "zarn", args.calls, harness.profile_file(args.keep, key, "zarn"))
                r = harness.count(script, key, "raw", args.calls, harness.profile_file(args.keep, key, "raw"))
                print(f"  {case:<{width}} zarn {z:9.0f}  raw {r:9.0f}  zarn/raw {z / r:6.3f}", flush=True)
        else:
            print(f"{name}: thread CPU time per call, medians of {args.rounds} batches of {args.calls} calls "
                  "(fresh model per batch), sides alternating", flush=True)
            for case in cases:
                try:
                    z, r = harness.alternate_calls(maker(name, case, "zarn"), maker(name, case, "raw"),
                                                   args.rounds, args.calls)
                except Exception as e:  # one failing case does not stop the others
                    print(f"  {case:<{width}} ERROR {type(e).__name__}: {str(e)[:150]}", flush=True)
                    bad += 1
                    continue
                print(f"  {case:<{width}} zarn {z * 1e9:8.0f} ns  raw {r * 1e9:8.0f} ns  zarn/raw {z / r:6.3f}"
                      f"   load {harness.load_average()}", flush=True)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
