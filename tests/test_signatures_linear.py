"""Every public operation of the linear model classes shows its parameters, defaults and annotations
to inspect.signature, as a Python function would."""
import inspect
import typing
from typing import Any, List, Optional, Sequence, Tuple, Union

import pytest

from zarn.constants import CmpType, ObjType, OptimizationStatus, SOSType, Vtype
from zarn.interface_ import IConstraint, IModel, ITuplelist, IVar
from zarn.tupledict import ITupledict, tupledict
from zarn.tuplelist import tuplelist

pytest.importorskip("ortools.linear_solver.pywraplp")

from zarn.commonsolver import CommonModelSolver  # noqa: E402
from zarn.lineExpr import LineExpr  # noqa: E402
from zarn.model import Model  # noqa: E402
from zarn.variable import IntervalVar  # noqa: E402

Real = Union[float, int]
CLASSES = [IModel, Model, CommonModelSolver, LineExpr, ITupledict, tupledict, ITuplelist, tuplelist]


def public_callables(cls):
    for name in dir(cls):
        if name.startswith("_") and name != "__init__":
            continue
        raw = inspect.getattr_static(cls, name)
        if isinstance(raw, (property, type)) or not callable(getattr(cls, name)):
            continue
        yield name, getattr(cls, name)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_public_operation_has_a_signature(cls):
    missing = []
    for name, fn in public_callables(cls):
        try:
            params = list(inspect.signature(fn).parameters)
        except (ValueError, TypeError) as e:
            missing.append(f"{name}: {e}")
            continue
        if not isinstance(inspect.getattr_static(cls, name), (classmethod, staticmethod)):
            assert params[0] == "self", name
    assert not missing


@pytest.mark.parametrize("cls", CLASSES[:3], ids=lambda c: c.__name__)
def test_properties_show_their_result(cls):
    for name in ("Params", "ObjVal"):
        getter = inspect.getattr_static(cls, name).fget
        assert list(inspect.signature(getter).parameters) == ["self"]


LITERAL_IDS = typing.Literal["SCIP", "CBC", "SAT", "CLP", "CPLEX", "GLOP", "BOP", "GLPK", "GUROBI", "SCIP_ORI", "HiGHS"]

# (class, operation, parameters as "name: annotation = default" pieces checked, result annotation or None)
EXPECTED = [
    (IModel, "addVars", {"indices": ("VAR_POSITIONAL", None, None), "lb": ("KEYWORD_ONLY", None, None),
                         "vtype": ("KEYWORD_ONLY", Vtype, None), "name": ("KEYWORD_ONLY", str, "")}, ITupledict),
    (IModel, "setHint", {"start": (None, List[Tuple[IVar, Real]], None)}, None),
    (IModel, "addGenConstrPWL", {"cmp_type": (None, Union[List[CmpType], CmpType], None), "M": (None, None, None)},
     None),
    (IModel, "addGenConstrMax", {"M": (None, Optional[Real], None)}, None),
    (IModel, "calc_lbub_and_expr", {"constr": (None, None, None)}, Tuple[Real, Real, Any]),
    (IModel, "optimize", {"obj_type": (None, ObjType, ObjType.MINIMIZE)}, OptimizationStatus),
    (IModel, "addSOS", {"type": (None, SOSType, None), "vars": (None, Sequence[IVar], None),
                        "wts": (None, None, None)}, None),
    (IModel, "getConstrs", {}, List[IConstraint]),
    (Model, "__init__", {"solver_id": (None, LITERAL_IDS, "SCIP"), "name": (None, None, "")}, None),
    (Model, "addVars", {"indices": ("VAR_POSITIONAL", None, None), "lb": ("KEYWORD_ONLY", Real, 0),
                        "ub": ("KEYWORD_ONLY", None, None), "scale_factor": ("KEYWORD_ONLY", None, None)}, None),
    (Model, "addVar", {"lb": (None, Real, 0), "vtype": (None, Vtype, Vtype.CONTINUOUS), "name": (None, str, "")}, IVar),
    (Model, "addConstrOr", {"constrs": (None, List, None), "ok_num": (None, int, 1),
                            "cmp_type": (None, CmpType, CmpType.EQUAL), "M": (None, None, None)}, None),
    (Model, "addNoOverlap", {"M": (None, int, None)}, None),
    (Model, "numVars", {"vtype": (None, Optional[Vtype], None)}, int),
    (CommonModelSolver, "addVars", {"indices": ("VAR_POSITIONAL", None, None), "lb": ("KEYWORD_ONLY", Real, 0.0),
                                    "ub": ("KEYWORD_ONLY", Real, 10**12)}, None),
    (CommonModelSolver, "addGenConstrIndicator", {"rhs": (None, float, None), "M": (None, float, None)}, None),
    (CommonModelSolver, "addNoOverlap", {"interval_vars": (None, List[IntervalVar], None)}, None),
    (CommonModelSolver, "newIntervalVar", {"name": (None, str, None)}, IntervalVar),
    (CommonModelSolver, "setObjectiveN", {"index": (None, int, None), "priority": (None, int, 0),
                                          "weight": (None, float, 1)}, None),
    (LineExpr, "add", {"arg": (None, None, None), "mult": (None, None, 1.0)}, None),
    (LineExpr, "getCoeff", {"x": (None, IVar, None)}, None),
    (LineExpr, "getValue", {}, Real),
    (ITupledict, "prod", {"coeff": (None, dict, None), "pattern": ("VAR_POSITIONAL", None, None)}, Any),
    (ITupledict, "keyPatternSet", {"pattern": ("VAR_POSITIONAL", None, None)}, list),
    (tupledict, "keyset", {"pattern": ("VAR_POSITIONAL", None, None)}, list),
    (tupledict, "quickprod", {"coeff": ("POSITIONAL_OR_KEYWORD", None, None),
                              "pattern": ("VAR_POSITIONAL", None, None)}, None),
    (tupledict, "update", {"args": ("VAR_POSITIONAL", None, None), "kwds": ("VAR_KEYWORD", None, None)}, None),
    (ITuplelist, "select", {"args": ("VAR_POSITIONAL", None, None)}, list),
    (tuplelist, "extend", {"other": (None, typing.Iterable, None)}, None),
    (tuplelist, "quickselect", {"pattern": ("VAR_POSITIONAL", None, None)}, list),
]


