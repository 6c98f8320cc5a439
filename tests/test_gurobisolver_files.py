"""Model files of the Gurobi backend: LP and MPS files, plain and compressed, written with names every
reader takes and read back with the model's own names, the same numbers (to the last bit), types,
bounds and sense, and read by the other engines to the same optimum."""
import math
import random
import warnings

import pytest

gp = pytest.importorskip("gurobipy")

from zarn import CmpType, ObjType, OptimizationStatus as S, SOSType, Vtype  # noqa: E402
from zarn.gurobisolver import GurobiSolver  # noqa: E402

B, I, C = Vtype.BINARY, Vtype.INTEGER, Vtype.CONTINUOUS
INF = 10**12
FORMATS = ["m.lp", "m.mps", "m.lp.gz", "m.mps.bz2", "m.lp.zip", "M.LP"]

# Names the LP and MPS readers cannot take as they are, or take for something else, and names that
# become equal once made legal.
HOSTILE = ["x y", "x_y", "$x", "int", "变量", "1a", "e5", "a:b", "bin", "st", "x[1]", "x_1_", "Constant", "obj",
           "C3", "R1", "-x", "a<=b", "free", "inf", "x.1", "名字 2", "名字_2", "end", "s.t.", "a\tb", "Rgr 1"]


def engine(m):
    return m._GurobiSolver__model


def hostile_model(sense=ObjType.MAXIMIZE):
    """Every variable type, bounds of every kind, ranges whose names become equal, rows whose names
    become equal, coefficients that need all 17 digits and an objective constant."""
    g = GurobiSolver("my model 1")
    types = [C, I, B]
    xs = []
    for i, name in enumerate(HOSTILE):
        t = types[i % 3]
        lb = [-INF, -i, 0, 0.25][i % 4] if t is not B else 0
        ub = [INF, i + 1.5, 7, i + 1][i % 4] if t is not B else 1
        if t is I:
            lb, ub = math.floor(lb) if lb > -INF else lb, math.floor(ub) if ub < INF else ub
        xs.append(g.addVar(lb=lb, ub=ub, vtype=t, name=name))
        if lb == -INF or ub == INF:
            g.addConstr(xs[-1] <= 50, "")  # rows hold what the bounds leave open
            g.addConstr(xs[-1] >= -50, "")
    g.addVar(ub=3, name="")  # the engine's own name for it
    g.addConstr(gp.quicksum(xs) <= 100.1, "约束 1")
    g.addConstr(xs[0] + xs[1] * (1 / 7) >= 1 / 3, "约束_1")
    g.addConstr(xs[3] - 0.1 * xs[4] == 0.30000000000000004, "int")
    g.addRange(xs[2] + xs[5], 1, 7, "r 1")  # equal names once legal: the minimum of 1 must stay 1
    g.addRange(xs[2] + xs[7], 2, 5, "r_1")
    g.addRange(xs[6] + xs[8], -3, 2, "")
    g.setObjective(gp.quicksum((i / 3 + 0.1) * x for i, x in enumerate(xs)) - xs[0] * 2 + 0.30000000000000004)
    g.Params.MIPGap = 0  # the optimum itself, to compare with other engines
    g.optimize(sense)
    return g


def snapshot(m):
    """Everything a file must carry, keyed by the names: exact numbers."""
    e = engine(m)
    e.update()
    columns = {v.VarName: (v.LB, v.UB, v.VType, v.Obj) for v in e.getVars()}
    rows = {}
    for c in e.getConstrs():
        row = e.getRow(c)
        rows[c.ConstrName] = (c.Sense, c.RHS, sorted((row.getVar(k).VarName, row.getCoeff(k)) for k in range(row.size())))
    return columns, rows, e.ModelSense, e.ObjCon, e.ModelName


