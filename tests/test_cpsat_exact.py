"""General constraints of CP-SAT models hold exactly, whatever the bounds, and a call that raises
leaves the model as it was. Checked against brute-force enumeration of small domains."""
import itertools

import pytest

from zarn import CpModel
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus, SOSType, Vtype
from zarn.utilx import is_bool_var

cp_model = pytest.importorskip("ortools.sat.python.cp_model")
Domain = pytest.importorskip("ortools.util.python.sorted_interval_list").Domain

OPT = OptimizationStatus.OPTIMAL
LE, EQ, GE = CmpType.LESS_EQUAL, CmpType.EQUAL, CmpType.GREATER_EQUAL
HOLDS = {LE: lambda a, b: a <= b, EQ: lambda a, b: a == b, GE: lambda a, b: a >= b}


def solutions(m, variables):
    """Every solution of the model, as tuples of the variables' values in the model's units."""
    found = set()
    backend = m._model

    class Collect(cp_model.CpSolverSolutionCallback):
        def on_solution_callback(self):
            found.add(tuple(self.value(v) / (v._scale_factor or 1) for v in variables))

    solver = cp_model.CpSolver()
    solver.parameters.enumerate_all_solutions = True
    solver.parameters.num_workers = 1
    solver.solve(backend._CpModelSolver__model, Collect())
    return found


def sizes(m):
    proto = m._model._CpModelSolver__model_proto
    return len(proto.variables), len(proto.constraints), m.numConstraints(), m.numVars()


# ---------------------------------------------------------------------------------------------
# Indicators: binvar == binval enforces lhs <sense> rhs, with or without M.


@pytest.mark.parametrize("sense", [LE, EQ, GE], ids=["le", "eq", "ge"])
@pytest.mark.parametrize("binval", [True, False, 1, 0])
@pytest.mark.parametrize("M", ["omitted", None, 40])
def test_indicator_matches_brute_force(sense, binval, M):
    m = CpModel("CP")
    x, y = m.addVar(0, 3, name="x"), m.addVar(0, 3, name="y")
    b = m.addVar(0, 1, Vtype.BINARY, name="b")
    kw = {} if M == "omitted" else {"M": M}
    m.addGenConstrIndicator(b, binval, 2 * x + 2 * y, sense, 7 - y, **kw)
    expected = {
        (vx, vy, vb)
        for vx, vy, vb in itertools.product(range(4), range(4), range(2))
        if vb != bool(binval) or HOLDS[sense](2 * vx + 2 * vy, 7 - vy)
    }
    assert solutions(m, [x, y, b]) == expected


def test_indicator_refuses_a_switch_that_is_not_binary():
    m = CpModel("CP")
    x, s = m.addVar(0, 3, name="x"), m.addVar(0, 3, name="s")
    before = sizes(m)
    with pytest.raises(RuntimeError, match="s is not a binary variable"):
        m.addGenConstrIndicator(s, True, x, LE, 1)
    with pytest.raises(ValueError, match="nan"):
        m.addGenConstrIndicator(m.addVar(0, 1, Vtype.BINARY), True, x, LE, 1, M=float("nan"))
    assert sizes(m)[1:3] == before[1:3]


# A switch whose domain in the engine's model description was rewritten through the engine: only the
# description [0, 1] makes a 0-1 variable; a fixed or empty one is no binary variable, and one that
# is not a single interval within [0, 1] is no Boolean literal for the engine.
SWITCH_DOMAINS = {
    "0..1": ([0, 1], None, None),
    "fixed at 0": ([0, 0], RuntimeError, "is not a binary variable"),
    "fixed at 1": ([1, 1], RuntimeError, "is not a binary variable"),
    "empty interval": ([1, 0], RuntimeError, "is not a binary variable"),
    "two single values": ([0, 0, 1, 1], TypeError, "is not a 0-1 variable"),
    "overlapping intervals": ([0, 1, 1, 1], TypeError, "is not a 0-1 variable"),
    "wider": ([-1, 1], TypeError, "is not a 0-1 variable"),
}


@pytest.mark.parametrize("name", ["b", "开关(0..1)"])
@pytest.mark.parametrize("domain, error, text", SWITCH_DOMAINS.values(), ids=SWITCH_DOMAINS.keys())
def test_indicator_reads_the_switch_domain_the_engine_holds(domain, error, text, name):
    m = CpModel("CP")
    x = m.addVar(0, 3, name="x")
    b = m.addVar(0, 1, Vtype.BINARY, name=name)
    described = b.proto.domain
    described.clear()
    for v in domain:
        described.append(v)
    before = sizes(m)
    if error is None:
        m.addIndicator(b, 1, x <= 1, "i")
        assert sizes(m)[1] == before[1] + 1
        assert solutions(m, [x, b]) == {(vx, vb) for vx in range(4) for vb in range(2) if not vb or vx <= 1}
        return
    with pytest.raises(error, match=text):
        m.addIndicator(b, 1, x <= 1, "i")
    assert sizes(m) == before