@pytest.mark.parametrize("cls, op, params, result", EXPECTED, ids=[f"{c.__name__}.{o}" for c, o, _, _ in EXPECTED])
def test_annotations_and_defaults(cls, op, params, result):
    sig = inspect.signature(getattr(cls, op))
    empty = inspect.Parameter.empty
    for name, (kind, note, default) in params.items():
        p = sig.parameters[name]
        if kind:
            assert p.kind.name == kind, name
        assert p.annotation == (empty if note is None else note), name
        if default is not None:
            assert p.default == default and type(p.default) is type(default), name
    assert sig.return_annotation == (empty if result is None else result)
    assert getattr(cls, op).__annotations__ == {
        n: p.annotation for n, p in sig.parameters.items() if p.annotation is not empty} | (
        {} if result is None else {"return": result})


def test_star_operations_take_their_arguments_as_before():
    m = Model("CBC")
    x = m.addVars(2, [0, 1], vtype=Vtype.INTEGER, ub=3, name="x")
    assert len(x) == 4 and x[1, 1].UB == 3
    with pytest.raises(TypeError, match="unexpected keyword argument 'bad'"):
        m.addVars(2, bad=1)
    with pytest.raises(Exception, match="addVars中多维参数缺失"):
        m.addVars(lb=0)
    with pytest.raises(TypeError, match="missing required argument: 'lb'"):
        IModel.addVars(m, 2, ub=1, vtype=Vtype.BINARY)


def test_container_operations_take_their_arguments_as_before():
    t = tupledict({(1, 2): 3}, **{})
    t.update({(1, 3): 5})
    t.update([((2, 2), 7)])
    assert t.sum(1, "*") == 8 and t.prod({(1, 2): 2}) == 6 and t.quickprod({(2, 2): 1}, "*", 2) == 7
    with pytest.raises(TypeError, match="at most 1 argument"):
        t.update({}, {})
    u = tupledict(a=1, b=2)
    assert u.data == {"a": 1, "b": 2} and sorted(u.keyset()) == ["a", "b"]
    tl = tuplelist([(1, 2), (1, 3)])
    tl.extend([(2, 3)])
    with pytest.warns(UserWarning, match="deprecated"):
        assert tl.select(1, "*") == [(1, 2), (1, 3)]
    assert tl.quickselect("*", 3) == [(1, 3), (2, 3)]
