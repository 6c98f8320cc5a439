"""Test doubles for the model contracts: a recording model with small linear expressions.

The recording model implements the abstract operations of IModel by recording what the shared
bodies ask of it; its variables and expressions support the operators the bodies use, expose
their terms (iter_terms/constant) and can be evaluated at an assignment.
"""
import itertools

from zarn.constants import CmpType, Vtype
from zarn.interface_ import IModel, IVar

_ids = itertools.count()


def as_expr(value):
    if isinstance(value, Expr):
        return value
    if isinstance(value, RVar):
        return Expr({value: 1})
    if isinstance(value, (int, float)):
        return Expr({}, value)
    return NotImplemented


class Expr:
    def __init__(self, terms=None, const=0):
        self.terms = {v: c for v, c in (terms or {}).items() if c != 0}
        self.constant = const

    def iter_terms(self):
        return iter(self.terms.items())

    def _combine(self, other, sign):
        other = as_expr(other)
        if other is NotImplemented:
            return NotImplemented
        terms = dict(self.terms)
        for v, c in other.terms.items():
            terms[v] = terms.get(v, 0) + sign * c
        return Expr(terms, self.constant + sign * other.constant)

    def __add__(self, other):
        return self._combine(other, 1)

    __radd__ = __add__

    def __sub__(self, other):
        return self._combine(other, -1)

    def __rsub__(self, other):
        return as_expr(other)._combine(self, -1)

    def __neg__(self):
        return Expr({v: -c for v, c in self.terms.items()}, -self.constant)

    def __mul__(self, k):
        if not isinstance(k, (int, float)):
            return NotImplemented
        return Expr({v: c * k for v, c in self.terms.items()}, self.constant * k)

    __rmul__ = __mul__

    def __le__(self, other):
        return Row(self - other, "<=")

    def __ge__(self, other):
        return Row(self - other, ">=")

    def __eq__(self, other):
        return Row(self - other, "==")

    __hash__ = object.__hash__

    def value(self, values):
        return self.constant + sum(c * values[v] for v, c in self.terms.items())

    def canon(self):
        return (frozenset((v.VarName or id(v), c) for v, c in self.terms.items()), self.constant)


class Row:
    """lhs - rhs compared with 0."""

    def __init__(self, diff, sense):
        self.diff, self.sense = diff, sense

    def holds(self, values, tol=1e-9):
        d = self.diff.value(values)
        return {"<=": d <= tol, ">=": d >= -tol, "==": abs(d) <= tol}[self.sense]

    def canon(self):
        return (self.sense, self.diff.canon())

    def __repr__(self):
        return f"Row({self.canon()})"


class RVar(IVar):
    def __init__(self, lb, ub, vtype, name):
        super().__init__()
        self._lb, self._ub, self.v_type, self._name = lb, ub, vtype, name
        self.uid = next(_ids)

    X = property(lambda self: self._solver.values.get(self) if self._solver else None)
    VarName = property(lambda self: self._name)
    LB = property(lambda self: self._lb)
    UB = property(lambda self: self._ub)

    def _e(self):
        return Expr({self: 1})

    def __add__(self, o): return self._e() + o
    def __radd__(self, o): return o + self._e()
    def __sub__(self, o): return self._e() - o
    def __rsub__(self, o): return o - self._e()
    def __mul__(self, k): return self._e() * k
    def __rmul__(self, k): return self._e() * k
    def __neg__(self): return -self._e()
    def __le__(self, o): return self._e() <= o
    def __ge__(self, o): return self._e() >= o
    def __eq__(self, o): return self._e() == o
    __hash__ = object.__hash__

    def __repr__(self):
        return f"RVar({self._name!r})"


class Family(dict):
    """A minimal index dictionary for tests that must not depend on zarn.tupledict."""

    def quicksum(self):
        return sum(self.values())

    def quickprod(self, coeff, *pattern):
        return sum(v * coeff[k] for k, v in self.items())


