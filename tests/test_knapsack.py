from types import SimpleNamespace

import pytest

import zarn.knapsack
from zarn.knapsack import KnapsackState, SimpleKnapsack, SolverType

from child import ATTEMPT, run_child

PROFITS, WEIGHTS, CAPACITIES = [10, 7, 5], [[4, 3, 2]], [6]


def test_enumerations_and_exports():
    from zarn.knapsack import knapsack

    assert zarn.knapsack.SimpleKnapsack is knapsack.SimpleKnapsack
    assert [(m.name, m.value) for m in SolverType] == [
        ("MultiBranchBound", 5), ("SingleBruteForce", 0), ("Multi64Times", 1), ("SingleDynamicProgramming", 2),
        ("MultiCbcMip", 3), ("MultiScipMip", 6), ("MultiSAT", 10), ("SingleDivideAndConquer", 9)]
    assert [(m.name, m.value) for m in KnapsackState] == [("OPTIMAL", 1), ("FEASIBLE", 2)]
    assert KnapsackState.OPTIMAL != 1
    assert "简单背包问题,单个背包。" in SimpleKnapsack.__doc__


@pytest.mark.parametrize("solver_type", list(SolverType), ids=lambda t: t.name)
def test_every_solver_type_solves(solver_type):
    k = SimpleKnapsack(solver_type)
    assert k.set_constrs(PROFITS, WEIGHTS, CAPACITIES) is None
    assert k.optimize() is KnapsackState.OPTIMAL
    assert k.optimal_profit() == 15
    assert k.get_chosed_item_ids() == [0, 2]
    assert k.best_solution_contians(1) is False and k.best_solution_contians(0) is True


@pytest.mark.parametrize("solver_type", [SolverType.MultiBranchBound, SolverType.MultiCbcMip, SolverType.MultiScipMip,
                                         SolverType.MultiSAT], ids=lambda t: t.name)
def test_several_weight_dimensions(solver_type):
    k = SimpleKnapsack(solver_type, "two dims")
    k.set_constrs(PROFITS, [[4, 3, 2], [1, 2, 2]], [6, 3])
    k.optimize()
    assert k.optimal_profit() == 15 and k.get_chosed_item_ids() == [0, 2]


def test_any_object_with_an_engine_number_serves_as_solver_type():
    k = SimpleKnapsack(SimpleNamespace(value=2))
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    k.optimize()
    assert k.optimal_profit() == 15
    with pytest.raises(AttributeError):
        SimpleKnapsack(3)


def test_profit_and_readers_follow_the_loaded_items():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    assert k.get_chosed_item_ids() == []
    with pytest.raises(AssertionError) as e:
        k.optimal_profit()
    assert str(e.value) == ""
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    assert k._profits is not None and k.get_chosed_item_ids() == [] and k.best_solution_contians(0) is False
    k.optimize()
    assert k.optimal_profit() == 15
    # New items forget the earlier answer until they are solved.
    k.set_constrs([1, 2], [[5, 5]], [4])
    with pytest.raises(AssertionError):
        k.optimal_profit()
    assert k.get_chosed_item_ids() == [] and k.best_solution_contians(1) is False
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 0  # nothing fits: 0 is an answer
    assert k.get_chosed_item_ids() == []
    k.set_constrs([], [[]], [4])
    k.optimize()
    assert k.get_chosed_item_ids() == [] and k.optimal_profit() == 0


def test_time_limit_is_taken():
    k = SimpleKnapsack(SolverType.MultiBranchBound)
    assert k.set_time_limit(5) is None
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    assert k.optimize() is KnapsackState.OPTIMAL


