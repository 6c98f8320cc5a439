"""Big-M reformulations solved by a real engine: with M omitted, the big-M coefficients come from
the variables' bounds and the optimum is right; a fixed 10**12 lets the engine's integrality
tolerance relax the switched rows."""
import pytest

from zarn.constants import CmpType, ObjType, SOSType, Vtype
from zarn.interface_ import IModel
from test_interface_support import Family, SharedBodies

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")
pytest.importorskip("zarn.variable")  # gives OR-Tools variables their LB/UB properties


class EngineModel(SharedBodies):
    """A small model over the OR-Tools linear solver."""

    def __init__(self, solver_id="SCIP"):
        super().__init__(solver_id, "engine")
        self.s = pywraplp.Solver.CreateSolver(solver_id)
        self.types = {}

    def addVar(self, lb=0, ub=1, vtype=Vtype.CONTINUOUS, name=""):
        make = {Vtype.BINARY: self.s.IntVar, Vtype.INTEGER: self.s.IntVar, Vtype.CONTINUOUS: self.s.NumVar}[vtype]
        v = make(lb, ub, name)
        self.types[v.index()] = vtype
        return v

    def addVars(self, *indices, lb=0, ub=1, vtype=Vtype.CONTINUOUS, name=""):
        return Family((i, self.addVar(lb, ub, vtype, "")) for i in range(indices[0]))

    def addConstr(self, lin_expr, name=""):
        # The shared bodies repeat one name over the rows of a call; CBC refuses repeated names.
        return self.s.Add(lin_expr)

    def Sum(self, expr_array): return self.s.Sum(expr_array)
    def getVarType(self, var): return self.types[var.index()]
    def valueExpression(self, expression): return expression.solution_value()

    def optimize(self, obj_type=ObjType.MINIMIZE):
        (self.s.Maximize if obj_type == ObjType.MAXIMIZE else self.s.Minimize)(self._multi_object_expr[0][0])
        assert self.s.Solve() == pywraplp.Solver.OPTIMAL
        return self.s.Objective().Value()

    def calc_lbub_and_expr(self, constr): pass
    def setHint(self, start): pass
    def setTimeLimit(self, time_limit_seconds): pass
    def wall_time(self): return 0
    def iterations(self): return 0
    def nodes(self): return 0
    def getVars(self): return self.s.variables()
    def getConstrs(self): return self.s.constraints()
    def addConstrs(self, lin_exprs, name): pass
    def addIndicator(self, binvar, binval, constr, name): pass
    def addGenConstrAbs(self, resvar, var_abs, M, name): pass
    def addConstrOr(self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name=""): pass
    def numVars(self, vtype=None): return self.s.NumVariables()
    def numConstraints(self): return self.s.NumConstraints()
    def write(self, filename, obfuscated=False): pass
    def read(self, path): pass
    ObjVal = property(lambda self: self.s.Objective().Value())
    def close(self): pass
    def newIntervalVar(self, start, size, end, name): pass
    def addNoOverlap(self, interval_vars, M, name): pass
    def setNumThreads(self, num_theads): pass


I, C, B = Vtype.INTEGER, Vtype.CONTINUOUS, Vtype.BINARY


def max_model(m, M):
    t = m.addVar(0, 100, C, "t")
    xs = [m.addVar(0, 5, I, "x1"), m.addVar(0, 3, I, "x2")]
    m.addGenConstrMax(t, CmpType.EQUAL, xs, "mx", M)
    m.setObjective(t)
    return m.optimize(ObjType.MAXIMIZE)


def min_model(m, M):
    t = m.addVar(-100, 100, C, "t")
    xs = [m.addVar(2, 5, I, "x1"), m.addVar(3, 7, I, "x2")]
    m.addGenConstrMin(t, CmpType.EQUAL, xs, "mn", M)
    m.setObjective(t)
    return m.optimize(ObjType.MINIMIZE)


def indicator_model(m, M):
    b, x = m.addVar(0, 1, B, "b"), m.addVar(0, 10, I, "x")
    m.addGenConstrIndicator(b, True, x, CmpType.LESS_EQUAL, 2, M, "i")
    m.setObjective(x + 20 * b)
    return m.optimize(ObjType.MAXIMIZE)


def pwl_model(m, M):
    x, y = m.addVar(0, 30, C, "x"), m.addVar(0, 5, C, "y")
    m.addGenConstrPWL(x, y, [10, 20], [1, 2, 3], CmpType.EQUAL, M, "f")
    m.setObjective(y - 0.01 * x)
    return m.optimize(ObjType.MAXIMIZE)


def sos_model(m, M):
    xs = [m.addVar(0, ub, C, f"x{i}") for i, ub in enumerate((4, 6, 5))]
    m.addSOS(SOSType.SOS2, xs, [1, 3, 2], "s")  # order by weights: x0, x2, x1
    m.setObjective(xs[0] + xs[1] + 0.5 * xs[2])
    return m.optimize(ObjType.MAXIMIZE)


CASES = [(max_model, 5), (min_model, 2), (indicator_model, 22), (pwl_model, 2.8), (sos_model, 8.5)]


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC"])
@pytest.mark.parametrize("build, optimum", CASES, ids=[c[0].__name__ for c in CASES])
def test_omitted_m_gives_the_right_optimum(solver_id, build, optimum):
    assert build(EngineModel(solver_id), None) == pytest.approx(optimum, abs=1e-6)


def test_fixed_huge_m_is_relaxed_by_the_engine():
    # The fault the derived big-M avoids: SCIP's integrality tolerance frees the switched rows.
    assert max_model(EngineModel("SCIP"), 10**12) > 5 + 1e-3


def test_expression_bounds_from_engine_terms():
    m = EngineModel("SCIP")
    t = m.addVar(0, 100, C, "t")
    x, y = m.addVar(0, 5, I, "x"), m.addVar(1, 2, I, "y")
    m.addGenConstrMax(t, CmpType.EQUAL, [x + 2 * y - 1, 3 - y], "mx")
    m.setObjective(t)
    assert m.optimize(ObjType.MAXIMIZE) == pytest.approx(8)


@pytest.mark.parametrize("solver_id", ["SCIP", "CBC"])
def test_x_without_finite_bounds_is_refused_not_capped(solver_id):
    # An outer interval of x ending at 10**12 would let the integrality tolerance move x freely.
    m = EngineModel(solver_id)
    x, y = m.addVar(-10**12, 10**12, C, "x"), m.addVar(0, 5, C, "y")
    with pytest.raises(ValueError, match="finite upper bound on variable x"):
        m.addGenConstrPWL(x, y, [10, 20], [1, 2, 3], CmpType.EQUAL, None, "f")
    assert m.numVars() == 2 and m.numConstraints() == 0
