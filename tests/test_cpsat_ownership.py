"""CP-SAT models refuse variables, literals, expressions and intervals of another model.

The engine keeps variables as indices into their model and merges the terms of an expression by
index: a variable of another model at the index of one of this model would silently stand for
it. Every operation refuses it with ValueError before anything reaches the engine, and the model
stays as it was."""
import numpy as np
import pytest

from zarn import CpModel
from zarn.callback import ICpSolutionCallback
from zarn.constants import CmpType, CpDomain, ObjType, OptimizationStatus, SOSType, Vtype

pytest.importorskip("ortools.sat.python.cp_model")

FOREIGN = "of this model: it belongs to another model"


class Pair:
    """A model and another one whose variables have the same indices: x, y and b here; p, q and
    ob there (x and p index 0, y and q index 1, b and ob index 2)."""

    def __init__(self, scaled=False):
        self.m = CpModel("CP", enable_scale=scaled)
        self.o = CpModel("CP", enable_scale=scaled)
        m, o = self.m, self.o
        self.x, self.y = m.addVar(0, 5, name="x"), m.addVar(0, 5, name="y")
        self.b = m.addVar(0, 1, Vtype.BINARY, name="b")
        self.c = m.addVar(0, 1, Vtype.BINARY, name="c")
        self.p, self.q = o.addVar(0, 5, name="p"), o.addVar(0, 5, name="q")
        self.ob = o.addVar(0, 1, Vtype.BINARY, name="ob")
        self.oc = o.addVar(0, 1, Vtype.BINARY, name="oc")
        self.ih = m.newIntervalVar(self.x, 2, name="ih")
        self.it = o.newIntervalVar(self.p, 2, name="it")
        m.addConstr(self.x + self.y <= 7, "base")

    def sizes(self):
        backend = self.m._model
        proto = backend._CpModelSolver__model_proto
        return (
            len(proto.variables),
            len(proto.constraints),
            len(proto.solution_hint.vars),
            len(proto.assumptions),
            backend.numConstraints(),
            backend.numVars(),
        )


def interval_here(t):
    return t.ih


def interval_there(t):
    return t.it


DOMAIN = CpDomain.fromInterval([[0, 3]])

