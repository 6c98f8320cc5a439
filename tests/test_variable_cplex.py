"""The package's variable attributes on docplex's variables, and the CP Optimizer variable."""
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("docplex.mp.model")

import zarn.variable_cplex as vc
from zarn import INFINITY
from zarn.interface_ import IVar
from zarn.constants import Vtype
from zarn.utilx import is_bool_var

from docplex.mp.dvar import Var as DVar
from docplex.mp.kpi import DecisionKPI
from docplex.mp.model import Model as DocplexModel


def test_grafts_on_docplex_variables():
    for name in ("X", "VarName", "LB", "UB"):
        assert DVar.__dict__[name] is vc.CPlexVar.__dict__[name]
    assert DecisionKPI.__dict__["X"] is vc.CPlexVar.__dict__["X"]
    assert "VarName" not in DecisionKPI.__dict__
    assert vc.__doc__ == "\n变量\n" and vc.CPlexVar.__doc__ is None
    assert issubclass(vc.CPlexVar, DVar) and issubclass(vc.CPlexVar, IVar)


@pytest.mark.parametrize(
    "make, LB, UB, boolean",
    [
        (lambda m: m.binary_var(name="v"), 0, 1, True),
        (lambda m: m.integer_var(0, 1, name="v"), 0, 1, True),
        (lambda m: m.continuous_var(-3, 7.5, name="v"), -3, 7.5, False),
        (lambda m: m.continuous_var(name="v"), 0, INFINITY, False),  # docplex's infinity reads as ours
        (lambda m: m.continuous_var(lb=-m.infinity, ub=5e13, name="v"), -INFINITY, INFINITY, False),
    ],
)
def test_attributes_of_a_variable_made_with_docplex(make, LB, UB, boolean):
    m = DocplexModel("raw")
    v = make(m)
    assert (v.LB, v.UB, v.VarName) == (LB, UB, "v")
    assert is_bool_var(v) is boolean
    m.add_constraint(v <= 1)
    m.maximize(v)
    m.solve()
    assert v.X == 1
    kpi = m.add_kpi(2 * v, "double")
    assert kpi.X == 2
    with pytest.raises(AttributeError):
        v.LB = 3


def test_unnamed_variable_and_unsolved_model():
    m = DocplexModel("raw")
    v = m.continuous_var()
    assert v.VarName == v.get_name()
    with pytest.raises(Exception, match="not been solved"):
        v.X


def test_unknown_module_attribute():
    with pytest.raises(AttributeError, match="no attribute 'nothing'"):
        vc.nothing


class Valuer:
    def valueExpression(self, expr):
        return ("value of", expr.get_name())


@pytest.mark.parametrize(
    "flag, lo, hi, LB, UB",
    [(True, 2, 9, 2, 9), (1, -4, 4, -4, 4), (False, 5, 7, 0, 1), (0, 5, 7, 0, 1), (None, 5, 7, 0, 1)],
)
def test_cpo_var(flag, lo, hi, LB, UB):
    from docplex.cp.model import CpoIntVar

    v = vc.CPlexCpoVar(flag, Valuer(), lo, hi, "v")
    assert isinstance(v, CpoIntVar) and isinstance(v, IVar)
    assert (v.LB, v.UB, v.VarName) == (LB, UB, "v")
    assert v.X == ("value of", "v")
    assert vc.CPlexCpoVar.__doc__ is None


def test_cpo_var_refusals():
    with pytest.raises(ValueError, match="NUL"):
        vc.CPlexCpoVar(True, Valuer(), 0, 3, "a\0b")
    with pytest.raises(AttributeError):
        vc.CPlexCpoVar(True, object(), 0, 3, "v").X


@pytest.mark.parametrize("replaced", [None, "CpoIntVar", "CpoVariable", "CpoExpr"])
def test_cpo_var_fields_are_what_docplexs_constructors_set(monkeypatch, replaced):
    """A variable has the fields docplex's own integer variable gets (type, name, no operands, domain),
    made through the class and through a backend alike; a constructor of docplex's classes replaced
    since runs for every new variable."""
    import docplex.cp.expression as ex
    from zarn import CpModel

    calls = []
    if replaced:
        cls = getattr(ex, replaced)
        original = cls.__init__

        def spy(self, *args, **kwargs):
            calls.append(replaced)
            original(self, *args, **kwargs)

        monkeypatch.setattr(cls, "__init__", spy)
    raw = ex.CpoIntVar(((2, 9),), "v")
    calls.clear()
    m = CpModel("CPLEX_CP")
    made = [vc.CPlexCpoVar(True, Valuer(), 2, 9, "v"), m.addVar(2, 9, name="v")]
    assert calls == ([replaced] * 2 if replaced else [])
    for v in made:
        assert (v.type, v.name, v.children, v.domain) == (raw.type, raw.name, raw.children, raw.domain)
        assert v.type is ex.Type_IntVar and v.children is () and v.is_variable()
    b = m.addVar(0, 1, vtype=Vtype.BINARY, name="b")
    assert (b.type, b.domain, b.children) == (ex.Type_IntVar, (0, 1), ())


INT_MAX = 2**53 - 1  # docplex's largest domain value


@pytest.mark.parametrize(
    "lo, hi, domain",
    [(2, 9, None), (0, 0, None), (-INT_MAX, INT_MAX, None), (0, INFINITY, None), (-3, INT_MAX + 1, None),
     (-INT_MAX - 1, 0, None), (5, 1, None), (True, 3, None), (2.0, 5, None), ("1", 5, None), (None, 5, None),
     (3, None, None), (None, None, None), (None, None, (1, (3, 5))), (2, 9, (1, 2)), ("np", 9, None)],
)
def test_cpo_var_domain_is_docplexs(lo, hi, domain):
    """The domain of an integer variable is what docplex's own domain builder makes of the bounds, or its
    refusal."""
    import re

    import numpy as np
    from docplex.cp.expression import _build_int_var_domain

    lo = np.int64(2) if lo == "np" else lo
    try:
        expected = _build_int_var_domain(lo, hi, domain)
    except Exception as e:  # docplex's refusal, raised alike
        with pytest.raises(type(e), match=re.escape(str(e))):
            vc.CPlexCpoVar(True, Valuer(), lo, hi, "v", domain)
        return
    v = vc.CPlexCpoVar(True, Valuer(), lo, hi, "v", domain)
    assert v.domain == expected and repr(v.domain) == repr(expected)  # the same values of the same types


def test_cp_layer_is_loaded_on_first_use_only(tmp_path):
    marker = tmp_path / "ran"
    (tmp_path / "cpo_config.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    code = textwrap.dedent(
        """
        import os, sys
        import zarn.cplexmpsolver, zarn.variable_cplex as vc
        assert not any(k.startswith("docplex.cp") for k in sys.modules)
        assert not os.path.exists(sys.argv[1])
        from zarn.variable_cplex import CPlexCpoVar
        assert "docplex.cp.model" in sys.modules and vc.CpoIntVar is sys.modules["docplex.cp.model"].CpoIntVar
        assert vc.CPlexCpoVar is CPlexCpoVar
        print("ok")
        """
    )
    r = subprocess.run([sys.executable, "-c", code, str(marker)], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert "ok" in r.stdout
