"""What the CP Optimizer tests share: the executable the `cplex` package installs next to the
interpreter, and backends and facades that find it through the environment."""
import os
import sys

import pytest

EXECUTABLE = os.path.join(os.path.dirname(sys.executable), "cpoptimizer")
ENV = "CPLEX_STUDIO_CPOPTIMIZER_DIR"


def require_executable():
    pytest.importorskip("docplex.cp.model")
    if not os.access(EXECUTABLE, os.X_OK):
        pytest.skip("no CP Optimizer executable next to the interpreter")


@pytest.fixture
def cpo_env(monkeypatch):
    """The environment variable names the executable."""
    require_executable()
    monkeypatch.setenv(ENV, EXECUTABLE)
    return EXECUTABLE


@pytest.fixture
def solver(cpo_env):
    from zarn.cplexcpsolver import CplexCpSolver

    return CplexCpSolver("t")


@pytest.fixture
def model(cpo_env):
    from zarn import CpModel

    return CpModel("CPLEX_CP", "m")
