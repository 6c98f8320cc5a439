"""Model files across the linear backends: a model written by any backend (LP and MPS) reads back in
every backend that reads files with the user's names, bounds, types and the same optimum (the
objective's sense and constant included)."""
import math

import pytest

pytest.importorskip("docplex.mp.model")
pytest.importorskip("cplex")
pytest.importorskip("gurobipy")
pytest.importorskip("pyscipopt")

import zarn  # noqa: E402
from zarn import ObjType, OptimizationStatus as S, SOSType, Vtype  # noqa: E402

B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS
WRITERS = ["CBC", "CPLEX", "GUROBI", "SCIP_ORI"]
READERS = ["CPLEX", "GUROBI", "SCIP_ORI"]

# Names the formats cannot hold as they are: Chinese, blanks, '$', section keywords, the writers' own
# names for the objective and its constant, names that collide once made legal, and long names.
# Gurobi holds names of at most 255 bytes, so the longest one is left out of the models it builds.
NAMES = ["需求", "产能", "a b", "a_b", "$x", "int", "bin", "semi", "Constant", "obj", "x" * 255, "长" * 85,
         "名字 2", "名字_2"]
LONG = "y" * 300


def names_for(backend):
    return NAMES + ([] if backend == "GUROBI" else [LONG])


def build(backend, sense):
    """Every variable type, fractional and negative bounds, rows that need all 17 digits and an
    objective constant that no 15 digits hold."""
    m = zarn.Model(backend, name="模型 1")
    names = names_for(backend)
    vs = []
    for k, name in enumerate(names):
        vt = (C, I, B)[k % 3]
        lb, ub = ((-2.5, 7 + 1 / 3), (-3, 9), (0, 1))[k % 3]
        vs.append(m.addVar(lb=lb, ub=ub, vtype=vt, name=name))
    for k, name in enumerate(names):
        m.addConstr(vs[k] + 0.1 * vs[(k + 1) % len(vs)] <= 5 + 1 / 3, name=name)
    m.addConstr(m.Sum(vs) >= -1.0000000000000002, name="总 和")
    m.setObjective(m.Sum((k % 5 - 1.7 + 1e-9) * v for k, v in enumerate(vs)) + 0.30000000000000004)
    assert m.optimize(sense) == S.OPTIMAL
    return m


def row_name(row):
    name = getattr(row, "ConstrName", None) or row.name
    return name() if callable(name) else name


def shown(name, limit):
    """A name the reading engine cannot hold (more than `limit` bytes) reads back as the file's name
    for it, which starts alike: where there is a limit, long names are compared by their start."""
    return name if limit == math.inf else name[:200]


def described(m, limit=math.inf):
    """Name -> (type, lower bound, upper bound) of every variable, and the rows' names."""
    cols = {shown(v.VarName, limit): (str(m.getVarType(v)), v.LB, v.UB) for v in m.getVars()}
    assert len(cols) == len(m.getVars())  # no two variables under one name
    return cols, sorted(shown(row_name(r), limit) for r in m.getConstrs())


@pytest.mark.parametrize("sense", [ObjType.MAXIMIZE, ObjType.MINIMIZE])
@pytest.mark.parametrize("suffix", ["lp", "mps"])
@pytest.mark.parametrize("writer", WRITERS)
def test_written_files_read_back_with_the_users_names_and_optimum(tmp_path, writer, suffix, sense):
    m = build(writer, sense)
    optimum = m.ObjVal
    path = str(tmp_path / f"model.{suffix}")
    m.write(path)
    want_cols, want_rows = described(m)
    for reader in READERS:
        limit = 255 if reader == "GUROBI" else math.inf
        r = zarn.Model(reader)
        r.read(path)
        got_cols, got_rows = described(r, limit)
        assert got_cols == {shown(k, limit): v for k, v in want_cols.items()}, (writer, suffix, reader)
        assert got_rows == sorted(shown(n, limit) for n in want_rows), (writer, suffix, reader)
        assert r.optimize(sense) == S.OPTIMAL
        assert r.ObjVal == pytest.approx(optimum, abs=1e-9), (writer, suffix, reader)


@pytest.mark.parametrize("writer", WRITERS)
def test_the_lp_objective_constant_is_a_fixed_column_every_reader_takes(tmp_path, writer):
    m = zarn.Model(writer)
    x = m.addVar(ub=2, vtype=I, name="x")
    m.setObjective(3 * x - 0.30000000000000004)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL
    path = tmp_path / "c.lp"
    m.write(str(path))
    text = path.read_text()
    assert " Constant = 1" in text.splitlines()
    for reader in READERS:
        r = zarn.Model(reader)
        r.read(str(path))
        assert [v.VarName for v in r.getVars()] == ["x"]  # the constant's column is folded away
        assert r.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and r.ObjVal == 6 - 0.30000000000000004, reader


@pytest.mark.parametrize("suffix", ["lp", "mps"])
@pytest.mark.parametrize("writer", WRITERS)
def test_sos_members_in_no_row_keep_their_names(tmp_path, writer, suffix):
    """Columns that only an SOS set names (CPLEX's LP reader drops a column that only the bounds
    name), read back in every engine under the user's names."""
    m = zarn.Model(writer)
    y = m.addVar(ub=10, name="其他")
    z = m.addVar(ub=10, name="z z")
    m.addSOS(SOSType.SOS1, [y, z], [1, 2])
    m.setObjective(y + 2 * z + 0.5)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == 20.5
    path = str(tmp_path / f"sos.{suffix}")
    m.write(path)
    for reader in READERS:
        r = zarn.Model(reader)
        r.read(path)
        assert {"其他", "z z"} <= {v.VarName for v in r.getVars()}, reader
        assert r.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and r.ObjVal == 20.5, reader


@pytest.mark.parametrize("suffix", ["lp", "mps", "cip"])
def test_scip_writes_its_own_constraints_with_the_users_names_for_the_other_engines(tmp_path, suffix):
    """An indicator on unbounded columns is SCIP's own constraint, which SCIP's writer writes: the
    file still carries legal names with the user's in its name-map lines, and the objective's
    constant in the form Gurobi reads."""
    m = zarn.Model("SCIP_ORI")
    b = m.addVar(vtype=B, name="开关 1")
    x = m.addVar(ub=zarn.INFINITY, name="产量")
    y = m.addVar(ub=zarn.INFINITY, name="产量")  # the same name twice
    m.addIndicator(b, 1, x + y <= 5, name="指示 1")
    m.addConstr(x + y >= 3, name="需 求")
    m.addConstr(x <= 100, name="需 求")
    m.addConstr(y <= 50, name="上 限")
    m.setObjective(x + 2 * y - 10 * b + 0.5)
    assert m.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and m.ObjVal == 200.5
    path = str(tmp_path / f"g.{suffix}")
    m.write(path)
    for reader in READERS if suffix != "cip" else ["SCIP_ORI"]:
        r = zarn.Model(reader)
        r.read(path)
        names = sorted(v.VarName for v in r.getVars())
        if reader == "SCIP_ORI":  # SCIP's indicator keeps a slack column of its own
            names = [n for n in names if not n.startswith("indslack_")]
        assert names == ["产量", "产量", "开关 1"], reader
        rows = [row_name(c) for c in r.getConstrs()]
        assert rows.count("需 求") == 2 and "上 限" in rows, reader
        if reader == "SCIP_ORI" and suffix != "mps":
            assert "指示 1" in rows  # the indicator itself, copied under its own name
        assert r.optimize(ObjType.MAXIMIZE) == S.OPTIMAL and r.ObjVal == 200.5, reader
