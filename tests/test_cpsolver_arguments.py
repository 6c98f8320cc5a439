"""Arguments of the CP-SAT backend: each operation checks what it hands to the engine, so a wrong
argument is a clear error naming the operation and the parameter (never a crash, the engine binding's
overload listing, or a model that only the solve calls invalid), and what only the engine can judge
comes back with its own reason."""
import json
import warnings

import pytest

pytest.importorskip("ortools")

from child import run_child  # noqa: E402

from ortools.sat.python import cp_model  # noqa: E402

from zarn import CmpType, CpDomain, ObjType, OptimizationStatus, SOSType, Vtype  # noqa: E402
from zarn.cpmodel import CpModel  # noqa: E402

ENGINE_TEXTS = ("incompatible function arguments", "Invoked with", "Unable to cast", "has no attribute",
                "Cannot convert")


@pytest.fixture
def model():
    m = CpModel()
    x = m.addVar(0, 5, name="x")
    y = m.addVar(0, 5, name="y")
    b = m.addVar(0, 1, Vtype.BINARY, name="b")
    iv = m.newIntervalVar(x, 2, None, None, "iv")
    return m, x, y, b, iv


def test_arguments_that_crashed_the_interpreter():
    out = run_child('''
        import json
        from zarn import Vtype
        from zarn.cpmodel import CpModel
        m = CpModel()
        x = m.addVar(0, 5, name="x"); y = m.addVar(0, 5, name="y"); z = m.addVar(0, 25, name="z")
        b = m.addVar(0, 1, Vtype.BINARY, name="b")
        iv = m.newIntervalVar(x, 2, None, None, "iv")
        cases = {
            "addCpNoOverlap": lambda: m.addCpNoOverlap([iv, None]),
            "addNoOverlap": lambda: m.addNoOverlap([iv, None]),
            "addCpNoOverlap2D x": lambda: m.addCpNoOverlap2D([iv, None], [iv, iv]),
            "addCpNoOverlap2D y": lambda: m.addCpNoOverlap2D([iv, iv], [None, iv]),
            "addCpGenConstrCumulative": lambda: m.addCpGenConstrCumulative([None, iv], [1, 1], 2),
            "addCpBoolTrueOr": lambda: m.addCpBoolTrueOr([b, None]),
            "addCpGenConstrMax": lambda: m.addCpGenConstrMax(None, [x, y]),
        }
        seen = {}
        for name, fn in cases.items():
            try:
                fn()
                seen[name] = "accepted"
            except TypeError as e:
                seen[name] = str(e)
        # Operands of a scaled model are brought to the engine's units first: a missing one too.
        s = CpModel(enable_scale=True)
        sx = s.addVar(0, 5, name="sx"); sy = s.addVar(0, 5, name="sy", scale_factor=2)
        for name, fn in {
            "scaled addCpGenConstrMin": lambda: s.addCpGenConstrMin(sx, [sy, None]),
            "scaled addCpGenConstrMax": lambda: s.addCpGenConstrMax(sx, [None, sy]),
            "scaled addCpGenConstrDivision": lambda: s.addCpGenConstrDivision(sx, sy, None),
        }.items():
            try:
                fn()
                seen[name] = "accepted"
            except TypeError as e:
                seen[name] = str(e)
        # An iterator or a generator is read once, as a list is.
        m.addGenConstrMultiply(z, iter([b, y]))
        m.addGenConstrMultiply(z, (v for v in [b, x]))
        m.addCpNoOverlap(v for v in [iv])
        seen["constraints"] = m.numConstraints()
        print(json.dumps(seen))
    ''')
    seen = json.loads(out.strip().splitlines()[-1])
    assert seen.pop("constraints") == 5
    for name, text in seen.items():
        assert "must be" in text and "got None" in text, (name, text)
    assert "interval_vars[1]" in seen["addCpNoOverlap"] and "y_interval_vars[0]" in seen["addCpNoOverlap2D y"]
    assert "intervals[0]" in seen["addCpGenConstrCumulative"] and "target" in seen["addCpGenConstrMax"]