# Each operation is given the pair; it uses one foreign variable (or interval) next to this
# model's own, the foreign one at the index of an own one of the same expression where it can.
OPERATIONS = {
    "row x + y <= q": lambda t: t.m.addConstr(t.x + t.y <= t.q),
    "row x + y == q": lambda t: t.m.addConstr(t.x + t.y == t.q),
    "row Sum <= q": lambda t: t.m.addConstr(t.m.Sum([t.x, t.y]) <= t.q),
    "row x + y <= p + q": lambda t: t.m.addConstr(t.x + t.y <= t.p + t.q),
    "row q >= x + y": lambda t: t.m.addConstr(t.q >= t.x + t.y),
    "row built in steps": lambda t: t.m.addConstr(sum([t.x, t.y, -t.q, 2]) <= 3),
    "row of an in-place sum": lambda t: t.m.addConstr(inplace(t.x + t.y, t.q) <= 3),
    "row weighted sum": lambda t: t.m.addConstr(t.m.Sum([2 * t.x, t.y, -1 * t.q]) >= 1),
    "rows of addConstrs": lambda t: t.m.addConstrs([t.x <= 4, t.x + t.y <= t.q], "r"),
    "addCpConstr": lambda t: t.m.addCpConstr(t.y - t.q <= 2),
    "range": lambda t: t.m.addRange(t.x + t.y - t.q, 0, 3),
    "objective": lambda t: t.m.setObjective(2 * t.x + t.y - t.q),
    "objective n": lambda t: t.m.setObjectiveN(t.x + t.q, 0),
    "and": lambda t: t.m.addGenConstrAnd(t.b, [t.c, t.ob]),
    "or": lambda t: t.m.addGenConstrOr(t.b, [t.c, t.oc]),
    "xor": lambda t: t.m.addGenConstrXOr(t.b, [t.c, t.ob]),
    "indicator switch": lambda t: t.m.addGenConstrIndicator(t.ob, True, t.x, CmpType.LESS_EQUAL, 3),
    "indicator row": lambda t: t.m.addGenConstrIndicator(t.b, True, t.x + t.y - t.q, CmpType.EQUAL, 3),
    "indicator rhs": lambda t: t.m.addGenConstrIndicator(t.b, False, t.y, CmpType.GREATER_EQUAL, t.q),
    "addIndicator switch": lambda t: t.m.addIndicator(t.ob, 1, t.x <= 3),
    "addIndicator row": lambda t: t.m.addIndicator(t.b, 1, t.x + t.y <= t.q),
    "abs result": lambda t: t.m.addGenConstrAbs(t.q, t.x),
    "abs operand": lambda t: t.m.addGenConstrAbs(t.y, t.q),
    "product": lambda t: t.m.addGenConstrMultiply(t.x, [t.b, t.q]),
    "product switch": lambda t: t.m.addGenConstrMultiply(t.x, [t.ob, t.y]),
    "step function y": lambda t: t.m.addGenConstrPWL(t.x, t.q, [2], [1, 3], CmpType.EQUAL),
    "step function x": lambda t: t.m.addGenConstrPWL(t.q, t.y, [2], [1, 3], CmpType.EQUAL),
    "max of the contract": lambda t: t.m.addGenConstrMax(t.x, CmpType.EQUAL, [t.y, t.q]),
    "min of the contract": lambda t: t.m.addGenConstrMin(t.y, CmpType.EQUAL, [t.x, t.q]),
    "k of n": lambda t: t.m.addConstrOr([t.x <= 1, t.x + t.y >= t.q + 2]),
    "sos1": lambda t: t.m.addSOS(SOSType.SOS1, [t.x, t.q]),
    "sos2": lambda t: t.m.addSOS(SOSType.SOS2, [t.x, t.y, t.q]),
    "hint": lambda t: t.m.setHint([(t.x, 1), (t.q, 2)]),
    "assumptions": lambda t: t.m.addCpBoolAssumptions([t.b, t.oc]),
    "negated assumption": lambda t: t.m.addCpBoolAssumptions([t.b, ~t.oc]),
    "interval start": lambda t: t.m.newIntervalVar(t.q, 2),
    "interval size": lambda t: t.m.newIntervalVar(t.x, t.q, t.x + t.q),
    "interval presence": lambda t: t.m.newIntervalVar(t.x, 2, t.x + 2, t.oc),
    "no overlap": lambda t: t.m.addCpNoOverlap([interval_here(t), interval_there(t)]),
    "no overlap of the contract": lambda t: t.m.addNoOverlap([interval_there(t)]),
    "cumulative interval": lambda t: t.m.addCpGenConstrCumulative([interval_there(t)], [1], 2),
    "cumulative demand": lambda t: t.m.addCpGenConstrCumulative([interval_here(t)], [t.q], 2),
    "no overlap 2d": lambda t: t.m.addCpNoOverlap2D([interval_here(t)], [interval_there(t)]),
    "expression in domain": lambda t: t.m.addCpExprInDomain(t.q + t.x, DOMAIN),
    "all different": lambda t: t.m.addCpGenConstrAllDifferent([t.x, t.y + t.q]),
    "cp max": lambda t: t.m.addCpGenConstrMax(t.x, [t.y, t.q]),
    "cp min target": lambda t: t.m.addCpGenConstrMin(t.q, [t.x, t.y]),
    "division": lambda t: t.m.addCpGenConstrDivision(t.x, t.q, 2),
    "modulo": lambda t: t.m.addCpGenConstrModulo(t.x, t.q, 3),
    "multiplication": lambda t: t.m.addCpGenConstrMultiplication(t.x, [t.y, t.q]),
    "element index": lambda t: t.m.addCpElement(t.q, [t.x, t.y], t.x),
    "element item": lambda t: t.m.addCpElement(t.x, [t.x, t.q], t.y),
    "circuit": lambda t: t.m.addCpCircuit([(0, 1, t.b), (1, 0, t.ob)]),
    "multi circuit": lambda t: t.m.addCpMultiCircuit([(0, 1, t.b), (1, 0, t.ob)]),
    "allowed": lambda t: t.m.addCpAllowedAssignments([t.x, t.q], [(0, 0)]),
    "forbidden": lambda t: t.m.addCpForbiddenAssignments([t.x, t.q], [(0, 0)]),
    "inverse": lambda t: t.m.addCpInverse([t.x, t.y], [t.q, t.x]),
    "map domain": lambda t: t.m.addCpMapDomain(t.q, [t.b, t.c], 0),
    "implication": lambda t: t.m.addCpImplication(t.b, ~t.oc),
    "bool or": lambda t: t.m.addCpBoolTrueOr([t.b, ~t.oc]),
    "bool and": lambda t: t.m.addCpBoolTrueAnd([t.b, t.oc]),
    "bool xor": lambda t: t.m.addCpBoolTrueXor([t.b, t.oc]),
    "at least one": lambda t: t.m.addCpAtLeastOneIsTrue([t.b, t.ob]),
    "at most one": lambda t: t.m.addCpAtMostOneIsTrue([t.b, t.ob]),
    "exactly one": lambda t: t.m.addCpExactlyOneIsTrue([t.b, t.ob]),
    "exactly two": lambda t: t.m.addCpExactlyNumIsTrue([t.b, t.c, t.ob], 2),
    "automaton": lambda t: t.m.addCpGenConstrAutomaton([t.x, t.q], 0, [1], [(0, 0, 1)]),
    "reservoir time": lambda t: t.m.addCpGenConstrFlowBalance([t.x, t.q], [1, -1], 0, 2, None),
    "reservoir activity": lambda t: t.m.addCpGenConstrFlowBalance([t.x, t.y], [1, -1], 0, 2, [t.b, t.oc]),
}


