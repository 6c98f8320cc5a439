"""Objective bookkeeping, the KPI registry and the console reports of IModel."""
import pytest

from zarn.constants import Vtype
from test_interface_support import RecordingModel

MIXED = "单一目标和多目标不能同时设置"
TWICE = "单一目标设置多次,请检查"


@pytest.fixture
def m():
    return RecordingModel()


def test_single_objective_recorded(m):
    assert m.setObjective("e") is None
    assert m._multi_object_expr == [("e", 1, "单一目标")] and m._flag_objective_n is False


@pytest.mark.parametrize("first, second, message", [
    ("single", "single", TWICE),
    ("multi", "single", MIXED),
    ("single", "multi", MIXED),
])
def test_refused_objective_changes_nothing(m, first, second, message):
    set_one = {"single": lambda: m.setObjective("a"), "multi": lambda: m.setObjectiveN("a", 0, weight=2, name="n")}
    set_two = {"single": lambda: m.setObjective("b"), "multi": lambda: m.setObjectiveN("b", 1)}
    set_one[first]()
    before = (list(m._multi_object_expr), m._flag_objective_n)
    with pytest.raises(Exception, match=message) as err:
        set_two[second]()
    assert type(err.value) is Exception
    assert (m._multi_object_expr, m._flag_objective_n) == before


def test_weighted_objectives_append_in_call_order(m):
    m.setObjectiveN("a", 3, priority=9, weight=2, name="n")
    m.setObjectiveN("b", 3, 1, 0.5, "n")
    m.setObjectiveN("c", 0)
    assert m._multi_object_expr == [("a", 2, "n"), ("b", 0.5, "n"), ("c", 1, "")]
    assert m._flag_objective_n is True


def test_clear_resets_objectives_and_kpis(m):
    m.setObjective("a")
    m.addKpi("e", "k")
    kpis = m._allkpis
    entries = m._multi_object_expr
    m.clear()
    assert m._flag_objective_n is None and m._multi_object_expr == [] and entries is m._multi_object_expr
    assert m.numOfKpis == 0 and m._allkpis is not kpis and kpis == {"k": "e"}
    m.setObjectiveN("x", 0)
    m.clear()
    m.setObjective("y")
    assert m._multi_object_expr == [("y", 1, "单一目标")]


def test_kpi_registry(m):
    x = m.addVar(0, 9, Vtype.INTEGER, "x")
    m.values[x] = 3
    m.addKpi(x * 2, "double")
    m.addKpi(None, "none")
    assert m.numOfKpis == 2
    with pytest.raises(Exception, match="KPI名称 double 重复"):
        m.addKpi(x, "double")
    assert m.kpiValueByName("double") == 6
    assert m.kpiByName("double").value(m.values) == 6
    for call in (m.kpiByName, m.kpiValueByName, m.removeKpi):
        with pytest.raises(Exception, match="KPI名称 missing 不存在"):
            call("missing")
    with pytest.raises(Exception, match="KPI名称 none 不存在"):
        m.kpiByName("none")
    m.removeKpi("none")
    assert list(m._allkpis) == ["double"]
    kpis = m._allkpis
    m.clearKpis()
    assert kpis is m._allkpis and m.numOfKpis == 0


def test_kpi_value_goes_through_own_kpi_by_name():
    class Model(RecordingModel):
        def kpiByName(self, name):
            return 41

    assert Model().kpiValueByName("anything") == 41


def test_report_kpis(m, capsys):
    m.reportKpis()
    assert capsys.readouterr().out == "===========all kpis=============\n" + "=" * 32 + "\n"
    x = m.addVar(0, 9, Vtype.CONTINUOUS, "x")
    m.values[x] = 1.25
    m.addKpi(x, "a")
    m.addKpi(x * 2, "b")
    m.reportKpis()
    assert capsys.readouterr().out.splitlines() == ["===========all kpis=============", "a = 1.25", "b = 2.5", "=" * 32]


def test_report_multi_obj_value(m, capsys):
    x = m.addVar(0, 9, Vtype.CONTINUOUS, "x")
    y = m.addVar(0, 9, Vtype.INTEGER, "y")
    m.values.update({x: 1.234, y: 3})
    m.setObjectiveN(x, 0, weight=2, name="w")
    m.setObjectiveN(y, 1, weight=1, name="i")
    m.reportMultiObjValue()
    assert capsys.readouterr().out.splitlines() == ["========MultiObjValue===========", "w : 2.47", "i : 3", "=" * 32]
    m.clear()
    m.setObjective(y)
    m.reportMultiObjValue()
    assert capsys.readouterr().out.splitlines()[1] == "单一目标 : 3"
    m.clear()
    m.reportMultiObjValue()
    assert capsys.readouterr().out.splitlines() == ["========MultiObjValue===========", "=" * 32]


def test_report_stops_at_a_failing_value(m, capsys):
    class Failing(RecordingModel):
        def valueExpression(self, expression):
            raise RuntimeError("no solution")

    f = Failing()
    f.addKpi(1, "k")
    with pytest.raises(RuntimeError):
        f.reportKpis()
    assert capsys.readouterr().out == "===========all kpis=============\n"


def test_statistics(m, capsys):
    for vt, count in [(Vtype.INTEGER, 2), (Vtype.BINARY, 3), (Vtype.CONTINUOUS, 4)]:
        for _ in range(count):
            m.addVar(0, 1, vt)
    m.addConstr(m.vars[0] <= 1, "c")
    m.statistics()
    assert capsys.readouterr().out.splitlines() == [
        "statistics：", "========", "numConstraints：1", "numVars：9", "numVars of int：5", "========"]


def test_report_kpis_reads_any_registry_items(m, capsys):
    class Registry(dict):
        def items(self):
            return [["k", 3]]  # pairs that are not tuples

    m._allkpis = Registry(k=3)
    m.reportKpis()
    assert capsys.readouterr().out.splitlines()[1] == "k = 3"
