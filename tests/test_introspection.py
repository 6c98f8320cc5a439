"""Every public class and function of the package shows its parameters to inspect.signature."""
import importlib
import inspect
import pkgutil
from typing import List, Tuple, Union

import pytest

import zarn


def public_modules():
    names = ["zarn"]
    for info in pkgutil.walk_packages(zarn.__path__, "zarn."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            names.append(info.name)
    return names


def own(obj):
    """Defined by the package: re-exports of the standard library and of the engines are theirs."""
    return (getattr(obj, "__module__", None) or "").split(".")[0] == "zarn"


def public_callables():
    """(label, object) for each public class of a module, each public method of such a class (its
    constructor included) and each public function."""
    seen, found = set(), []
    for module_name in public_modules():
        module = importlib.import_module(module_name)
        for attr, obj in sorted(vars(module).items()):
            if attr.startswith("_") or not callable(obj) or not own(obj) or id(obj) in seen:
                continue
            seen.add(id(obj))
            label = f"{obj.__module__}.{getattr(obj, '__qualname__', attr)}"
            found.append((label, obj))
            if not inspect.isclass(obj):
                continue
            for name, member in vars(obj).items():
                if name.startswith("_") and name != "__init__":
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if isinstance(member, property) or not callable(member) or inspect.isclass(member):
                    continue
                found.append((f"{label}.{name}", getattr(obj, name)))
    return found


CALLABLES = public_callables()


def test_the_walk_reaches_every_subsystem():
    labels = {label for label, _ in CALLABLES}
    for label in ("zarn.constants.CpDomain.fromValue", "zarn.tupledict.tupledict", "zarn.variable.Var.__init__",
                  "zarn.commonsolver.LinearConstraint.lbAndUb", "zarn.cpsolver.CpModelSolver.addVar",
                  "zarn.cplexcpsolver.CplexCpSolver.addVar", "zarn.flow.maxflow.SimpleMaxFlow.optimize",
                  "zarn.vrp.solver.Vrp.__init__"):
        assert label in labels


@pytest.mark.parametrize("label,obj", CALLABLES, ids=[label for label, _ in CALLABLES])
def test_signature_is_shown(label, obj):
    inspect.signature(obj)


def shape(fn):
    sig = inspect.signature(fn)
    params = [(p.name, p.kind.name, p.annotation) for p in sig.parameters.values()]
    return params, sig.return_annotation


E = inspect.Parameter.empty
PK, VP, VK = "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "VAR_KEYWORD"


def cases():
    from ortools.linear_solver import pywraplp

    import zarn.commonsolver as cs
    import zarn.variable as var

    dom = zarn.CpDomain
    return [
        (zarn.Params, [], E),
        (zarn.Params.__init__, [("self", PK, E)], E),
        (dom, [("domain", PK, Union[List[int], List[Tuple[int, int]]]), ("is_discrete", PK, bool)], None),
        (dom.all_values, [("self", PK, E)], List[int]),
        (dom.fromValue, [("values", PK, List[int])], E),
        (dom.fromInterval, [("interval", PK, List[Tuple[int, int]])], E),
        (zarn.fromValue, [("values", PK, List[int])], E),
        (zarn.tupledict, [("args", VP, E), ("kwargs", VK, E)], E),
        (var.IntervalVar, [("start", PK, E), ("size", PK, E), ("end", PK, E)], None),
        (var.Var, [("args", VP, E), ("kwargs", VK, E)], E),
        (var.Var.__init__, [("self", PK, E), ("args", VP, E), ("kwargs", VK, E)], E),
        (cs.LinearConstraint, [("expr", PK, E), ("lb", PK, E), ("ub", PK, E)], E),
        (cs.LinearConstraint.lbAndUb, [("self", PK, E)], Tuple[float, float]),
        (cs.LinearConstraint.linear_expr, [("self", PK, E)], pywraplp.LinearExpr),
        (cs._change_to_linear_constraint, [("constraint", PK, pywraplp.LinearConstraint)], cs.LinearConstraint),
    ]


@pytest.mark.parametrize("fn,params,result", cases(), ids=lambda v: getattr(v, "__qualname__", ""))
def test_record_and_row_signatures(fn, params, result):
    assert shape(fn) == (params, result)


def test_records_still_build_as_before():
    import zarn.variable as var
    from ortools.linear_solver import pywraplp

    import zarn.commonsolver as cs

    d = zarn.CpDomain(domain=[(1, 3)], is_discrete=False)
    assert sorted(d.all_values()) == [1, 2, 3]
    assert zarn.fromValue([4])._is_discrete is True and d.fromInterval([(0, 1)])._is_discrete is False
    assert dict(zarn.tupledict({"a": 1}, b=2)) == {"a": 1, "b": 2}
    with pytest.raises(TypeError):
        zarn.tupledict({}, {})
    iv = var.IntervalVar(1, 2, end=3)
    assert (iv.start, iv.size, iv.end) == (1, 2, 3)
    with pytest.raises(TypeError):
        var.IntervalVar(1, 2)
    with pytest.raises(TypeError):
        zarn.CpDomain([1])
    solver = pywraplp.Solver.CreateSolver("GLOP")
    x = solver.NumVar(0, 1, "x")
    row = cs._change_to_linear_constraint(x + 1 <= 3)
    assert row.lbAndUb() == (-zarn.INFINITY, 2.0)
    p = zarn.Params()
    assert (p.TimeLimit, p.EnableOutput) == (None, False)
