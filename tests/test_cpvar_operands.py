"""The operators of CpVar against the engine's own IntVar, operand kind by operand kind.

Without scaling a CpVar must give exactly what the engine's IntVar gives with the same operand on the
same side: the same expression (its text and its flat form) or the same kind of error. With scaling it
builds a deferred expression whose value, and whose constraint, follow the variables' real values.
"""
import decimal
import fractions
import itertools
import math
import operator

import numpy as np
import pytest

from ortools.sat.python import cp_model as cm
from ortools.sat.python import cp_model_helper as helper

from zarn.constants import Vtype
from zarn.cpmodel import CpModel
from zarn.variable import CpVarAffine

OPS = {
    "+": operator.add, "-": operator.sub, "*": operator.mul,
    "==": operator.eq, "<=": operator.le, ">=": operator.ge,
    "<": operator.lt, ">": operator.gt, "!=": operator.ne,
}


def operand_kinds(x, y, b):
    """Every kind of operand, built over the variables given (the engine's own or CpVars)."""
    L = helper.LinearExpr
    return {
        "int 0": 0, "int 3": 3, "int -2": -2, "bool": True, "int64 max": 2**63 - 1, "int 2**70": 2**70,
        "float": 2.5, "float integral": 2.0, "nan": float("nan"), "inf": float("inf"),
        "numpy int": np.int64(3), "numpy float": np.float64(2.5),
        "Fraction": fractions.Fraction(3, 1), "Decimal": decimal.Decimal("2"),
        "None": None, "str": "a",
        "constant 3": L.constant(3), "constant 0": L.constant(0), "zero times var": 0 * y,
        "var": y, "var + 1": y + 1, "2 * var": 2 * y, "var * 1.5": y * 1.5, "negated literal": ~b,
        "sum": L.sum([y, b]), "weighted sum": L.weighted_sum([y, b], [2, 3]),
        "term": L.term(y, 2), "affine": L.affine(y, 2, 1), "engine var": helper.IntVar(y.model_proto, y.index),
        "bounded": y <= 3,
    }


def outcome(fn, ours=True):
    """('ok', type name, text, flat form) of the result, or ('error', exception type); our errors are
    our own messages, not the engine binding's."""
    try:
        r = fn()
    except Exception as e:  # noqa: BLE001 - the kind of error is what is compared
        assert not ours or "incompatible function arguments" not in str(e) and "Invoked with" not in str(e), str(e)
        return ("error", type(e).__name__)
    name = "IntVar" if type(r).__name__ == "CpVar" else type(r).__name__
    if isinstance(r, helper.LinearExpr):
        f = helper.FlatFloatExpr(r)
        flat = ([v.index for v in f.vars], repr(list(f.coeffs)), repr(f.offset))  # repr: NaN equals itself
        return ("ok", name, str(r), flat)
    if isinstance(r, helper.BoundedLinearExpression):
        return ("ok", name, canonical(r))
    return ("ok", name, str(r))


def canonical(bounded):
    """A constraint as (terms, allowed values of the terms' sum), its first coefficient positive: the
    same constraint whichever side each operand stood on."""
    terms = {}
    for v, c in zip(bounded.vars, bounded.coeffs):
        terms[v.index] = terms.get(v.index, 0) + c
    terms = sorted((i, c) for i, c in terms.items() if c)
    big = 2**63 - 1
    ends = [e - bounded.offset if -big < e < big else math.copysign(math.inf, e)
            for e in bounded.bounds.flattened_intervals()]
    if terms and terms[0][1] < 0:
        terms = [(i, -c) for i, c in terms]
        ends = [-e for e in reversed(ends)]
    return terms, ends


@pytest.fixture(scope="module")
def pair():
    """The engine's model and a CpModel with the same variables at the same indices."""
    raw = cm.CpModel()
    engine = (raw.new_int_var(0, 10, "x"), raw.new_int_var(0, 10, "y"), raw.new_bool_var("b"))
    m = CpModel()
    ours = (m.addVar(0, 10, name="x"), m.addVar(0, 10, name="y"), m.addVar(0, 1, Vtype.BINARY, name="b"))
    return raw, engine, m, ours


def _kind_names():
    raw = cm.CpModel()
    return list(operand_kinds(raw.new_int_var(0, 1, "x"), raw.new_int_var(0, 1, "y"), raw.new_bool_var("b")))


@pytest.mark.parametrize("kind", _kind_names())
@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("side", ["variable left", "variable right"])
@pytest.mark.parametrize("variable", ["integer", "0-1"])
def test_unscaled_operands_give_the_engines_result(pair, kind, op, side, variable):
    raw, (X, Y, B), m, (x, y, b) = pair
    theirs = operand_kinds(X, Y, B)[kind]
    mine = operand_kinds(x, y, b)[kind]
    if variable == "0-1":
        X, x = B, b
    f = OPS[op]
    if side == "variable left":
        expected, got = outcome(lambda: f(X, theirs), False), outcome(lambda: f(x, mine))
    else:
        # An engine expression on the left that refuses the variable raises the engine's own error
        # before the variable is asked.
        own_error = not isinstance(mine, helper.LinearExpr) or type(mine).__name__ == "CpVar"
        expected, got = outcome(lambda: f(theirs, X), False), outcome(lambda: f(mine, x), own_error)
    assert got == expected


def test_the_sums_users_write_are_the_engines(pair):
    raw, (X, Y, B), m, (x, y, b) = pair
    cases = [
        lambda x, y: 0 * x + y,
        lambda x, y: helper.LinearExpr.constant(3) + y,
        lambda x, y: sum(c * v for c, v in zip([0, 1], [x, y])),
        lambda x, y: sum([x, y], helper.LinearExpr.constant(0)),
        lambda x, y: helper.LinearExpr.sum([x]) - y,
        lambda x, y: helper.LinearExpr.weighted_sum([x], [2]) + y * 3 - 1,
    ]
    for case in cases:
        assert outcome(lambda: case(x, y)) == outcome(lambda: case(X, Y), False)