def _rewritten(m, name, flat):
    v = m.addVar(0, 1, Vtype.BINARY, name=name)
    v.proto.domain.clear()
    v.proto.domain.extend(flat)
    return v


# What the 0-1 checks of the logical constraints take: a variable whose UB is 1 and whose LB is 0, as
# the variable's own properties read them (a domain of its own included).
ZERO_ONE = {
    "binary": lambda m: m.addVar(0, 1, Vtype.BINARY, name="v"),
    "integer 0..1": lambda m: m.addVar(0, 1, Vtype.INTEGER, name="v"),
    "integer 0..3": lambda m: m.addVar(0, 3, Vtype.INTEGER, name="v"),
    "named like a domain": lambda m: m.addVar(0, 3, Vtype.INTEGER, name="v(0..1)"),
    "fixed at 0": lambda m: _rewritten(m, "v", [0, 0]),
    "fixed at 1": lambda m: _rewritten(m, "v", [1, 1]),
    "two single values": lambda m: _rewritten(m, "v", [0, 0, 1, 1]),
    "wider": lambda m: _rewritten(m, "v", [-1, 1]),
    "a domain of its own": lambda m: _own_domain(m.addVar(0, 3, Vtype.INTEGER, name="v"), 0, 1),
    "a narrower domain of its own": lambda m: _own_domain(m.addVar(0, 1, Vtype.BINARY, name="v"), 1, 1),
}


def _own_domain(v, lo, hi):
    v._domain = Domain(lo, hi)
    return v


@pytest.mark.parametrize("make", ZERO_ONE.values(), ids=ZERO_ONE.keys())
def test_zero_one_checks_read_the_bounds_the_variable_gives(make):
    m = CpModel("CP")
    r = m.addVar(0, 1, Vtype.BINARY, name="r")
    v = make(m)
    binary = v.UB == 1 and v.LB == 0
    assert is_bool_var(v) is binary
    before = sizes(m)
    if binary:
        m.addGenConstrAnd(r, [r, v])
        assert sizes(m)[1] > before[1]
    else:
        with pytest.raises(RuntimeError, match="v.* is not a binary variable"):
            m.addGenConstrAnd(r, [r, v])
        assert sizes(m) == before


def test_zero_one_checks_read_the_bounds_again_at_each_call():
    m = CpModel("CP")
    r, v = m.addVar(0, 1, Vtype.BINARY, name="r"), m.addVar(0, 1, Vtype.BINARY, name="v")
    for add in (m.addGenConstrAnd, m.addGenConstrOr, m.addGenConstrXOr):
        add(r, [r, v])
    v.proto.domain.clear()  # fixed at 0 since: no binary variable any more
    v.proto.domain.extend([0, 0])
    before = sizes(m)
    for add in (m.addGenConstrAnd, m.addGenConstrOr, m.addGenConstrXOr):
        with pytest.raises(RuntimeError, match="v is not a binary variable"):
            add(r, [r, v])
    assert sizes(m) == before and is_bool_var(r) and not is_bool_var(v)


# ---------------------------------------------------------------------------------------------
# k of n: the number of constraints that hold compared with ok_num as asked.

ROWS = {
    "plain": (lambda x, y: [x + y <= 3, x - y >= 1, x == 2], lambda a, b: [a + b <= 3, a - b >= 1, a == 2]),
    "not equal": (lambda x, y: [x != 1, y != x, 2 * x + y >= 5], lambda a, b: [a != 1, b != a, 2 * a + b >= 5]),
    "always true": (lambda x, y: [x >= 0, y <= 9], lambda a, b: [True, True]),
}


@pytest.mark.parametrize("rows", ROWS.values(), ids=ROWS.keys())
@pytest.mark.parametrize("cmp", [LE, EQ, GE], ids=["le", "eq", "ge"])
@pytest.mark.parametrize("ok", [0, 1, 2, 3])
def test_k_of_n_matches_brute_force(rows, cmp, ok):
    build, truth = rows
    m = CpModel("CP")
    x, y = m.addVar(0, 3, name="x"), m.addVar(0, 3, name="y")
    m.addConstrOr(build(x, y), ok, cmp)
    expected = {(a, b) for a in range(4) for b in range(4) if HOLDS[cmp](sum(truth(a, b)), ok)}
    assert {s[:2] for s in solutions(m, [x, y])} == expected


