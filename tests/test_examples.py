import pathlib
import subprocess
import sys

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).parent.parent / "examples").glob("*.py"))


@pytest.mark.parametrize("path", EXAMPLES, ids=[p.name for p in EXAMPLES])
def test_example_runs(path):
    out = subprocess.run([sys.executable, str(path)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    if path.name == "quickstart.py":
        assert "status: OPTIMAL" in out.stdout and "objective: 45.0" in out.stdout
    if path.name == "cp_jobshop.py":
        assert "status: OPTIMAL" in out.stdout and "makespan: 11" in out.stdout
