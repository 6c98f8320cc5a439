"""Model files of the CPLEX linear backend: names the formats cannot hold are written as legal,
unique stand-ins and read back as the model's own; every number, type, bound and sense survives,
and other engines read the same files. The conflict report names the model's own rows."""
import math
import random

import pytest

pytest.importorskip("docplex.mp.model")
pytest.importorskip("cplex")

import zarn  # noqa: E402
from zarn import INFINITY  # noqa: E402
from zarn.analysis import consConflictAnalysis  # noqa: E402
from zarn.constants import CmpType, ObjType, OptimizationStatus as S, SOSType, Vtype  # noqa: E402

B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS

# Names no LP or MPS file holds as they are: blanks, '$', section keywords, numbers, names that
# repeat once legalised (or outright), Chinese, and names of 255 characters and more.
HOSTILE = ["需求", "x y", "x_y", "$x", "int", "bin", "semi", "free", "st", "end", "inf", "e5", "1x", "x y",
           "a" * 300, "b" * 255, "产能 (吨)", "obj", "x%41", ""]


def engine(m):
    return m._Model__model._CplexMpSolver__model


def hostile_model(rng=None, names=HOSTILE):
    """Every variable type, negative, fractional and infinite bounds, rows of each sense, a range,
    an indicator, an SOS set and an objective with a constant and numbers no 12 digits hold."""
    rng = rng or random.Random(0)
    m = zarn.Model("CPLEX", name="模型 1")
    m.setNumThreads(1)
    vs = []
    for k, name in enumerate(names):
        vt = (I, C, B)[k % 3]
        lb = (-3, -INFINITY, 0, 1 / 3)[k % 4] if vt is not B else 0
        ub = 7 + 1 / 3 if k % 5 else INFINITY
        vs.append(m.addVar(lb=lb, ub=ub if vt is not B else 1, vtype=vt, name=name))
        m.addConstr(vs[-1] <= 50 + k / 7, name=names[(k + 1) % len(names)])
        m.addConstr(vs[-1] >= -60 - k / 9, name=names[(k + 2) % len(names)])
    n = len(vs)
    free = [v for k, v in enumerate(vs) if k % 3 == 1]  # continuous
    for k in range(3):
        a, b = rng.sample(range(n), 2)
        m.addConstr((0.1 + k) * vs[a] + (1 / 3) * vs[b] >= -9.123456789012345, name=rng.choice(names))
        m.addConstr(free[k] - 0.30000000000000004 * free[k + 1] == 0.1 * k, name=rng.choice(names))
    m.addRange(vs[0] + vs[1], -1.5, 2.25 + 1e-13, name=names[1])
    m.addIndicator(vs[2], 1, vs[3] + vs[4] <= 3, name=names[3])
    m.addSOS(SOSType.SOS1, [vs[5], vs[6]])
    m.setObjective(m.Sum((k % 7 - 2.9 + 1e-9) * v for k, v in enumerate(vs)) + 0.30000000000000004)
    return m


def described(m):
    vs = m.getVars()
    return [(v.VarName, m.getVarType(v), v.LB, v.UB) for v in vs]


def same_variables(read, written):
    """Names, types and bounds alike; an unnamed variable reads back under the file's name for it."""
    got, want = described(read), described(written)
    assert [g if w[0] else ("",) + g[1:] for g, w in zip(got, want)] == want


def solved(m, sense):
    status = m.optimize(sense)
    return status, (m.ObjVal if status == S.OPTIMAL else None)


@pytest.mark.parametrize("suffix", [".lp", ".mps", ".LP", ".Mps"])
@pytest.mark.parametrize("sense", [ObjType.MAXIMIZE, ObjType.MINIMIZE])
def test_round_trip_keeps_names_numbers_types_bounds_and_sense(tmp_path, suffix, sense):
    m = hostile_model()
    status, best = solved(m, sense)
    assert status == S.OPTIMAL
    path = str(tmp_path / ("model" + suffix))
    m.write(path)
    r = zarn.Model("CPLEX")
    r.read(path)
    same_variables(r, m)
    # Rows keep their own names (LP splits a range into its two sides, both under its name).
    own = {c.name for c in m.getConstrs()} - {None, ""}
    back = {c.name for c in r.getConstrs()}
    assert own <= back and len(own) > 10
    assert solved(r, sense) == pytest.approx((S.OPTIMAL, best))
    # The engine holds the very same coefficients: none cut to 12 or 15 digits.
    coefficients = lambda model: {v for row in engine(model).get_cplex().linear_constraints.get_rows()
                                  for v in row.val}
    assert coefficients(r) == coefficients(m) and -0.30000000000000004 in coefficients(r)
    assert engine(r).get_cplex().objective.get_offset() == 0.30000000000000004
    text = open(path, encoding="ascii").read()  # the file is plain ASCII
    assert "需求" not in text and "1000000000000" not in text


