"""zarn.lineExpr: LineExpr and SumExpr over the OR-Tools linear solver's expressions."""
import pytest
from ortools.linear_solver import pywraplp

from zarn.lineExpr import OFFSET_KEY, LineExpr, SumArray, SumExpr


@pytest.fixture
def lp():
    s = pywraplp.Solver.CreateSolver("GLOP")
    return s, s.NumVar(0, 10, "x"), s.NumVar(0, 10, "y"), s.NumVar(0, 10, "z")


def test_is_an_engine_sum():
    e = LineExpr()
    assert isinstance(e, SumArray) and e._array is e._SumArray__array
    assert LineExpr.__doc__ is None


@pytest.mark.parametrize("make", [LineExpr, lambda: LineExpr(None), SumExpr])
def test_empty_builder(capsys, lp, make):
    _, x, _, _ = lp
    e = make()
    assert (e.size(), e.getConstant(), e.getValue(), e.getCoeff(x)) == (0, 0, 0, None)
    assert capsys.readouterr().out == "defaultdict(<class 'float'>, {})\n"


def test_builders_from_list_tuple_and_arguments(lp):
    _, x, y, _ = lp
    terms = [x, y, 2]
    a, b, c = LineExpr(terms), LineExpr(tuple(terms)), SumExpr(x, y, 2)
    assert [str(t) for t in a._array] == [str(t) for t in b._array] == [str(t) for t in c._array] == ["x", "y", "2"]
    terms.append(x)
    assert len(a._array) == 3


@pytest.mark.parametrize("value, size, constant", [("x", 1, 0), (5, 1, 5)])
def test_builder_from_one_term(lp, value, size, constant):
    _, x, _, _ = lp
    e = LineExpr(x if value == "x" else value)
    assert (len(e._array), e.size(), e.getConstant()) == (1, size, constant)


def test_add_keeps_terms_apart(lp):
    _, x, _, _ = lp
    e = LineExpr()
    e.add(x, 2)
    e.add(x, 3)
    assert (len(e._array), e.getCoeff(x), e.size()) == (2, 5, 1)
    e.add(4)
    e.addConstant(4)
    assert e.getConstant() == 8


def test_size_counts_the_constant(lp):
    _, x, y, _ = lp
    assert LineExpr([x, y, 1]).size() == 3


@pytest.mark.parametrize(
    "coeffs, vars_, coeff_of",
    [(1.0, "x", {"x": 1.0}), ([1.0, 2.0], ["x", "y"], {"x": 1.0, "y": 2.0}), ([], [], {}), ((3,), ["y"], {"y": 3})],
)
def test_add_terms(lp, coeffs, vars_, coeff_of):
    _, x, y, _ = lp
    v = {"x": x, "y": y}
    e = LineExpr()
    e.addTerms(coeffs, [v[n] for n in vars_] if isinstance(vars_, list) else v[vars_])
    assert {k.name(): c for k, c in e.GetCoeffs().items()} == coeff_of
    assert len(e._array) == len(coeff_of)


@pytest.mark.parametrize("coeffs, vars_", [([1, 2], ["x"]), ([1], "x"), (1, ["x"])])
def test_add_terms_mismatch(lp, coeffs, vars_):
    _, x, _, _ = lp
    e = LineExpr([x])
    with pytest.raises(TypeError, match="传参异常"):
        e.addTerms(coeffs, [x] * len(vars_) if isinstance(vars_, list) else x)
    assert len(e._array) == 1


def test_failed_product_keeps_earlier_pairs(lp):
    _, x, _, _ = lp
    e = LineExpr()
    with pytest.raises(TypeError):
        e.addTerms([1, "a"], [x, "b"])
    assert len(e._array) == 1


def test_copy_and_references(lp):
    _, x, y, z = lp
    e = LineExpr([x])
    c = e.copy()
    c.add(z)
    assert e.getCoeff(z) is None
    s = e + y
    e.add(z)
    assert s.getCoeff(z) == 1.0
    e.clear()
    assert e.size() == 0 and c.size() == 2
    assert {k.name() for k, _ in s.GetCoeffs().items()} == {"y"}


@pytest.mark.parametrize(
    "build, first, second",
    [
        (lambda e, y: 3 + e, "e", "3"),
        (lambda e, y: 3 - e, "-e", "3"),
        (lambda e, y: e - y, "e", "-y"),
        (lambda e, y: e + y, "e", "y"),
    ],
)
def test_operators_make_two_terms(lp, build, first, second):
    _, x, y, _ = lp
    e = LineExpr([x])
    s = build(e, y)
    assert type(s) is LineExpr and len(s._array) == 2
    shown = {"e": str(e), "-e": "-" + str(e), "3": "3", "y": "y", "-y": "-y"}
    assert [str(t) for t in s._array] == [shown[first], shown[second]]
    assert len(e._array) == 1


def test_product_with_a_number(lp):
    _, x, y, _ = lp
    e = LineExpr([x, 1])
    assert {str(k): c for k, c in (e * 2).GetCoeffs().items()} == {"x": 2.0, "OFFSET_KEY": 2.0}
    assert {str(k): c for k, c in (2 * e).GetCoeffs().items()} == {"x": 2.0, "OFFSET_KEY": 2.0}
    f = LineExpr()
    f.add(e, 3)
    assert f.getCoeff(x) == 3.0
    with pytest.raises(TypeError):
        e * y


def test_value_constant_and_constraint(lp, capsys):
    import zarn.variable  # noqa: F401  (X on the engine's variables, which getValue reads)

    s, x, y, _ = lp
    e = LineExpr()
    e.addTerms([3, -1], [x, y])
    e.addConstant(4)
    s.Add(x == 2)
    s.Add(y == 1.5)
    s.Add(e <= 10)
    s.Minimize(e)
    assert s.Solve() == pywraplp.Solver.OPTIMAL
    assert e.getValue() == 8.5
    assert e.getConstant() == 4
    assert "OFFSET_KEY: 4" in capsys.readouterr().out
    assert e.getCoeff(OFFSET_KEY) == 4


@pytest.mark.parametrize("change", [lambda e: e.add(1), lambda e: e.addConstant(1), lambda e: e.clear()])
def test_term_list_replaced_by_a_non_list(lp, change):
    _, x, _, _ = lp
    e = LineExpr([x])
    e._array = (x,)
    with pytest.raises(TypeError, match="_array"):
        change(e)