# (operation and what is wrong, call, exception, a fragment of the message)
CASES = [
    ("no-overlap of a non-interval", lambda m, x, y, b, iv: m.addCpNoOverlap([iv, x]), TypeError, "interval_vars[1]"),
    ("no-overlap of one interval", lambda m, x, y, b, iv: m.addCpNoOverlap(iv), None, None),
    ("no-overlap-2D lengths", lambda m, x, y, b, iv: m.addCpNoOverlap2D([iv], [iv, iv]), ValueError,
     "must have the same length, got 1, 2"),
    ("cumulative lengths", lambda m, x, y, b, iv: m.addCpGenConstrCumulative([iv, iv], [1], 2), ValueError,
     "intervals, demands must have the same length"),
    ("cumulative negative demand", lambda m, x, y, b, iv: m.addCpGenConstrCumulative([iv], [-1], 2), ValueError,
     "demands[0]"),
    ("cumulative demand that can be negative",
     lambda m, x, y, b, iv: m.addCpGenConstrCumulative([iv], [x - 3], 2), ValueError, "can be negative"),
    ("cumulative demand a string", lambda m, x, y, b, iv: m.addCpGenConstrCumulative([iv], ["a"], 2), TypeError,
     "demands[0]"),
    ("reservoir lengths", lambda m, x, y, b, iv: m.addCpGenConstrFlowBalance([x, y], [1], 0, 2), ValueError,
     "times, level_changes must have the same length"),
    ("reservoir with activity lengths",
     lambda m, x, y, b, iv: m.addCpGenConstrFlowBalance([x], [1], 0, 2, [b, b]), ValueError, "activity_vars"),
    ("reservoir levels", lambda m, x, y, b, iv: m.addCpGenConstrFlowBalance([x], [1], 1, 2), ValueError,
     "min_level must be at most 0"),
    ("division by 0", lambda m, x, y, b, iv: m.addCpGenConstrDivision(x, y, 0), ValueError, "denom"),
    ("division by a variable that can be 0", lambda m, x, y, b, iv: m.addCpGenConstrDivision(x, 5, y),
     ValueError, "can be 0"),
    ("division by 2 * y - 4, which can be 0", lambda m, x, y, b, iv: m.addCpGenConstrDivision(x, 5, 2 * y - 4),
     ValueError, "can be 0"),
    ("division by 2 * y - 3, which cannot", lambda m, x, y, b, iv: m.addCpGenConstrDivision(x, 5, 2 * y - 3),
     None, None),
    ("modulo by 0", lambda m, x, y, b, iv: m.addCpGenConstrModulo(x, y, 0), ValueError, "strictly positive"),
    ("modulo by a variable that can be 0", lambda m, x, y, b, iv: m.addCpGenConstrModulo(x, 5, y), ValueError,
     "strictly positive"),
    ("modulo by -3", lambda m, x, y, b, iv: m.addCpGenConstrModulo(x, 5, -3), ValueError, "strictly positive"),
    ("modulo by y + 1", lambda m, x, y, b, iv: m.addCpGenConstrModulo(x, 5, y + 1), None, None),
    ("negative interval size", lambda m, x, y, b, iv: m.newIntervalVar(x, -2, None, None, "i"), ValueError,
     "size -2 can be negative"),
    ("interval size that can be negative", lambda m, x, y, b, iv: m.newIntervalVar(x, y - 1, x + y - 1, None, "i"),
     ValueError, "can be negative"),
    # Present by a constant: an end with True or False (always present), no end with True.
    ("interval size that can be negative, present by True",
     lambda m, x, y, b, iv: m.newIntervalVar(x, y - 1, y, True, "i"), ValueError, "can be negative"),
    ("interval size that can be negative, an end and False",
     lambda m, x, y, b, iv: m.newIntervalVar(x, y - 1, y, False, "i"), ValueError, "can be negative"),
    ("negative fixed size, present by 1", lambda m, x, y, b, iv: m.newIntervalVar(x, -2, None, 1, "i"), ValueError,
     "size -2 can be negative"),
    # An optional interval may take any size while absent.
    ("optional interval size that can be negative",
     lambda m, x, y, b, iv: m.newIntervalVar(x, y - 1, y, b, "i"), None, None),
    ("optional negative fixed size", lambda m, x, y, b, iv: m.newIntervalVar(x, -2, None, ~b, "i"), None, None),
    ("negative fixed size, never present", lambda m, x, y, b, iv: m.newIntervalVar(x, -2, None, False, "i"), None,
     None),
    ("interval size 2**63", lambda m, x, y, b, iv: m.newIntervalVar(x, 2**63, None, None, "i"), OverflowError,
     "newIntervalVar: size"),
    ("interval presence not a literal", lambda m, x, y, b, iv: m.newIntervalVar(x, 2, x + 2, "yes", "i"),
     TypeError, "is_present"),
    ("element index -1", lambda m, x, y, b, iv: m.addCpElement(-1, [x, y], x), IndexError,
     "index -1 is outside the list of 2"),
    ("element index 2", lambda m, x, y, b, iv: m.addCpElement(2, [x, y], x), IndexError, "index 2"),
    ("element of no variable", lambda m, x, y, b, iv: m.addCpElement(x, [], y), ValueError, "at least one"),
    ("indicator switch None", lambda m, x, y, b, iv: m.addGenConstrIndicator(None, True, x, CmpType.EQUAL, 1),
     TypeError, "addGenConstrIndicator: binvar"),
    ("indicator switch a string", lambda m, x, y, b, iv: m.addGenConstrIndicator("b", True, x, CmpType.EQUAL, 1),
     TypeError, "addGenConstrIndicator: binvar"),
    ("range of None", lambda m, x, y, b, iv: m.addRange(None, 0, 1), TypeError, "addRange: expr"),
    ("type of an expression", lambda m, x, y, b, iv: m.getVarType(x + 1), TypeError, "getVarType: var"),
    ("type of None", lambda m, x, y, b, iv: m.getVarType(None), TypeError, "getVarType: var"),
    ("SOS over None", lambda m, x, y, b, iv: m.addSOS(SOSType.SOS1, [x, None], [1, 2]), TypeError, "got None"),
    ("callback of the engine", lambda m, x, y, b, iv: m.setCpSolutionCallback(cp_model.CpSolverSolutionCallback()),
     TypeError, "ICpSolutionCallback"),
    ("variable type an expression", lambda m, x, y, b, iv: m.addVar(0, 5, x + 1), ValueError, "member of Vtype"),
    ("count of variables of an expression type", lambda m, x, y, b, iv: m.numVars(x + 1), None, None),
    ("k-of-n sense an expression", lambda m, x, y, b, iv: m.addConstrOr([x <= 3], 1, x + 1), Exception,
     "error value of cmpType"),
    ("objective weight an expression", lambda m, x, y, b, iv: m.setObjectiveN(x, 0, weight=x + 1), TypeError,
     "weight must be a number"),
    ("objective weight None", lambda m, x, y, b, iv: m.setObjectiveN(x, 0, weight=None), TypeError,
     "weight must be a number"),
    ("names from an expression", lambda m, x, y, b, iv: m.addConstrs([x <= 3], name=x + 1), TypeError,
     "name must be a str"),
    ("big-M of None", lambda m, x, y, b, iv: m._model.calc_ava_m(None), TypeError, "calc_ava_m: expr"),
    ("empty domain", lambda m, x, y, b, iv: m.addVarFromDomain(CpDomain.fromValue([])), ValueError, "holds no value"),
    ("reversed interval domain", lambda m, x, y, b, iv: m.addVarFromDomain(CpDomain.fromInterval([[5, 1]])),
     ValueError, "holds no value"),
    ("domain not a CpDomain", lambda m, x, y, b, iv: m.addCpExprInDomain(x, [1, 2]), TypeError, "CpDomain"),
    ("variable bound beyond 64 bits", lambda m, x, y, b, iv: m.addVar(0, 2**70), OverflowError, "addVar: ub"),
    ("backend variable without a value", lambda m, x, y, b, iv: m._model.addVar(5, 1, Vtype.INTEGER, "z"),
     ValueError, "lb 5 is above ub 1"),
    ("negative workers", lambda m, x, y, b, iv: m.setNumThreads(-1), ValueError, "num_theads"),
    ("workers not an int", lambda m, x, y, b, iv: m.setNumThreads(2.5), TypeError, "num_theads"),
    ("NaN time limit", lambda m, x, y, b, iv: m.setTimeLimit(float("nan")), ValueError, "time_limit_seconds"),
    ("negative time limit", lambda m, x, y, b, iv: m.setTimeLimit(-1), ValueError, "time_limit_seconds"),
    ("time limit not a number", lambda m, x, y, b, iv: m.setTimeLimit("10"), TypeError, ""),
    ("hint on an expression", lambda m, x, y, b, iv: m.setHint([(x + 1, 2)]), TypeError, "setHint"),
    ("callback not a callback", lambda m, x, y, b, iv: m.setCpSolutionCallback(object()), TypeError,
     "ICpSolutionCallback"),
    ("literal 2", lambda m, x, y, b, iv: m.addCpBoolTrueOr([b, 2]), ValueError, "constant literal"),
    ("literal a non-0-1 variable", lambda m, x, y, b, iv: m.addCpImplication(b, x), TypeError, "not a 0-1 variable"),
    ("literal list as the switch", lambda m, x, y, b, iv: m.addIndicator([b], 1, x >= 2), TypeError, "binvar"),
    ("circuit arc of two items", lambda m, x, y, b, iv: m.addCpCircuit([(0, 1)]), ValueError, "arcs[0]"),
    ("circuit negative node", lambda m, x, y, b, iv: m.addCpCircuit([(0, -1, b)]), ValueError, "node"),
    ("indicator rhs a list", lambda m, x, y, b, iv: m.addGenConstrIndicator(b, True, x + y, CmpType.LESS_EQUAL, [3]),
     TypeError, "addGenConstrIndicator: rhs must be a number or an expression, got [3]"),
    ("indicator lhs None", lambda m, x, y, b, iv: m.addGenConstrIndicator(b, True, None, CmpType.LESS_EQUAL, 3),
     TypeError, "addGenConstrIndicator: lhs must be a number or an expression, got None"),
    ("circuit node beyond 32 bits", lambda m, x, y, b, iv: m.addCpCircuit([(0, 2**62, b), (2**62, 0, ~b)]),
     ValueError, "a node is an int from 0 to 2147483647, got 4611686018427387904"),
    ("circuit literal None", lambda m, x, y, b, iv: m.addCpCircuit([(0, 1, None)]), TypeError, "literal"),
    ("table row length", lambda m, x, y, b, iv: m.addCpForbiddenAssignments([x, y], [(1, 2), (1,)]), ValueError,
     "tuples_list[1] has 1 values for 2 variables"),
    ("table value a float", lambda m, x, y, b, iv: m.addCpForbiddenAssignments([x, y], [(1, 2.5)]), TypeError,
     "tuples_list[0]"),
    ("inverse lengths", lambda m, x, y, b, iv: m.addCpInverse([x], [x, y]), ValueError, "same length"),
    ("map-domain on None", lambda m, x, y, b, iv: m.addCpMapDomain(None, [b], 0), TypeError, "addCpMapDomain: var"),
    ("automaton triple", lambda m, x, y, b, iv: m.addCpGenConstrAutomaton([x], 0, [1], [(0, 1)]), ValueError,
     "triple"),
    ("automaton state None", lambda m, x, y, b, iv: m.addCpGenConstrAutomaton([x], None, [1], [(0, 1, 1)]),
     TypeError, "starting_state"),
    ("min of a string", lambda m, x, y, b, iv: m.addCpGenConstrMin(x, [y, "a"]), TypeError, "varList[1]"),
    ("all-different of a float", lambda m, x, y, b, iv: m.addCpGenConstrAllDifferent([x, 1.5]), TypeError,
     "CP-SAT takes integers only"),
    ("abs of None", lambda m, x, y, b, iv: m.addGenConstrAbs(x, None), TypeError, "var_abs"),
    ("abs of 2**70", lambda m, x, y, b, iv: m.addGenConstrAbs(x, 2**70), OverflowError, "64-bit"),
    ("constraint None", lambda m, x, y, b, iv: m.addConstr(None), TypeError, "comparison"),
    ("objective a string", lambda m, x, y, b, iv: m.setObjective("x"), TypeError, "objective"),
    ("value of None", lambda m, x, y, b, iv: m.valueExpression(None), TypeError, "valueExpression"),
    ("assumption not a literal", lambda m, x, y, b, iv: m.addCpBoolAssumptions([b, x + 1]), TypeError,
     "boolvars[1]"),
    ("exactly num not an int", lambda m, x, y, b, iv: m.addCpExactlyNumIsTrue([b], 1.5), TypeError, "num"),
    ("implication of a non-0-1 variable", lambda m, x, y, b, iv: m.addCpImplication(True, x), TypeError,
     "not a 0-1 variable"),
    ("implication of a non-0-1 antecedent", lambda m, x, y, b, iv: m.addCpImplication(x, b), TypeError,
     "addCpImplication: a"),
    ("implication of a non-0-1 variable with a bad name", lambda m, x, y, b, iv: m.addCpImplication(b, x, "i\0"),
     TypeError, "addCpImplication: b"),
    ("implication of a non-0-1 variable of another model",
     lambda m, x, y, b, iv: m.addCpImplication(b, CpModel().addVar(0, 5, name="z")), TypeError, "addCpImplication: b"),
    ("implication of a variable of another model",
     lambda m, x, y, b, iv: m.addCpImplication(b, CpModel().addVar(0, 1, Vtype.BINARY, name="z")), ValueError,
     "not a variable of this model"),
    ("range bound beyond 64 bits", lambda m, x, y, b, iv: m.addRange(x + y, 0, 2**70), OverflowError,
     "addRange: max_value"),
    ("range bound of a real beyond 64 bits", lambda m, x, y, b, iv: m.addRange(x, -1e30, 3), OverflowError,
     "addRange: min_value"),
    ("element index out of the list", lambda m, x, y, b, iv: m.addCpElement(3, [x, y, 1], b), IndexError,
     "outside the list"),
    ("division by a variable that can be 0", lambda m, x, y, b, iv: m.addCpGenConstrDivision(y, 4, x), ValueError,
     "can be 0"),
    ("modulo by 0", lambda m, x, y, b, iv: m.addCpGenConstrModulo(y, x, 0), ValueError, "strictly positive"),
    ("cumulative demand that can be negative",
     lambda m, x, y, b, iv: m.addCpGenConstrCumulative([iv], [-1], 2), ValueError, "at least 0"),
    ("2-D no-overlap lengths", lambda m, x, y, b, iv: m.addCpNoOverlap2D([iv, iv], [iv]), ValueError, "length"),
    ("expression in a domain of None", lambda m, x, y, b, iv: m.addCpExprInDomain(x, None), TypeError, "CpDomain"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_arguments_are_checked_at_the_call(model, case, capfd):
    _, call, error, fragment = case
    m = model[0]
    before = (m.numConstraints(), m.numVars())
    proto = m._model._CpModelSolver__model_proto
    description = str(proto)
    if error is None:
        call(*model)
        return
    with pytest.raises(error) as info:
        call(*model)
    text = str(info.value)
    assert fragment in text
    assert not any(t in text for t in ENGINE_TEXTS), text
    assert (m.numConstraints(), m.numVars()) == before  # nothing was added
    assert str(proto) == description  # not even in the engine's model
    assert capfd.readouterr().out == ""  # the engine printed nothing of its own


def _var_with_description(m, name, flat):
    """A variable whose domain in the model description is `flat`, as written there directly."""
    v = m.addVar(0, 1, Vtype.INTEGER, name)
    v.proto.domain.clear()
    v.proto.domain.extend(flat)
    return v


# Variables as a modulus: (name, domain in the model description, refused). The modulus must be
# strictly positive, which the call reads from the least value of the domain.
MODULI = [
    ("a", [1, 5], False), ("b", [0, 5], True), ("neg", [-3, -1], True), ("values", [2, 2, 4, 4], False),
    ("gaps", [-4, -2, 3, 9], True), ("p(1..2)", [0, 3], True), ("q(0..3)", [1, 3], False), ("", [1, 9], False),
    ("名", [7, 7], False), ("wide", [-(2**63), 2**63 - 1], True), ("top", [2**63 - 1, 2**63 - 1], False),
    # not in increasing order: the least value is the engine's Domain's, not the first one written
    ("unsorted", [5, 9, 0, 1], True), ("overlapping", [2, 9, 0, 4], True),
]


@pytest.mark.parametrize("name, flat, refused", MODULI, ids=[f"{n or 'unnamed'} {f}" for n, f, _ in MODULI])
def test_bounds_of_a_variable_are_read_from_its_domain(name, flat, refused):
    m = CpModel()
    x = m.addVar(0, 9, name="x")
    d = _var_with_description(m, name, flat)
    if refused:
        with pytest.raises(ValueError, match="a modulus must be strictly positive"):
            m.addCpGenConstrModulo(x, x, d)
    else:
        m.addCpGenConstrModulo(x, x, d)
    assert m.numConstraints() == (0 if refused else 1)


def test_an_optional_interval_whose_size_can_be_negative_solves():
    # Absent, the interval's size is free: z = 3 needs p = 0 (with p = 1 the size is at most 2 here).
    m = CpModel()
    s, z, e = m.addVar(0, 5, name="s"), m.addVar(-1, 3, name="z"), m.addVar(-5, 9, name="e")
    p = m.addVar(0, 1, Vtype.BINARY, name="p")
    iv = m.newIntervalVar(s, z, e, p, "iv")
    m.addCpNoOverlap([iv, m.newIntervalVar(0, 5, None, None, "f")])
    m.addConstr(p + z >= 3)
    m.addConstr(e <= 7)
    m.setObjective(z)
    assert m.optimize(ObjType.MAXIMIZE) == OptimizationStatus.OPTIMAL
    assert (z.X, p.X) == (3, 0)


def test_a_fixed_element_index_outside_the_list_is_refused():
    m = CpModel()
    x = m.addVar(0, 9, name="x")
    with pytest.raises(IndexError, match="index 3 is outside the list of 3"):
        m.addCpElement(_var_with_description(m, "i(0..1)", [3, 3]), [x, x, 1], x)
    m.addCpElement(_var_with_description(m, "j", [2, 2]), [x, x, 1], x)
    assert m.numConstraints() == 1


def test_models_refused_at_the_call_are_never_handed_to_the_engine(model):
    m, x, y, b, iv = model
    m.addCpGenConstrCumulative(iter([iv]), (d for d in [2]), 3)
    m.addCpGenConstrFlowBalance([x, y], [1, -1], 0, 2, [b, True])
    m.addCpElement(1, [x, y], y)
    m.setObjective(x + y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert m.optimize() == OptimizationStatus.OPTIMAL


def test_what_only_the_engine_can_judge_comes_back_with_its_reason(model):
    m, x, y, b, iv = model
    # x - y can be 0 (as the engine finds from the expression), which the call leaves to the engine.
    m.addCpGenConstrDivision(x, 5, x - y)
    with pytest.warns(UserWarning, match="CP-SAT refused to solve: the model is invalid: .*divisor"):
        assert m.optimize() == OptimizationStatus.ERROR


def test_big_m_of_literals_and_numbers(model):
    m, x, y, b, iv = model
    backend = m._model
    assert backend.calc_ava_m(~b) == 3  # 1 - b: |1| for b, the offset 1, and 1
    assert backend.calc_ava_m(-3) == 4
    assert backend.calc_ava_m(2 * x + 1) == 12


LITERAL_LISTS = ["addCpBoolTrueOr", "addCpAtLeastOneIsTrue", "addCpAtMostOneIsTrue", "addCpBoolTrueAnd",
                 "addCpBoolTrueXor", "addCpExactlyOneIsTrue"]


@pytest.mark.parametrize("op", LITERAL_LISTS)
def test_a_literal_list_with_a_non_binary_variable_leaves_the_model_as_it_was(model, op):
    # The engine checks variables of a literal list itself, after it started the constraint: a refusal
    # must leave neither that constraint nor the count behind, and raise our own error.
    m, x, y, b, iv = model
    c = m.addVar(0, 1, Vtype.BINARY, name="c")
    other = CpModel()
    alien = other.addVar(0, 1, Vtype.BINARY, name="alien")
    proto = m._model._CpModelSolver__model_proto
    before = (str(proto), m.numConstraints())
    for literals, error, fragment in [
        ([x, b, c], TypeError, "literals[0]: x(0..5) is not a 0-1 variable"),
        ([b, ~c, y], TypeError, "literals[2]: y(0..5) is not a 0-1 variable"),
        ((b, x, c), TypeError, "literals[1]"),
        ([x, alien], TypeError, "literals[0]"),  # the literal check comes before the model check
        ([alien, x], TypeError, "literals[1]"),
        ([b, alien], ValueError, "not a variable of this model"),
    ]:
        with pytest.raises(error) as info:
            getattr(m, op)(literals, "named")
        assert fragment in str(info.value), (literals, str(info.value))
        assert (str(proto), m.numConstraints()) == before, literals
    with pytest.raises(TypeError, match="literals\\[0\\]"):
        getattr(m, op)([x, b], "bad\0name")  # the literal before the name
    # A domain changed in the model description is read as the engine reads it.
    var = proto.variables[c.index].domain
    var.clear()
    var.extend([0, 2])
    with pytest.raises(TypeError, match="literals\\[1\\]: c\\(0..2\\) is not a 0-1 variable"):
        getattr(m, op)([b, c], "named")
    var.clear()
    var.extend([0, 1])
    assert (str(proto), m.numConstraints()) == before
    getattr(m, op)([b, ~c], "named")
    assert m.numConstraints() == before[1] + 1
    assert proto.constraints[len(proto.constraints) - 1].name == "named"
    assert m.optimize() == OptimizationStatus.OPTIMAL