def test_a_maximisation_written_to_mps_reads_back_as_one(tmp_path):
    m = zarn.Model("CPLEX")
    x = m.addVar(ub=4, name="x")
    m.setObjective(2 * x + 1)
    assert solved(m, ObjType.MAXIMIZE) == (S.OPTIMAL, 9)
    m.write(str(tmp_path / "m.mps"))
    r = zarn.Model("CPLEX")
    r.read(str(tmp_path / "m.mps"))
    assert solved(r, ObjType.MAXIMIZE) == (S.OPTIMAL, 9)
    assert solved(r, ObjType.MINIMIZE) == (S.OPTIMAL, 1)


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_random_hostile_names_read_back(tmp_path, seed, suffix):
    rng = random.Random(seed)
    alphabet = ["x", "y", " ", "$", "需", "求", "-", "+", ":", "[", "]", "e", "1", ".", "_", "\\", "*", "/"]
    names = ["".join(rng.choice(alphabet) for _ in range(rng.choice([1, 3, 8, 260]))) for _ in range(9)]
    names += rng.sample(["int", "bin", "semi", "free", "end", "st", "inf", "sos"], 3)
    m = hostile_model(rng, names)
    sense = rng.choice([ObjType.MAXIMIZE, ObjType.MINIMIZE])
    expected = solved(m, sense)
    path = str(tmp_path / ("m" + suffix))
    m.write(path)
    r = zarn.Model("CPLEX")
    r.read(path)
    r.setNumThreads(1)
    same_variables(r, m)
    assert solved(r, sense) == pytest.approx(expected)


@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_the_files_read_in_scip(tmp_path, suffix):
    pyscipopt = pytest.importorskip("pyscipopt")
    m = hostile_model()
    best = solved(m, ObjType.MAXIMIZE)[1]
    path = str(tmp_path / ("m" + suffix))
    m.write(path)
    s = pyscipopt.Model()
    s.hideOutput()
    s.readProblem(path)
    s.optimize()
    assert s.getStatus() == "optimal" and s.getObjVal() == pytest.approx(best)
    assert s.getNVars(transformed=False) >= m.numVars()  # SCIP adds a column for the constant


def test_the_mps_file_reads_in_gurobi(tmp_path):
    gp = pytest.importorskip("gurobipy")
    m = hostile_model()
    best = solved(m, ObjType.MAXIMIZE)[1]
    path = str(tmp_path / "m.mps")
    m.write(path)
    with gp.Env(params={"OutputFlag": 0}) as env, gp.read(path, env) as g:
        g.optimize()
        assert g.Status == gp.GRB.OPTIMAL and g.ObjVal == pytest.approx(best)


def test_quadratic_rows_and_objectives_survive(tmp_path):
    m = zarn.Model("CPLEX")
    x, y = m.addVar(lb=-2, ub=3, name="x y"), m.addVar(ub=4, name="需")
    m.addConstr(x * x + 0.3 * x * y + y <= 7.1, name="q 1")
    m.setObjective(x * x + 1.7 * x * y - 0.1 * y * y + x + 0.25)
    expected = solved(m, ObjType.MINIMIZE)
    for suffix in (".lp", ".mps"):
        path = str(tmp_path / ("q" + suffix))
        m.write(path)
        r = zarn.Model("CPLEX")
        r.read(path)
        assert [v.VarName for v in r.getVars()] == ["x y", "需"]
        assert solved(r, ObjType.MINIMIZE) == pytest.approx(expected)


def test_several_objectives_survive(tmp_path):
    m = zarn.Model("CPLEX")
    x, y = m.addVar(ub=4, name="x"), m.addVar(ub=3, name="y")
    m.addConstr(x + y <= 5)
    m.setObjectiveN(x, 0, priority=2, weight=1)
    m.setObjectiveN(y + 0.5, 1, priority=1, weight=0.3)
    expected = solved(m, ObjType.MAXIMIZE)
    path = str(tmp_path / "n.lp")
    m.write(path)
    r = zarn.Model("CPLEX")
    r.read(path)
    assert solved(r, ObjType.MAXIMIZE) == pytest.approx(expected)


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x: m.addVar(name="tab\there"),
        lambda m, x: m.addVars(["a", "b\n"], name="v"),
        lambda m, x: m.addConstr(x <= 1, name="line\nbreak"),
        lambda m, x: m.addRange(x, 0, 1, name="\x7f"),
        lambda m, x: m.addIndicator(m.getVars()[1], 1, x <= 1, name="\r"),
    ],
)
def test_names_with_control_characters_are_refused(call):
    m = zarn.Model("CPLEX")
    x = m.addVar(ub=3, name="x")
    m.addVar(vtype=B, name="b")
    with pytest.raises(ValueError, match="control character"):
        call(m, x)
    assert (m.numVars(), m.numConstraints()) == (2, 0)


def report(capsys, m):
    capsys.readouterr()
    consConflictAnalysis(m)
    return capsys.readouterr().out


@pytest.mark.parametrize("row, var", [("需求", "产量"), ("c" * 300, "y" * 255), ("产能 (吨)", "x y")])
def test_the_conflict_report_names_the_models_own_rows(capsys, row, var):
    m = zarn.Model("CPLEX")
    x = m.addVar(ub=10, name=var)
    y = m.addVar(ub=10, name="其他")
    m.addConstr(x >= 20, name=row)
    m.addConstr(y <= 3, name="无关")
    out = report(capsys, m)
    assert "NO_CONFLICT" not in out
    assert f"name={row}, status=member" in out and f"name=UB({var}), status=member" in out
    assert "无关" not in out


def test_a_file_docplex_cannot_read_gives_a_clear_error(tmp_path):
    # CPLEX reads a row named $c1; docplex's reader fails inside the engine's functions on it.
    path = tmp_path / "dollar.mps"
    path.write_text("NAME          TEST\nROWS\n N  obj\n L  $c1\nCOLUMNS\n    x         obj       1.0        $c1       "
                    "1.0\nRHS\n    RHS       $c1       4.0\nBOUNDS\n UP BND       x         10.0\nENDATA\n")
    m = zarn.Model("CPLEX")
    x = m.addVar(0, 3, name="x")
    with pytest.raises(RuntimeError, match="CPLEX could not read a model from .*dollar.mps.*docplex's reader failed"):
        m.read(str(path))
    m.setObjective(x)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == 3  # the model as it was