@pytest.mark.parametrize("file", FORMATS)
@pytest.mark.parametrize("sense", [ObjType.MAXIMIZE, ObjType.MINIMIZE])
def test_hostile_names_round_trip(tmp_path, file, sense):
    g = hostile_model(sense)
    optimum = g.ObjVal
    path = str(tmp_path / file)
    before = snapshot(g)
    g.write(path)
    assert snapshot(g) == before  # the model keeps its own names
    h = GurobiSolver()
    h.Params.MIPGap = 0
    h.read(path)
    assert snapshot(h) == snapshot(g)
    assert len(set(snapshot(h)[0])) == len(HOSTILE) + 3  # no two columns made one (the ranges' own too)
    assert h.optimize(sense) is S.OPTIMAL and h.ObjVal == optimum


@pytest.mark.parametrize("file", ["m.lp", "m.mps"])
def test_files_read_in_the_other_engines(tmp_path, file):
    import pyscipopt

    g = hostile_model()
    path = str(tmp_path / file)
    g.write(path)
    s = pyscipopt.Model()
    s.hideOutput()
    s.readProblem(path)
    s.optimize()
    assert s.getStatus() == "optimal" and s.getObjVal() == pytest.approx(g.ObjVal, abs=1e-6)
    cplex = pytest.importorskip("cplex")
    c = cplex.Cplex()
    for stream in (c.set_results_stream, c.set_log_stream, c.set_warning_stream, c.set_error_stream):
        stream(None)
    c.read(path)
    c.parameters.mip.tolerances.mipgap.set(0)
    c.solve()
    assert c.solution.get_objective_value() == pytest.approx(g.ObjVal, abs=1e-6)


