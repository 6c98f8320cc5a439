"""Model files of the OR-Tools backend read back, by SCIP and by CPLEX, as the same model: bounds
(one-sided infinite ones included), every number to the last bit, the objective's sense and
constant, and names that readers accept, unique in the file."""
import math
import random

import pytest

pywraplp = pytest.importorskip("ortools.linear_solver.pywraplp")
pyscipopt = pytest.importorskip("pyscipopt")
cplex = pytest.importorskip("cplex")

import zarn  # noqa: E402
from zarn import ObjType, Vtype  # noqa: E402
from zarn.commonsolver import CommonModelSolver  # noqa: E402

INF = 10**12


def _inf(v):
    return math.copysign(math.inf, v) if abs(v) >= 1e20 else v


def folded(maximize, offset, cols, rows):
    """An LP file carries the objective's constant as the column Constant fixed at 1 (the form that
    every reader takes alike), which the engines' own readers keep as a column."""
    fixed = cols.get("Constant")
    if fixed and fixed[:2] == (1, 1) and not any("Constant" in r[2] for r in rows.values()):
        del cols["Constant"]
        offset += fixed[3]
    return maximize, offset, cols, rows


def read_scip(path):
    s = pyscipopt.Model()
    s.hideOutput()
    s.readProblem(str(path))
    cols = {v.name: (_inf(v.getLbOriginal()), _inf(v.getUbOriginal()), v.vtype() == "INTEGER", v.getObj())
            for v in s.getVars()}
    rows = {c.name: (_inf(s.getLhs(c)), _inf(s.getRhs(c)), dict(s.getValsLinear(c))) for c in s.getConss()}
    return folded(s.getObjectiveSense() == "maximize", s.getObjoffset(), cols, rows)


def read_cplex(path):
    c = cplex.Cplex()
    for stream in (c.set_results_stream, c.set_log_stream, c.set_warning_stream, c.set_error_stream):
        stream(None)
    c.read(str(path))
    names = c.variables.get_names()
    types = c.variables.get_types() if c.variables.get_num_integer() else "C" * len(names)
    cols = {n: (_inf(lb), _inf(ub), t in "IB", o) for n, lb, ub, t, o in zip(
        names, c.variables.get_lower_bounds(), c.variables.get_upper_bounds(), types, c.objective.get_linear())}
    rows = {}
    for n, sense, rhs, rng, row in zip(c.linear_constraints.get_names(), c.linear_constraints.get_senses(),
                                       c.linear_constraints.get_rhs(), c.linear_constraints.get_range_values(),
                                       c.linear_constraints.get_rows()):
        lo, hi = {"L": (-math.inf, rhs), "G": (rhs, math.inf), "E": (rhs, rhs),
                  "R": (rhs, rhs + rng) if rng >= 0 else (rhs + rng, rhs)}[sense]
        rows[n] = (_inf(lo), _inf(hi), {names[i]: v for i, v in zip(row.ind, row.val)})
    return folded(c.objective.get_sense() == c.objective.sense.maximize, c.objective.get_offset(), cols, rows)


READERS = [read_scip, read_cplex]


def expected(m, lp):
    """What a reader must find: columns and rows by the model's own (legal, unique) names; an LP
    file holds a ranged row as two rows."""
    cols = {v.name(): (v.lb(), v.ub(), v.integer(), m._CommonModelSolver__solver.Objective().GetCoefficient(v))
            for v in m.getVars()}
    rows = {}
    for r in m.getConstrs():
        coeffs = {v.name(): r.GetCoefficient(v) for v in m.getVars() if r.GetCoefficient(v) != 0}
        lo, hi = r.lb(), r.ub()
        if lp and math.isfinite(lo) and math.isfinite(hi) and lo != hi:
            rows[r.name()] = (lo, math.inf, coeffs)
            rows[r.name() + "_hi"] = (-math.inf, hi, coeffs)
        else:
            rows[r.name()] = (lo, hi, coeffs)
    return cols, rows


# ------------------------------------------------------------------------------------------------
# Numbers and bounds: a seeded set of models with awkward doubles, every kind of bound and row.


