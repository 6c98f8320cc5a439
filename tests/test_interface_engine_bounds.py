"""Big-M coefficients derived from the bounds of other engines' variables and expressions."""
import pytest

from zarn.constants import CmpType
from zarn.interface_ import INFINITY
from test_interface_support import RecordingModel


def docplex_case():
    dm = pytest.importorskip("docplex.mp.model")
    m = dm.Model()
    x, b = m.integer_var(1, 4, "x"), m.binary_var("b")
    return m, x, b, lambda row, var: row.left_expr.get_coef(var) - row.right_expr.get_coef(var)


def scip_case():
    ps = pytest.importorskip("pyscipopt")
    m = ps.Model()
    x, b = m.addVar("x", vtype="I", lb=1, ub=4), m.addVar("b", vtype="B")

    def coef(row, var):
        return sum(c for t, c in row.expr.terms.items() if len(t.vartuple) == 1 and t.vartuple[0].name == var.name)
    return m, x, b, coef


def gurobi_case():
    gp = pytest.importorskip("gurobipy")
    try:
        m = gp.Model()
    except gp.GurobiError as e:  # an old gurobipy whose bundled licence has run out
        pytest.skip(f"gurobipy cannot create a model here: {e}")
    m.Params.OutputFlag = 0
    x, b = m.addVar(lb=1, ub=4, vtype="I", name="x"), m.addVar(vtype="B", name="b")
    m.update()  # gurobipy reads bounds of new variables only after an update

    def coef(row, var):
        c = m.addLConstr(row)
        m.update()
        return m.getCoeff(c, var)
    return m, x, b, coef


def docplex_cp_case():
    cp = pytest.importorskip("docplex.cp.model")
    m = cp.CpoModel()
    x, b = m.integer_var(1, 4, "x"), m.binary_var("b")

    def coef(row, var):
        # the factor of `var` in the product node that holds it
        stack = [row]
        while stack:
            e = stack.pop()
            kids = list(e.children)
            if getattr(e, "operation", None) is not None and e.operation.get_cpo_name() == "times" and any(
                    k is var for k in kids):
                return next(k for k in kids if k is not var).value
            stack.extend(kids)
        return 0
    return m, x, b, coef


@pytest.mark.parametrize("case", [docplex_case, docplex_cp_case, scip_case, gurobi_case])
def test_indicator_m_from_engine_expression_bounds(case):
    engine_model, x, b, coef = case()  # the engine model must outlive its variables
    m = RecordingModel()
    # lhs = 2x + 1 in [3, 9]: lhs >= 5 needs M = 2, lhs <= 5 needs M = 4.
    m.addGenConstrIndicator(b, False, 2 * x + 1, CmpType.EQUAL, 5, None, "i")
    (ge_row, _), (le_row, _) = m.rows
    assert abs(coef(ge_row, b)) == pytest.approx(2)
    assert abs(coef(le_row, b)) == pytest.approx(4)
    del engine_model


def test_unreadable_bounds_are_refused():
    class Opaque:
        """An expression whose bounds cannot be read."""
        def __add__(self, other):
            return self

        def __ge__(self, other):
            return "row"

    m = RecordingModel()
    b = m.addVar(0, 1, None, "b")
    with pytest.raises(ValueError, match="needs finite bounds on .*Opaque"):
        m.addGenConstrIndicator(b, False, Opaque(), CmpType.GREATER_EQUAL, 5, None, "i")
    assert m.rows == []


@pytest.mark.parametrize("shape", ["ortools", "scip"])
def test_terms_changed_while_bounds_are_read(shape):
    # Reading a variable's bounds runs Python code; emptying the expression's terms meanwhile
    # must not pull the entries from under the reader.
    pytest.importorskip("ortools.linear_solver.python.linear_solver_natural_api")
    terms, reads = {}, []

    class Var:
        vartuple = property(lambda self: (self,))

        @property
        def LB(self):
            reads.append(self)
            terms.clear()
            return 0

        UB = property(lambda self: 1)

    class Expr:
        def __add__(self, other):
            return self

        def __sub__(self, other):
            return self

        def __ge__(self, other):
            return "row"

        def __le__(self, other):
            return "row"

    if shape == "ortools":
        Expr.GetCoeffs = lambda self: terms
        terms.update({Var(): float(i) for i in range(50)})
    else:
        Expr.terms = property(lambda self: terms)
        terms.update({Var(): float(i) for i in range(50)})
    m = RecordingModel()
    b = m.addVar(0, 1, None, "b")
    m.addGenConstrIndicator(b, False, Expr(), CmpType.EQUAL, 5, None, "i")
    assert m.rows == [("row", "i"), ("row", "i")]
    assert len(reads) == 50  # every term of the snapshot


def _cp_chain(x, n):
    e = x
    for _ in range(n - 1):
        e = e + x
    return e


@pytest.mark.parametrize(
    "make, m_ge, m_le",
    [
        (lambda x, y, md: x - y, 2, 4),                      # [-2, 4]
        (lambda x, y, md: -x, 4, 0),                         # [-4, -1]
        (lambda x, y, md: x * y, 0, 12),                     # [0, 12]
        (lambda x, y, md: (x - 5) * y, 12, 0),               # [-12, 0]
        (lambda x, y, md: 3 - 2 * x + y, 5, 4),              # [-5, 4]
        (lambda x, y, md: _cp_chain(x, 3000) - 6000, 3000, 6000),  # deeper than the recursion limit
        (lambda x, y, md: md.abs(x), None, None),            # an operator the bounds do not follow
    ],
)
def test_cp_optimizer_expression_bounds(make, m_ge, m_le):
    md = pytest.importorskip("docplex.cp.modeler")
    engine_model, x, b, coef = docplex_cp_case()
    y = engine_model.integer_var(0, 3, "y")
    m = RecordingModel()
    if m_ge is None:
        with pytest.raises(ValueError, match="needs finite bounds on"):
            m.addGenConstrIndicator(b, False, make(x, y, md), CmpType.EQUAL, 0, None, "i")
        return
    m.addGenConstrIndicator(b, False, make(x, y, md), CmpType.EQUAL, 0, None, "i")
    (ge_row, _), (le_row, _) = m.rows
    assert (coef(ge_row, b), coef(le_row, b)) == (m_ge, m_le)