@pytest.mark.parametrize("cmp", [LE, EQ, GE], ids=["le", "eq", "ge"])
@pytest.mark.parametrize("ok", [1, 1.5])
def test_k_of_n_in_scaled_models(cmp, ok):
    m = CpModel("CP", enable_scale=True)
    x = m.addVar(0, 2, name="x", scale_factor=2)  # 0, 0.5, ..., 2
    y = m.addVar(0, 2, name="y")
    m.addConstrOr([x + y <= 1.5, x >= 1, 0.5 * y == x], ok, cmp)
    values = [v / 2 for v in range(5)]
    expected = {
        (a, b)
        for a in values
        for b in range(3)
        if HOLDS[cmp]((a + b <= 1.5) + (a >= 1) + (0.5 * b == a), ok)
    }
    assert solutions(m, [x, y]) == expected


# ---------------------------------------------------------------------------------------------
# Step functions: segment k between x_range[k - 1] and x_range[k] (ends included) gives y the level
# y_range[k] under the sense cmp_type[k].


@pytest.mark.parametrize("senses", [EQ, [LE, EQ, GE], [GE, LE, EQ]], ids=["eq", "le-eq-ge", "ge-le-eq"])
def test_step_function_matches_brute_force(senses):
    m = CpModel("CP")
    x, y = m.addVar(0, 6, name="x"), m.addVar(0, 40, name="y")
    xs, ys = [2.5, 4], [10, 20, 30]
    m.addGenConstrPWL(x, y, xs, ys, senses)
    cmps = senses if isinstance(senses, list) else [senses] * 3
    lo, hi = [-1] + xs, xs + [99]
    expected = {
        (a, b)
        for a in range(7)
        for b in range(41)
        if any(lo[k] <= a <= hi[k] and HOLDS[cmps[k]](b, ys[k]) for k in range(3))
    }
    assert solutions(m, [x, y]) == expected


# ---------------------------------------------------------------------------------------------
# Wide bounds: no big-M, no cap at INFINITY (10**12).

BIG = 5 * 10**12


def test_general_constraints_hold_beyond_the_packages_infinity():
    m = CpModel("CP")
    x = m.addVar(0, BIG, name="x")
    y = m.addVar(-BIG, BIG, name="y")
    b = m.addVar(0, 1, Vtype.BINARY, name="b")
    m.addGenConstrIndicator(b, True, x, GE, 4 * 10**12)  # b on needs x beyond INFINITY
    m.addConstr(b == 1)
    z = m.addVar(-BIG, BIG, name="z")
    m.addGenConstrMax(z, EQ, [x, y, 3])  # z = max(x, y, 3)
    w = m.addVar(-BIG, BIG, name="w")
    m.addGenConstrMin(w, EQ, [y, -3 * 10**12])
    p = m.addVar(-BIG, BIG, name="p")
    m.addGenConstrMultiply(p, [b, y])  # p = b * y
    s = m.addVar(-BIG, BIG, name="s")
    m.addGenConstrPWL(x, s, [2 * 10**12], [-4 * 10**12, 4 * 10**12])  # s = 4e12 right of 2e12
    m.setObjective(z + p - w + s)
    assert m.optimize(ObjType.MAXIMIZE) == OPT
    assert x.X >= 4 * 10**12  # any such x gives the optimum
    assert (y.X, z.X, w.X, p.X, s.X) == (BIG, BIG, -3 * 10**12, BIG, 4 * 10**12)
    m.clear()
    m.setObjective(y)
    assert m.optimize(ObjType.MINIMIZE) == OPT
    assert y.X == -BIG and w.X == -BIG and p.X == -BIG and z.X == x.X >= 4 * 10**12


@pytest.mark.parametrize("kind", [SOSType.SOS1, SOSType.SOS2])
def test_sos_sets_hold_for_wide_and_negative_members(kind):
    m = CpModel("CP")
    xs = [m.addVar(-BIG, BIG, name=f"x{i}") for i in range(4)]
    m.addSOS(kind, xs)
    m.setObjective(xs[0] + xs[1] + xs[2] + xs[3])
    assert m.optimize(ObjType.MAXIMIZE) == OPT
    assert m.ObjVal == (BIG if kind == SOSType.SOS1 else 2 * BIG)
    assert m.optimize(ObjType.MINIMIZE) == OPT
    assert m.ObjVal == (-BIG if kind == SOSType.SOS1 else -2 * BIG)