def test_expressions_built_from_every_side_constrain_and_solve():
    m = CpModel()
    x = m.addVar(0, 10, name="x")
    y = m.addVar(0, 10, name="y")
    m.addConstr(0 * x + y >= 3)
    m.addConstr(helper.LinearExpr.constant(3) + y <= 9)
    m.addConstr(sum(c * v for c, v in zip([0, 1], [x, y])) + x == 8)
    m.setObjective(helper.LinearExpr.constant(0) + x - y)
    assert m.optimize().name == "OPTIMAL"
    assert (x.X, y.X) == (2, 6)


def test_operands_the_engine_refuses_are_clear_errors(pair):
    raw, engine, m, (x, y, b) = pair
    with pytest.raises(TypeError, match="not linear"):
        x * (y + 1)
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'CpVar' and 'NoneType'"):
        x + None
    with pytest.raises(TypeError, match="compares with integers"):
        x <= 2.5
    with pytest.raises(TypeError, match="compares with integers"):
        x == None  # noqa: E711 - a constraint on None is refused, not False
    # Other objects keep their own reflected operations (NumPy applies the operator item by item).
    items = x + np.array([1, 2])
    assert [str(e) for e in items] == ["(x + 1)", "(x + 2)"]


# ---------------------------------------------------------------------------------------------
# Scaled variables: a deferred expression whose value follows the real values of the variables
# (the engine value divided by the scale factor).

@pytest.fixture(scope="module")
def scaled():
    m = CpModel(enable_scale=True)
    xs = m.addVar(0, 20, name="xs", scale_factor=2)   # real value = engine value / 2
    ys = m.addVar(0, 20, name="ys")                   # no factor: real value = engine value
    return m, xs, ys


def scaled_operands(xs, ys):
    """name -> (operand, its real value at the engine values e)."""
    return {
        "scaled var": (xs, lambda e: fractions.Fraction(e[0], 2)),
        "var": (ys, lambda e: fractions.Fraction(e[1])),
        "chain": (xs * 1.5 + 1, lambda e: fractions.Fraction(3, 2) * fractions.Fraction(e[0], 2) + 1),
        "int": (3, lambda e: fractions.Fraction(3)),
        "float": (0.5, lambda e: fractions.Fraction(1, 2)),
        "engine constant": (helper.LinearExpr.constant(2), lambda e: fractions.Fraction(2)),
        # numbers of other classes count by their exact value, beside any variable
        "numpy int": (np.int64(3), lambda e: fractions.Fraction(3)),
        "numpy float32": (np.float32(0.5), lambda e: fractions.Fraction(1, 2)),
        "Fraction": (fractions.Fraction(1, 3), lambda e: fractions.Fraction(1, 3)),
        "Decimal": (decimal.Decimal("0.25"), lambda e: fractions.Fraction(1, 4)),
    }


ENGINE_VALUES = list(itertools.product(range(0, 7), range(0, 4)))


def real_value(expr, e):
    """The value of an engine expression (or number) at the engine values e of xs and ys."""
    if isinstance(expr, (int, float)):
        return fractions.Fraction(expr)
    f = helper.FlatFloatExpr(expr)
    return sum((fractions.Fraction(c) * e[v.index] for v, c in zip(f.vars, f.coeffs)), fractions.Fraction(f.offset))


def holds(bounded, e):
    value = sum(c * e[v.index] for v, c in zip(bounded.vars, bounded.coeffs)) + bounded.offset
    return bounded.bounds.contains(value)


SCALED_KINDS = ["scaled var", "var", "chain", "int", "float", "engine constant", "numpy int", "numpy float32",
                "Fraction", "Decimal"]
VARIABLE_KINDS = ["scaled var", "var"]
PRODUCT_FREE = ["scaled var", "var", "chain"]


@pytest.mark.parametrize("left,right", [(a, b) for a in SCALED_KINDS for b in SCALED_KINDS
                                        if a in VARIABLE_KINDS or b in VARIABLE_KINDS])
@pytest.mark.parametrize("op", ["+", "-", "*", "==", "<=", ">="])
def test_scaled_operands(scaled, left, right, op):
    m, xs, ys = scaled
    operands = scaled_operands(xs, ys)
    (a, va), (b, vb) = operands[left], operands[right]
    if op == "*" and left in PRODUCT_FREE and right in PRODUCT_FREE:
        # A product of two variables is not linear: refused when it is built, or when it is turned
        # into the engine's expression.
        with pytest.raises((TypeError, ValueError)):
            OPS[op](a, b).new_constr(False)
        return
    if op == "*" and "engine constant" in (left, right):
        # An engine expression as a factor: taken by its value, or refused as a product of expressions.
        try:
            OPS[op](a, b).new_constr(False)
        except (TypeError, ValueError) as e:
            assert "not linear" in str(e) or "Invalid literal" in str(e)
            return
    r = OPS[op](a, b)
    if op in "+-*":
        assert isinstance(r, CpVarAffine)
        engine_expr = r.new_constr(False)
        for e in ENGINE_VALUES:
            want = OPS[op](va(e), vb(e))
            assert math.isclose(real_value(engine_expr, e), want, abs_tol=1e-9), (e, engine_expr)
    else:
        assert isinstance(r, helper.BoundedLinearExpression)
        for e in ENGINE_VALUES:
            assert holds(r, e) == OPS[op](va(e), vb(e)), (e, r)