def inplace(expr, var):
    expr += var * -1
    return expr


def refused_and_unchanged(t, op):
    before = t.sizes()
    with pytest.raises(ValueError, match=FOREIGN):
        op(t)
    assert t.sizes() == before
    # the model solves as before (and still takes an objective)
    t.m.setObjective(t.x + t.y)
    assert t.m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert t.m.ObjVal == 7


@pytest.mark.parametrize("op", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_foreign_variables_are_refused_and_change_nothing(op):
    refused_and_unchanged(Pair(), op)


SCALED = {
    "row": lambda t: t.m.addConstr(0.5 * t.x + t.y <= t.q),
    "objective": lambda t: t.m.setObjective(1.5 * t.x - t.q),
    "max": lambda t: t.m.addCpGenConstrMax(t.x, [t.y, t.q]),
    "all different": lambda t: t.m.addCpGenConstrAllDifferent([t.x, t.y + t.q]),
    "in domain": lambda t: t.m.addCpExprInDomain(t.x + 0.5 * t.q, DOMAIN),
    "range": lambda t: t.m.addRange(t.y + 0.25 * t.q, 0, 3),
    "interval": lambda t: t.m.newIntervalVar(t.q, 2),
}


@pytest.mark.parametrize("op", SCALED.values(), ids=SCALED.keys())
def test_scaled_models_refuse_foreign_variables_too(op):
    refused_and_unchanged(Pair(scaled=True), op)


def test_own_expressions_pass_whatever_builds_them():
    t = Pair()
    t.m.setObjective(t.x + t.y)
    e = t.x + t.y
    e += 1  # in place
    parts = [2 * t.x, -t.y, ~t.b, t.m.Sum([t.x, t.c]), sum([t.x, t.y])]
    t.m.addConstr(e <= 9)
    t.m.addConstr(t.m.Sum(parts) <= 20)
    # expressions that outlive the statement that built them, and a large family
    many = [t.m.addVar(0, 1, name=f"v{i}") for i in range(50)]
    t.m.addConstr(sum(many) + t.x <= 30)
    assert t.m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert t.m.ObjVal == 7


class Half(float):
    pass


@pytest.mark.parametrize("k", [Half(0.5), np.float64(0.5), 0.5], ids=["float subclass", "numpy float", "float"])
def test_numbers_of_any_class_are_constants_to_the_check(k):
    # Reals (of float's subclasses too) in the terms of a scaled model have no model of their own:
    # the expression is this model's, and a variable of another model beside them is still refused.
    t = Pair(scaled=True)
    t.m.addConstr(t.x * k + t.y * np.int64(1) <= 3)
    t.m.addConstr(t.x + t.y * k + 1 >= k)
    t.m.setObjective(3 * t.x + 4 * t.y)
    before = t.sizes()
    with pytest.raises(ValueError, match=FOREIGN):
        t.m.addConstr(t.x * k + t.q <= 3)
    assert t.sizes() == before
    assert t.m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert (t.x.X, t.y.X) == (4, 1)


def test_engine_variables_are_checked_term_by_term():
    # variables the engine made without a CpVar: of a plain engine model, or of this model itself
    import ortools.sat.python.cp_model_helper as helper
    from ortools.sat.python import cp_model

    t = Pair()
    raw = cp_model.CpModel()
    raw_vars = [raw.new_int_var(0, 5, f"r{i}") for i in range(2)]  # r1 at y's index
    proto = t.m._model._CpModelSolver__model_proto
    own_y = helper.IntVar(proto, t.y.index)
    before = t.sizes()
    for build in (lambda: t.x + t.y - raw_vars[1] <= 3, lambda: raw_vars[1] + t.x >= 1,
                  lambda: sum([t.x, t.y, raw_vars[1]]) <= 9, lambda: -raw_vars[1] + t.y == 0):
        with pytest.raises(ValueError, match=FOREIGN):
            t.m.addConstr(build())
    assert t.sizes() == before
    t.m.addConstr(t.x + own_y - 1 <= 6)
    # a long sum built one term at a time
    many = t.x + 0
    for _ in range(3000):
        many = many + own_y
    t.m.addConstr(many <= 10**5)
    many = many + raw_vars[1]
    with pytest.raises(ValueError, match=FOREIGN):
        t.m.addConstr(many <= 10**5)


def test_a_mark_dies_with_its_expression():
    # An expression made where a noted one died (the allocator gives the same address back at
    # once) is judged by its own variables, never by the mark of the one before; also when the
    # one before is an instance of a subclass of an engine class.
    import ortools.sat.python.cp_model_helper as helper

    class Shifted(helper.IntAffine):
        pass

    t = Pair()
    reused = {"own": 0, "foreign": 0}
    for _ in range(50):
        for before, after, kind in ((lambda: t.x + 1, lambda: helper.IntAffine(t.q, 2, 1), "foreign"),
                                    (lambda: t.x - t.q, lambda: helper.IntAffine(t.y, 2, 1), "own"),
                                    (lambda: Shifted(t.x, 1, 1) + 0, lambda: helper.IntAffine(t.q, 1, 0), "foreign")):  # + 0: itself
            e = before()
            address = id(e)
            del e
            f = after()
            reused[kind] += id(f) == address
            if kind == "foreign":
                with pytest.raises(ValueError, match=FOREIGN):
                    t.m.addConstr(f <= 5)
            else:
                t.m.addConstr(f <= 11)
    assert reused["own"] and reused["foreign"]  # the case this is about did happen
    t.m.setObjective(t.x + t.y)
    assert t.m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert t.m.ObjVal == 7


def test_values_of_another_model_are_refused():
    t = Pair()
    t.m.setObjective(t.x + t.y)
    assert t.m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    for expr in (t.q, t.x + t.q, ~t.ob):
        with pytest.raises(ValueError, match=FOREIGN):
            t.m.valueExpression(expr)
    assert t.m.valueExpression(t.x + t.y) == 7
    seen, refused = [], []

    class Peek(ICpSolutionCallback):
        def on_solution_callback(self):
            seen.append(self.value(t.x + t.y))
            for read, expr in ((self.value, t.q), (self.value, t.y - t.q), (self.boolean_value, t.ob),
                               (self.boolean_value, ~t.ob), (self.float_value, t.q)):
                try:
                    read(expr)
                except ValueError as e:
                    refused.append(str(e))

    t.m.setCpSolutionCallback(Peek())
    t.m.optimize(ObjType.MAXIMIZE)
    assert seen and len(refused) == 5 * len(seen) and all(FOREIGN in r for r in refused)


def test_variables_from_before_clear_and_close_stay_this_models():
    # clear() and close() keep the engine model with its variables and constraints (they drop the
    # objective, hints, assumptions and the solver), so its variables are still its own.
    m = CpModel("CP")
    x = m.addVar(0, 5, name="x")
    y = m.addVar(0, 5, name="y")
    m.addConstr(x + y <= 6)
    m.clear()
    m.addConstr(x <= 4)
    m.setObjective(x + 2 * y)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert m.ObjVal == 11