@pytest.mark.parametrize("solver_type, args, error, text", [
    (SolverType.MultiBranchBound, ([1, 2], [[1]], [3]), ValueError, "weights[0] has 1 entries but profits has 2"),
    (SolverType.MultiBranchBound, ([1, 2], [[1, 2]], [3, 4]), ValueError, "capacities has 2 entries but weights has 1"),
    (SolverType.MultiBranchBound, ([1, -2], [[1, 2]], [3]), ValueError, "profits[1] = -2 is negative"),
    (SolverType.MultiBranchBound, ([1, 2], [[1, -2]], [3]), ValueError, "weights[0][1] = -2 is negative"),
    (SolverType.MultiBranchBound, ([1, 2], [[1, 2]], [-3]), ValueError, "capacities[0] = -3 is negative"),
    (SolverType.MultiBranchBound, ([1, 2.5], [[1, 2]], [3]), TypeError, "profits[1] = 2.5 is a float"),
    (SolverType.MultiBranchBound, ([2**62, 2**62], [[1, 2]], [3]), ValueError, "the total of profits exceeds"),
    (SolverType.MultiBranchBound, ([1, 2], [[2**62, 2**62]], [3]), ValueError, "the total of weights[0] exceeds"),
    (SolverType.MultiBranchBound, ([1], 5, [3]), TypeError, "weights must be a list"),
    (SolverType.SingleBruteForce, ([1] * 31, [[1] * 31], [3]), ValueError, "at most 30 items, not 31"),
    (SolverType.Multi64Times, ([1] * 65, [[1] * 65], [3]), ValueError, "at most 64 items, not 65"),
    (SolverType.SingleDynamicProgramming, ([1], [[1], [1]], [3, 3]), ValueError, "takes one weight dimension, not 2"),
    (SolverType.SingleDivideAndConquer, ([1], [[1], [1]], [3, 3]), ValueError, "takes one weight dimension"),
])
def test_bad_items_are_refused_and_keep_the_loaded_ones(solver_type, args, error, text):
    k = SimpleKnapsack(solver_type)
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    with pytest.raises(error) as e:
        k.set_constrs(*args)
    assert text in str(e.value)
    assert k._profits == PROFITS and k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 15


@pytest.mark.parametrize("call, error, text", [
    (lambda k: k.optimize(), AssertionError, "call set_constrs before optimize"),
    (lambda k: k.best_solution_contians(0), IndexError, "no items are loaded"),
])
def test_order_errors(call, error, text):
    with pytest.raises(error, match=text):
        call(SimpleKnapsack(SolverType.Multi64Times))


def test_item_ids_out_of_range_are_refused():
    k = SimpleKnapsack(SolverType.SingleBruteForce)
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    k.optimize()
    for bad in (3, -1, 2**70):
        with pytest.raises((IndexError, ValueError)):
            k.best_solution_contians(bad)


@pytest.mark.parametrize("value", [4, 7, 99, -1])
def test_solver_types_the_engine_lacks_are_refused(value):
    with pytest.raises(ValueError, match=f"knapsack solver type {value} is not offered"):
        SimpleKnapsack(SimpleNamespace(value=value))


def test_cases_that_crash_the_engine_raise_instead():
    out = run_child(prelude=ATTEMPT, code="""
        from types import SimpleNamespace
        from zarn.knapsack import SimpleKnapsack, SolverType

        attempt("unknown type", lambda: SimpleKnapsack(SimpleNamespace(value=99)))
        attempt("solve unloaded", lambda: SimpleKnapsack(SolverType.Multi64Times).optimize())
        attempt("two dims", lambda: SimpleKnapsack(SolverType.SingleBruteForce).set_constrs([1], [[1], [1]], [1, 1]))
        attempt("too many", lambda: SimpleKnapsack(SolverType.SingleBruteForce).set_constrs([1] * 40, [[1] * 40], [1]))
        attempt("short", lambda: SimpleKnapsack(SolverType.MultiBranchBound).set_constrs([1, 2], [[1]], [1]))
        attempt("negative capacity", lambda: SimpleKnapsack(SolverType.MultiBranchBound).set_constrs([1], [[1]], [-1]))
        print("alive")
    """)
    assert out.split("\n")[:-1] == [
        "unknown type ValueError", "solve unloaded AssertionError", "two dims ValueError", "too many ValueError",
        "short ValueError", "negative capacity ValueError", "alive"]