def test_sos_matches_brute_force():
    for kind in (SOSType.SOS1, SOSType.SOS2):
        m = CpModel("CP")
        xs = [m.addVar(-1, 1, name=f"x{i}") for i in range(4)]
        m.addSOS(kind, xs)
        nonzero = lambda v: [i for i, a in enumerate(v) if a]  # noqa: E731
        ok = (lambda v: len(nonzero(v)) <= 1) if kind == SOSType.SOS1 else (
            lambda v: len(nonzero(v)) <= 1 or (len(nonzero(v)) == 2 and nonzero(v)[1] - nonzero(v)[0] == 1))
        expected = {v for v in itertools.product(range(-1, 2), repeat=4) if ok(v)}
        assert solutions(m, xs) == expected


# ---------------------------------------------------------------------------------------------
# Scaled maximum and minimum: the target keeps the factor it was made with.


@pytest.mark.parametrize("is_max", [True, False])
def test_scaled_min_max_keep_the_targets_units(is_max):
    m = CpModel("CP", enable_scale=True)
    t = m.addVar(-1.7, 3.3, name="t", scale_factor=10)
    a = m.addVar(0, 5, name="a", scale_factor=4)  # 0, 0.25, ..., 5
    b = m.addVar(0, 5, name="b", scale_factor=4)
    m.addConstr(t <= 3.3)
    (m.addCpGenConstrMax if is_max else m.addCpGenConstrMin)(t, [a, b, 0.5])
    assert t._scale_factor == 10
    m.setObjective(t)
    assert m.optimize(ObjType.MAXIMIZE) == OPT
    # the largest value within t's declared bounds (a multiple of 0.1) that the maximum (minimum)
    # of multiples of 0.25 can take
    assert t.X == (3.0 if is_max else 0.5)
    assert -1.7 <= t.X <= 3.3
    picked = (max if is_max else min)(a.X, b.X, 0.5)
    assert t.X == picked


def test_scaled_max_of_a_01_target():
    m = CpModel("CP", enable_scale=True)
    t = m.addVar(0, 1, name="t")
    a = m.addVar(0, 1, name="a", scale_factor=10)
    m.addCpGenConstrMax(t, [a, 0.3])
    assert t._scale_factor is None
    m.setObjective(t)
    assert m.optimize(ObjType.MAXIMIZE) == OPT and t.X == 1 and a.X == 1
    assert m.optimize(ObjType.MINIMIZE) == OPT and t.X == 1  # t is an integer of [0, 1] at least 0.3


# ---------------------------------------------------------------------------------------------
# A call that raises leaves the model as it was: a bad argument at the end of a list.

