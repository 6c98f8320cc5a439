import pathlib
import subprocess
import sys

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).parent.parent / "examples").glob("*.py"))

# Lines that each example must print.
EXPECTED = {
    "quickstart.py": ["status: OPTIMAL", "objective: 45.0"],
    "cp_jobshop.py": ["status: OPTIMAL", "makespan: 11"],
    "max_flow.py": ["status: OPTIMAL", "max flow: 60"],
    "min_cost_flow.py": ["status: OPTIMAL", "minimum cost: 150"],
    "knapsack.py": ["state: OPTIMAL", "profit: 1288", "items: [0, 1, 2, 4, 6, 9]"],
    "vrp_time_windows.py": ["total distance:", "all customers served: True"],
}


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(path):
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    for line in EXPECTED.get(path.name, []):
        assert line in out.stdout, out.stdout