def general_model():
    """A model the engine's own LP writer writes: general constraints, a quadratic row, a set."""
    g = GurobiSolver("general")
    x = g.addVar(ub=10, vtype=I, name="x y")
    y = g.addVar(ub=10, vtype=I, name="x_y")
    t = g.addVar(lb=-100, ub=100, name="max t")
    b = g.addVar(vtype=B, name="bin")
    z = g.addVar(lb=-100, ub=100, name="变量")
    g.addGenConstrMax(t, CmpType.EQUAL, [x, y, 3], "最大 1")
    g.addGenConstrIndicator(b, True, x + y, CmpType.LESS_EQUAL, 7, name="ind 1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g.addGenConstrMultiply(z, [b, y], "prod 1")
    g.addSOS(SOSType.SOS1, [x, y], [1, 2])
    g.addConstr(x + y * 0.5 <= 9.5, "r 1")
    g.setObjective(3 * t - 2 * x - y + z + 0.5)
    return g


@pytest.mark.parametrize("file", ["g.lp", "g.mps", "g.mps.gz"])
def test_general_constraints_round_trip_with_their_names(tmp_path, file):
    g = general_model()
    assert g.optimize(ObjType.MAXIMIZE) is S.OPTIMAL
    path = str(tmp_path / file)
    g.write(path)
    h = GurobiSolver()
    h.read(path)
    e, f = engine(g), engine(h)
    f.update()
    assert {v.VarName: (v.LB, v.UB, v.VType) for v in f.getVars()} == {
        v.VarName: (v.LB, v.UB, v.VType) for v in e.getVars()}
    assert sorted(c.GenConstrName for c in f.getGenConstrs()) == ["ind 1", "最大 1"]
    assert [c.QCName for c in f.getQConstrs()] == ["prod 1"] and [c.ConstrName for c in f.getConstrs()] == ["r 1"]
    assert f.NumSOS == 1 and f.ModelName == "general"
    assert h.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and h.ObjVal == g.ObjVal


ALPHABET = list(" $:[]<>=+-*/^\\\"'{}()!,;~#@.&|%?") + ["变", "量", "é"] + list("abcxyz019_eE")
KEYWORDS = ["int", "bin", "st", "end", "free", "inf", "infinity", "min", "max", "subject", "to", "Constant", "obj",
            "gen", "semi", "sos", "bounds", "C0", "R0", "nan"]


def random_name(rnd):
    if rnd.random() < 0.2:
        return rnd.choice(KEYWORDS)
    return "".join(rnd.choice(ALPHABET) for _ in range(rnd.randint(0, 6)))


@pytest.mark.parametrize("seed", range(40))
def test_random_hostile_names_round_trip(tmp_path, seed):
    rnd = random.Random(seed)
    g = GurobiSolver()
    xs = [g.addVar(lb=rnd.randint(-5, 0), ub=rnd.randint(1, 9), vtype=rnd.choice([B, I, C]), name=random_name(rnd))
          for _ in range(rnd.randint(2, 8))]
    for _ in range(rnd.randint(1, 5)):
        row = gp.quicksum(rnd.randint(-3, 3) * rnd.random() * x for x in rnd.sample(xs, rnd.randint(1, len(xs))))
        if rnd.random() < 0.3:
            g.addRange(row, -rnd.randint(0, 5), rnd.randint(0, 5), random_name(rnd))
        else:
            g.addConstr(row <= rnd.randint(0, 9), random_name(rnd))
    g.setObjective(gp.quicksum(rnd.uniform(-1, 1) * x for x in xs))
    sense = rnd.choice([ObjType.MAXIMIZE, ObjType.MINIMIZE])
    assert g.optimize(sense) is S.OPTIMAL
    path = str(tmp_path / rnd.choice(["r.lp", "r.mps"]))
    g.write(path)
    h = GurobiSolver()
    h.read(path)
    e, f = engine(g), engine(h)
    f.update()
    assert sorted(v.VarName for v in f.getVars()) == sorted(v.VarName for v in e.getVars())
    assert sorted(c.ConstrName for c in f.getConstrs()) == sorted(c.ConstrName for c in e.getConstrs())
    assert h.optimize(sense) is S.OPTIMAL and h.ObjVal == pytest.approx(g.ObjVal, abs=1e-9)


def test_legal_names_are_written_as_they_are(tmp_path):
    g = GurobiSolver("plain")
    x = g.addVar(ub=4, name="x")
    g.addConstr(x <= 3, "cap")
    g.setObjective(x)
    g.write(str(tmp_path / "p.lp"))
    text = (tmp_path / "p.lp").read_text()
    assert "zarn-name" not in text and " cap: " in text


@pytest.mark.parametrize("line, name", [
    ("\\ zarn-name v x %zz", "x"),  # not an escape: the line is not ours
    ("\\ zarn-name v y %E5%90%8D", "x"),  # no column y in the file
    ("\\ something else", "x"),
    ("\\ zarn-name v x %E5%90%8D%20a", "名 a"),
])
def test_name_map_lines_of_other_writers(tmp_path, line, name):
    path = tmp_path / "o.lp"
    path.write_text(line + "\nMaximize\n obj: x\nSubject To\n c: x <= 2\nEnd\n", encoding="utf-8")
    h = GurobiSolver()
    h.read(str(path))
    assert [v.VarName for v in engine(h).getVars()] == [name]
    assert h.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and h.ObjVal == 2


@pytest.mark.parametrize("op, path, error", [("write", 3, TypeError), ("read", b"m.lp", TypeError),
                                             ("write", "m.7z", gp.GurobiError)])
def test_file_path_errors(tmp_path, monkeypatch, op, path, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        getattr(GurobiSolver(), op)(path)


@pytest.mark.parametrize("file", ["x.lp", "x.mps"])
def test_names_travel_between_the_backends(tmp_path, file):
    pytest.importorskip("cplex")
    from zarn import Model

    path = str(tmp_path / file)
    src = Model("GUROBI")
    x, y = src.addVar(ub=4, name="x y"), src.addVar(ub=3, vtype=I, name="变量")
    src.addConstr(x + y <= 5, name="cap 1")
    src.setObjective(x + 2 * y)
    src.write(path)
    other = Model("CPLEX")
    other.read(path)
    assert other.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and other.ObjVal == 8
    assert [v.VarName for v in other.getVars()] == ["x y", "变量"]
    back = str(tmp_path / ("back" + file[1:]))
    other.write(back)
    again = Model("GUROBI")
    again.read(back)
    assert again.optimize(ObjType.MAXIMIZE) is S.OPTIMAL and again.ObjVal == 8
    assert [v.VarName for v in again.getVars()] == ["x y", "变量"]
    assert [c.ConstrName for c in again.getConstrs()] == ["cap 1"]