BAD = {
    "cp max": lambda m, x, y, b: m.addCpGenConstrMax(x, [b, "3"]),
    "cp min": lambda m, x, y, b: m.addCpGenConstrMin(x, [y, None]),
    "all different": lambda m, x, y, b: m.addCpGenConstrAllDifferent([x, y, "z"]),
    "element": lambda m, x, y, b: m.addCpElement(b, [x, y, "a"], x),
    "bool or": lambda m, x, y, b: m.addCpBoolTrueOr([b, "c"]),
    "exactly num": lambda m, x, y, b: m.addCpExactlyNumIsTrue([b, b, "c"], 2),
    "allowed": lambda m, x, y, b: m.addCpAllowedAssignments([x, y], [(0, 1), (1, "a")]),
    "inverse": lambda m, x, y, b: m.addCpInverse([x, y], [y, "x"]),
    "multiplication": lambda m, x, y, b: m.addCpGenConstrMultiplication(x, [y, "b"]),
    "reservoir": lambda m, x, y, b: m.addCpGenConstrFlowBalance([x, y], [1, "a"], 0, 2, [b, b]),
    "automaton": lambda m, x, y, b: m.addCpGenConstrAutomaton([x, y], 0, [1], [(0, 0, 1), (1, "a", 0)]),
    "interval": lambda m, x, y, b: m.newIntervalVar(x, 2, x + 2, "p"),
    "and": lambda m, x, y, b: m.addGenConstrAnd(b, [b, "c"]),
    "xor": lambda m, x, y, b: m.addGenConstrXOr(b, [b, y]),
    "indicator": lambda m, x, y, b: m.addGenConstrIndicator(b, True, x, EQ, "3"),
    "step function": lambda m, x, y, b: m.addGenConstrPWL(x, y, [1, 2], [0, 1, "a"]),
    "max of the contract": lambda m, x, y, b: m.addGenConstrMax(x, EQ, [y, "3"]),
    "min of the contract": lambda m, x, y, b: m.addGenConstrMin(x, GE, [y, None]),
    "product": lambda m, x, y, b: m.addGenConstrMultiply(x, [b, "y"]),
    "k of n": lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2, "r"]),
    "k of n count": lambda m, x, y, b: m.addConstrOr([x <= 1, y >= 2], "1"),
    "sos": lambda m, x, y, b: m.addSOS(SOSType.SOS1, [x, y, "z"]),
    "rows": lambda m, x, y, b: m.addConstrs([x <= 4, "r"]),
    "hint": lambda m, x, y, b: m.setHint([(x, 1), (y, "a")]),
    "assumptions": lambda m, x, y, b: m.addCpBoolAssumptions([b, "c"]),
    "expression in domain": lambda m, x, y, b: m.addCpExprInDomain(x + y, CpDomain.fromValue([1, "a"])),
    "family": lambda m, x, y, b: m.addVars(["a", "b\0"], lb=0, ub=3, name="v"),
    "family of the backend": lambda m, x, y, b: m._model.addVars(["a", "b\0"], lb=0, ub=3, name="v"),
    "family from a domain": lambda m, x, y, b: m.addVarsFromDomain(["a", "b\0"], domain=CpDomain.fromValue([1]), name="w"),
    # Variables and ints only: these reach the engine without a rollback once their checks pass.
    "indicator on an integer switch": lambda m, x, y, b: m.addIndicator(x, 1, x + y <= 3),
    "indicator with a bad name": lambda m, x, y, b: m.addIndicator(b, 1, x + y <= 3, "i\0"),
    "bool or of an integer variable": lambda m, x, y, b: m.addCpBoolTrueOr([b, x]),
    "bool or with a bad name": lambda m, x, y, b: m.addCpBoolTrueOr([b, ~b], "o\0"),
    "interval of negative size": lambda m, x, y, b: m.newIntervalVar(x, -1, y, "p"),
    "interval with a bad name": lambda m, x, y, b: m.newIntervalVar(x, 2, y, "p\0"),
    "interval of another model": lambda m, x, y, b: m.newIntervalVar(x, 2, CpModel("CP").addVar(0, 5), "p"),
    "table with a short row": lambda m, x, y, b: m.addCpAllowedAssignments([x, y], [(0, 1), (1,)]),
    "table beyond 64 bits": lambda m, x, y, b: m.addCpAllowedAssignments([x, y], [(0, 2**70)]),
    "all different beyond 64 bits": lambda m, x, y, b: m.addCpGenConstrAllDifferent([x, 2**70]),
    "max of another model": lambda m, x, y, b: m.addCpGenConstrMax(x, [y, CpModel("CP").addVar(0, 5)]),
    "range with a bad bound": lambda m, x, y, b: m.addRange(x + y, 1, "a"),
    "range with a bad name": lambda m, x, y, b: m.addRange(x + y, 1, 2, "r\0"),
    "expression in a domain with a bad name": lambda m, x, y, b: m.addCpExprInDomain(x + y, CpDomain.fromValue([1]), "e\0"),
    "indicator of an expression with a bad name": lambda m, x, y, b: m.addIndicator(b, 1, x + y - 1 <= 3, "i\0"),
    "map domain of a string": lambda m, x, y, b: m.addCpMapDomain(x, [b, "c"], 0),
    # Real coefficients, which the engine refuses once it has started on the constraint.
    "range of a real expression": lambda m, x, y, b: m.addRange(x * 1.5 + y, 0, 5),
    "expression of reals in a domain": lambda m, x, y, b: m.addCpExprInDomain(x * 1.5 + y, CpDomain.fromValue([1])),
    "indicator of a real row": lambda m, x, y, b: m.addIndicator(b, 1, x * 1.5 + y <= 3),
    "interval of a real start": lambda m, x, y, b: m.newIntervalVar(x * 1.5, 2, None, None, "i"),
}


@pytest.mark.parametrize("op", BAD.values(), ids=BAD.keys())
def test_a_call_that_raises_changes_nothing(op):
    m = CpModel("CP")
    x, y = m.addVar(0, 5, name="x"), m.addVar(0, 5, name="y")
    b = m.addVar(0, 1, Vtype.BINARY, name="b")
    m.addConstr(x + y <= 7)
    m.addCpBoolAssumptions([b])
    before = sizes(m)
    with pytest.raises(Exception):
        op(m, x, y, b)
    assert sizes(m) == before
    proto = m._model._CpModelSolver__model_proto
    assert not proto.solution_hint.vars and list(proto.assumptions) == [b.Index()]
    m.setObjective(x + 2 * y)
    assert m.optimize(ObjType.MAXIMIZE) == OPT and m.ObjVal == 12
