"""Conflict analysis: real conflicts found by CPLEX in models of several engines, and the report
of every outcome against a stand-in `cplex` interface (run in a child interpreter)."""
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

import zarn
from zarn import consConflictAnalysis
from zarn.constants import OptimizationStatus as S

START = "⚙️ 开始冲突分析..."


@pytest.fixture
def private_tmp(tmp_path, monkeypatch):
    """The system's temporary directory for this test only, to see what the analysis leaves."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    return tmp_path


def lines(capsys):
    return capsys.readouterr().out.splitlines()


ENGINES = ["CPLEX", "CBC", "SCIP"]


@pytest.mark.parametrize("solver_id", ENGINES)
def test_conflicting_rows_and_bounds(solver_id, capsys, private_tmp):
    pytest.importorskip("cplex")
    m = zarn.Model(solver_id)
    x = m.addVar(ub=5, name="x")
    y = m.addVar(ub=5, name="y")
    m.addConstr(x + y >= 20, name="need")
    m.addConstr(x - y <= 1, name="other")
    assert consConflictAnalysis(m) is None
    out = lines(capsys)
    assert out[0] == START and out[1].startswith("Cplex 解状态：")
    assert out[2:] == [
        "🔸 冲突类型 upper_bound: 2",
        "🔸 冲突类型 linear: 1",
        "✅ 冲突成员: type=upper_bound, name=UB(x), status=member",
        "✅ 冲突成员: type=upper_bound, name=UB(y), status=member",
        "✅ 冲突成员: type=linear, name=need, status=member",
    ]
    assert os.listdir(private_tmp) == []
    # The model is unchanged and a second analysis gives the same report.
    assert m.numVars() == 2 and m.numConstraints() == 2
    consConflictAnalysis(m)
    assert lines(capsys)[2:] == out[2:]
    assert m.optimize() == S.INFEASIBLE


LINEAR_BACKENDS = ["CPLEX", "CBC", "GUROBI", "SCIP_ORI"]


def long_name(backend, ch):
    return ch * (255 if backend == "GUROBI" else 300)  # Gurobi holds names of at most 255 bytes


@pytest.mark.parametrize("backend", LINEAR_BACKENDS)
@pytest.mark.parametrize("row, var", [("需求", "产量"), ("产能 (吨)", "x y"), ("int", "$x"), ("c", "y")])
def test_the_report_names_the_users_rows_and_variables_on_every_backend(backend, row, var, capsys, private_tmp):
    pytest.importorskip("cplex")
    if backend == "GUROBI":
        pytest.importorskip("gurobipy")
    row, var = (long_name(backend, row), long_name(backend, var)) if len(row) == 1 else (row, var)
    m = zarn.Model(backend)
    x = m.addVar(ub=10, name=var)
    y = m.addVar(ub=10, name="其他")
    m.addConstr(x >= 20, name=row)
    m.addConstr(y <= 3, name="无关")
    m.setObjective(x + y + 0.5)  # the objective's constant is a column of the file
    capsys.readouterr()  # the engine's licence banner, on its first model
    consConflictAnalysis(m)
    out = lines(capsys)
    assert sorted(out[2:]) == sorted([
        "🔸 冲突类型 upper_bound: 1",
        "🔸 冲突类型 linear: 1",
        f"✅ 冲突成员: type=upper_bound, name=UB({var}), status=member",
        f"✅ 冲突成员: type=linear, name={row}, status=member",
    ])


@pytest.mark.parametrize("backend", LINEAR_BACKENDS)
def test_general_constraints_and_rows_without_columns_are_reported(backend, capsys, private_tmp):
    """An indicator is named as the user named it whatever the writer made of it; an infeasible
    row with no column in a model without columns is still written, and found."""
    pytest.importorskip("cplex")
    if backend == "GUROBI":
        pytest.importorskip("gurobipy")
    m = zarn.Model(backend)
    b = m.addVar(vtype=zarn.Vtype.BINARY, name="开关 1")
    x = m.addVar(ub=10, name="产量")
    m.addIndicator(b, 1, x >= 20, name="指示 1")
    m.addConstr(b >= 1, name="必须 开")
    capsys.readouterr()
    consConflictAnalysis(m)
    out = "\n".join(lines(capsys))
    assert "NO_CONFLICT" not in out
    for member in ("name=UB(产量)", "name=指示 1", "name=必须 开"):
        assert member in out
    if backend in ("CBC", "GUROBI"):
        empty = zarn.Model(backend)
        empty.addConstr(empty.Sum([]) >= 1, name="空 行")
        capsys.readouterr()
        consConflictAnalysis(empty)
        assert lines(capsys)[2:] == ["🔸 冲突类型 linear: 1", "✅ 冲突成员: type=linear, name=空 行, status=member"]


@pytest.mark.parametrize("solver_id", ENGINES)
def test_feasible_model_has_no_conflict(solver_id, capsys, private_tmp):
    pytest.importorskip("cplex")
    m = zarn.Model(solver_id)
    x = m.addVar(ub=3, name="x")
    m.addConstr(x <= 2, name="ok")
    consConflictAnalysis(m)
    out = lines(capsys)
    assert out[0] == START and out[-1] == "✅ 未识别到冲突（NO_CONFLICT）" and len(out) == 3
    assert os.listdir(private_tmp) == []


class FailingWrite:
    def write(self, path):
        with open(path, "w") as f:
            f.write("partial")
        raise OSError("disk full")


@pytest.mark.parametrize("model, text", [(object(), "has no attribute 'write'"), (FailingWrite(), "disk full")])
def test_write_failures_are_reported_and_leave_nothing(model, text, capsys, private_tmp):
    consConflictAnalysis(model)
    out = lines(capsys)
    assert out[0] == START and len(out) == 2
    assert out[1].startswith("文件写入错误: ") and text in out[1]
    assert os.listdir(private_tmp) == []


def test_temporary_file_is_private(private_tmp):
    seen = {}

    class Recorder:
        def write(self, path):
            seen["path"] = path
            seen["mode"] = os.stat(os.path.dirname(path)).st_mode & 0o777
            open(path, "w").close()

    consConflictAnalysis(Recorder())
    assert seen["path"].endswith(".lp") and seen["mode"] == 0o700
    assert not os.path.exists(seen["path"]) and os.listdir(private_tmp) == []


# ---------------------------------------------------------------------------------------------
# Every outcome of the report, against a stand-in `cplex` interface.

FAKE_CPLEX = '''
import json, os
SCENARIO = json.loads(os.environ["FAKE_CPLEX"])
if SCENARIO.get("missing"):
    raise ImportError("no cplex here")

class _Types:
    linear, upper_bound, lower_bound, quadratic, indicator = 1, 2, 3, 4, 5
    def __getitem__(self, code):
        return {1: "linear", 2: "upper_bound", 3: "lower_bound", 4: "quadratic", 5: "indicator", 9: "sos"}[code]

class _Status:
    member, possible_member = 3, 5

class _Names:
    def __init__(self, names):
        self.names = names
    def get_names(self, indices):
        return [self.names[indices[0]]]

class _Conflict:
    constraint_type = _Types()
    group_status = _Status()
    def all_constraints(self):
        return "all"
    def refine(self, groups):
        assert groups == "all"
    def get(self):
        if "error" in SCENARIO:
            from cplex.exceptions import CplexSolverError
            raise CplexSolverError(*SCENARIO["error"])
        return SCENARIO["statuses"]
    def get_groups(self):
        if SCENARIO["groups"] == "bad":
            raise ValueError("bad groups")
        return [(1.0, tuple(tuple(m) for m in g)) for g in SCENARIO["groups"]]

class _Solution:
    def get_status_string(self):
        return "fake status"
    def get_status(self):
        return 99

class Cplex:
    def __init__(self):
        self.conflict, self.solution = _Conflict(), _Solution()
        self.linear_constraints = _Names(SCENARIO.get("rows", []))
        self.variables = _Names(SCENARIO.get("vars", []))
        self.quadratic_constraints = _Names([])
        self.indicator_constraints = _Names(SCENARIO.get("indicators", []))
    def set_log_stream(self, s): pass
    def set_results_stream(self, s): pass
    def set_error_stream(self, s): pass
    def read(self, path):
        assert open(path).read() == "model text"
'''

FAKE_EXCEPTIONS = '''
class CplexSolverError(Exception):
    pass

class error_codes:
    CPXERR_NO_CONFLICT = 1719
'''

DRIVER = '''
import os, sys, tempfile
tempfile.tempdir = sys.argv[1]
from zarn import consConflictAnalysis

class Model:
    def write(self, path):
        with open(path, "w") as f:
            f.write("model text")

consConflictAnalysis(Model())
assert os.listdir(sys.argv[1]) == [], os.listdir(sys.argv[1])
'''

STATUS = "Cplex 解状态：fake status (99)"


@pytest.mark.parametrize(
    "scenario, expected",
    [
        pytest.param(
            # Every member of a group takes its own group's status: both rows of the first group
            # are members, the bound of the excluded second group is not reported.
            dict(groups=[[[1, 0], [1, 1]], [[2, 0]]], statuses=[3, -1], rows=["", "cap"], vars=["x"]),
            [STATUS, "🔸 冲突类型 linear: 2",
             "✅ 冲突成员: type=linear, name=linear[0], status=member",
             "✅ 冲突成员: type=linear, name=cap, status=member"],
            id="group-of-two",
        ),
        pytest.param(
            dict(groups=[[[3, 0]], [[9, 4]], [[5, 0]], [[2, 0]]], statuses=[5, 3, 3, 5], vars=["x"],
                 indicators=["ind"]),
            [STATUS, "🔸 冲突类型 lower_bound: 1", "🔸 冲突类型 sos: 1", "🔸 冲突类型 indicator: 1",
             "🔸 冲突类型 upper_bound: 1",
             "✅ 冲突成员: type=lower_bound, name=LB(x), status=possible_member",
             "✅ 冲突成员: type=sos, name=type=sos index=4, status=member",
             "✅ 冲突成员: type=indicator, name=ind, status=member",
             "✅ 冲突成员: type=upper_bound, name=UB(x), status=possible_member"],
            id="member-types",
        ),
        pytest.param(
            dict(groups=[[[1, 7]]], statuses=[3], rows=[]),  # the row's name cannot be found
            [STATUS, "🔸 冲突类型 linear: 1", "✅ 冲突成员: type=linear, name=linear[7], status=member"],
            id="name-not-found",
        ),
        pytest.param(
            dict(groups=[[[2, 5]]], statuses=[3], vars=[]),
            [STATUS, "🔸 冲突类型 upper_bound: 1",
             "✅ 冲突成员: type=upper_bound, name=type_id=2 index=5, status=member"],
            id="bound-name-not-found",
        ),
        pytest.param(dict(groups=[[[1, 0]]], statuses=[-1]), [STATUS, "❌未统计到冲突成员。"], id="none-counted"),
        pytest.param(dict(error=["no conflict", None, 1719]), [STATUS, "✅ 未识别到冲突（NO_CONFLICT）"],
                     id="no-conflict"),
        pytest.param(dict(error=["boom"]), [STATUS, "❌ CPLEX 冲突分析错误: boom"], id="solver-error"),
        pytest.param(dict(groups="bad", statuses=[3]), [STATUS, "Error: bad groups"], id="failure"),
        pytest.param(dict(missing=True), ["Error: no cplex here"], id="cplex-missing"),
    ],
)
def test_report(tmp_path, scenario, expected):
    fake = tmp_path / "fake"
    (fake / "cplex").mkdir(parents=True)
    (fake / "cplex" / "__init__.py").write_text(FAKE_CPLEX)
    (fake / "cplex" / "exceptions.py").write_text(FAKE_EXCEPTIONS)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    env = dict(os.environ, FAKE_CPLEX=json.dumps(scenario))
    env["PYTHONPATH"] = os.pathsep.join([str(fake)] + [p for p in sys.path if p])
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(DRIVER), str(scratch)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[0] == START
    assert out[1:] == expected