def numeric_model(seed):
    rnd = random.Random(seed)
    m = CommonModelSolver("SCIP")
    awkward = [10.0000123, 1 / 3, 0.1, 0.30000000000000004, 12345678.901234567, 1e-7, 2.5e15, -7.25]

    def num():
        return rnd.choice(awkward) * rnd.choice([1, -1]) if rnd.random() < 0.5 else rnd.uniform(-100, 100)

    bounds = [(-INF, 5.5), (-3.25, INF), (-INF, INF), (2.0, 2.0), (0.1, 0.3), (num(), INF), (-INF, num())]
    xs = []
    for i in range(8):
        lo, hi = bounds[i % len(bounds)] if i < len(bounds) else sorted((num(), num()))
        xs.append(m.addVar(lo, hi, rnd.choice([Vtype.CONTINUOUS, Vtype.INTEGER]), f"x{i}"))
    for j in range(8):
        terms = rnd.sample(xs, rnd.randint(1, 4))
        e = m.Sum([num() * x for x in terms])
        kind = j % 5
        if kind == 0:
            m.addConstr(e <= num(), f"r{j}")
        elif kind == 1:
            m.addConstr(e >= num(), f"r{j}")
        elif kind == 2:
            m.addConstr(e == num(), f"r{j}")
        elif kind == 3:  # a range
            lo, hi = sorted((num(), num()))
            m._CommonModelSolver__solver.Add(pywraplp.LinearConstraint(e, lo, hi), f"r{j}")
        else:  # both sides open
            m.addConstr(e <= INF, f"r{j}")
    m.setObjective(m.Sum([num() * x for x in xs]) + num())
    return m


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
@pytest.mark.parametrize("sense", [ObjType.MINIMIZE, ObjType.MAXIMIZE])
def test_numbers_bounds_and_rows_read_back_exactly(tmp_path, reader, suffix, sense):
    for seed in range(6):
        m = numeric_model(seed)
        m.Params.TimeLimit = 0.01  # the file holds what optimize installed; the solve does not matter
        m.optimize(sense)
        path = tmp_path / f"m{seed}{suffix}"
        m.write(str(path))
        maximize, offset, cols, rows = reader(path)
        want_cols, want_rows = expected(m, suffix == ".lp")
        engine_obj = m._CommonModelSolver__solver.Objective()
        assert maximize == (sense is ObjType.MAXIMIZE)
        assert offset == engine_obj.offset(), seed
        assert cols == want_cols, seed
        assert rows == want_rows, seed


# ------------------------------------------------------------------------------------------------
# Names: legal, unique in the file, never the writer's own objective row, kept where legal.


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_names_read_back_legal_and_unique(tmp_path, reader, suffix):
    m = CommonModelSolver("SCIP")
    given = ["x y", "x_y", "obj", "名字", "名前", "", "", "e1", "free", "a:b", "a;b", "3x", "x" * 300]
    xs = [m.addVar(0, i + 1, Vtype.CONTINUOUS, n) for i, n in enumerate(given)]
    for j, n in enumerate(["x_y", "x y", "obj", "", "c"]):
        m.addConstr(m.Sum(xs[j:j + 3]) <= j + 1, n)
    m.setObjective(m.Sum(xs))
    m.optimize(ObjType.MAXIMIZE)
    path = tmp_path / f"names{suffix}"
    m.write(str(path))
    _, _, cols, rows = reader(path)
    assert len(cols) == len(given) and len(rows) == 5  # nothing merged, nothing lost
    # a legal name keeps its name; the others are told apart from it, columns and rows alike
    assert cols["x_y"][1] == 2 and "obj" not in cols and "obj" not in rows
    assert not set(cols) & set(rows) and all(len(n) <= 255 for n in cols)
    assert sorted(ub for _, ub, _, _ in cols.values()) == list(range(1, len(given) + 1))
    assert all(n.isascii() and " " not in n for n in list(cols) + list(rows))
    # the model keeps its own names
    assert [v.name() for v, n in zip(m.getVars(), given) if n] == [n for n in given if n]


def test_obfuscated_mps_hides_every_name(tmp_path):
    m = CommonModelSolver("SCIP")
    x, y = m.addVar(0, 4, Vtype.INTEGER, "secret_x"), m.addVar(-INF, 2, Vtype.CONTINUOUS, "secret_y")
    m.addConstr(x + y <= 3, "secret_row")
    m.setObjective(x + 2 * y)
    m.optimize(ObjType.MAXIMIZE)
    path = tmp_path / "o.mps"
    m.write(str(path), obfuscated=True)
    assert "secret" not in path.read_text()
    maximize, _, cols, rows = read_scip(path)
    assert maximize and sorted(cols.values()) == [(-math.inf, 2, False, 2), (0, 4, True, 1)]
    assert list(rows.values()) == [(-math.inf, 3, {n: 1 for n in cols})]


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
@pytest.mark.parametrize("build", ["empty", "columns only", "empty row"])
def test_degenerate_models_read_back(tmp_path, reader, suffix, build):
    m = CommonModelSolver("CBC")
    if build != "empty":
        x = m.addVar(-1, 3, Vtype.INTEGER, "x")
        m.addVar(0, INF, Vtype.CONTINUOUS, "y")
    if build == "empty row":
        m.addConstr(x - x >= -2, "zero")
    m.optimize()
    path = tmp_path / f"d{suffix}"
    m.write(str(path))
    _, offset, cols, rows = reader(path)
    assert offset == 0
    assert cols == ({} if build == "empty" else {"x": (-1, 3, True, 0), "y": (0, math.inf, False, 0)})
    assert rows == ({"zero": (-2, math.inf, {})} if build == "empty row" else {})


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("suffix", [".lp", ".mps"])
def test_the_recorded_objective_is_written_before_any_solve(tmp_path, reader, suffix):
    m = CommonModelSolver("CBC")
    x, y = m.addVar(0, 4, Vtype.INTEGER, "x"), m.addVar(0, 2, Vtype.CONTINUOUS, "y")
    m.addConstr(x + y <= 5, "c")
    m.setObjective(2 * x - 0.1 * y + 7.5)
    path = tmp_path / f"before{suffix}"
    m.write(str(path))
    maximize, offset, cols, _ = reader(path)
    assert not maximize and offset == 7.5
    assert (cols["x"][3], cols["y"][3]) == (2, -0.1)
    m.optimize(ObjType.MAXIMIZE)  # afterwards in the sense of the last solve
    m.write(str(path))
    assert reader(path)[0]