class SharedBodies(IModel):
    """The operations a backend passes on to IModel's shared bodies, as such a backend writes them."""

    def setObjective(self, expr): return super().setObjective(expr)
    def setObjectiveN(self, expr, index, priority=0, weight=1, name=""):
        return super().setObjectiveN(expr, index, priority, weight, name)
    def clear(self): return super().clear()
    def addGenConstrAnd(self, resvar, varList, name): return super().addGenConstrAnd(resvar, varList, name)
    def addGenConstrOr(self, resvar, varList, name): return super().addGenConstrOr(resvar, varList, name)
    def addGenConstrXOr(self, resvar, varList, name): return super().addGenConstrXOr(resvar, varList, name)
    def addGenConstrPWL(self, var_x, var_y, x_range, y_range, cmp_type, M, name):
        return super().addGenConstrPWL(var_x, var_y, x_range, y_range, cmp_type, M, name)
    def addGenConstrIndicator(self, binvar, binval, lhs, sense, rhs, M, name):
        return super().addGenConstrIndicator(binvar, binval, lhs, sense, rhs, M, name)
    def addGenConstrMultiply(self, z, l, name): return super().addGenConstrMultiply(z, l, name)
    def addRange(self, expr, min_value, max_value, name):
        return super().addRange(expr, min_value, max_value, name)
    def addSOS(self, type, vars, wts=None, name=None): return super().addSOS(type, vars, wts, name)


class RecordingModel(SharedBodies):
    """Records every call that the shared bodies make on the model."""

    def __init__(self, solver_id="REC", name="rec", family=True):
        super().__init__(solver_id, name)
        self.calls = []
        self.vars = []
        self.rows = []
        self.values = {}
        self.family = family

    # operations the bodies call -------------------------------------------------------------
    def addVar(self, lb=0, ub=1, vtype=Vtype.CONTINUOUS, name=""):
        self.calls.append(("addVar", lb, ub, vtype, name))
        v = RVar(lb, ub, vtype, name)
        v._solver = self
        self.vars.append(v)
        return v

    def addVars(self, *indices, lb=0, ub=1, vtype=Vtype.CONTINUOUS, name=""):
        self.calls.append(("addVars", indices, lb, ub, vtype, name))
        if self.family and len(indices) == 1 and isinstance(indices[0], int):
            return Family((i, self.addVar(lb, ub, vtype, f"{name}_{i}" if name else "")) for i in range(indices[0]))
        return super().addVars(*indices, lb=lb, ub=ub, vtype=vtype, name=name)

    def addConstr(self, lin_expr, name=""):
        self.calls.append(("addConstr", name))
        self.rows.append((lin_expr, name))
        return lin_expr

    def addConstrs(self, lin_exprs, name=""):
        for c in lin_exprs:
            self.addConstr(c, name)

    def Sum(self, expr_array):
        self.calls.append(("Sum", expr_array))
        return sum(expr_array, Expr())

    def getVarType(self, var):
        return var.v_type

    def valueExpression(self, expression):
        self.calls.append(("valueExpression", expression))
        if isinstance(expression, (int, float)):
            return expression
        return as_expr(expression).value(self.values)

    def numVars(self, vtype=None):
        return sum(1 for v in self.vars if vtype is None or v.v_type == vtype)

    def numConstraints(self):
        return len(self.rows)

    def wall_time(self):
        self.calls.append(("wall_time",))
        return 12.5

    # the rest of the contract ----------------------------------------------------------------
    def calc_lbub_and_expr(self, constr): pass
    def setHint(self, start): pass
    def setTimeLimit(self, time_limit_seconds): pass
    def iterations(self): return 0
    def nodes(self): return 0
    def getVars(self): return list(self.vars)
    def getConstrs(self): return [r for r, _ in self.rows]
    def addIndicator(self, binvar, binval, constr, name): return super().addIndicator(binvar, binval, constr, name)
    def addGenConstrAbs(self, resvar, var_abs, M, name): pass
    def addConstrOr(self, constrs, ok_num=1, cmp_type=CmpType.EQUAL, M=None, name=""): pass
    def write(self, filename, obfuscated=False): pass
    def read(self, path): pass
    @property
    def ObjVal(self): return 0
    def optimize(self, obj_type=None): pass
    def close(self): pass
    def newIntervalVar(self, start, size, end, name): pass
    def addNoOverlap(self, interval_vars, M, name): pass
    def setNumThreads(self, num_theads): pass

    # helpers for assertions ------------------------------------------------------------------
    def row_names(self):
        return [n for _, n in self.rows]

    def canon_rows(self):
        return [r.canon() for r, _ in self.rows]

    def added_vars(self):
        return [c for c in self.calls if c[0] in ("addVar", "addVars")]
