import inspect
import itertools
import random
from types import SimpleNamespace
from typing import List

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
    assert SimpleKnapsack.__doc__ == ("\n    简单背包问题,单个背包。\n    输入: 物品价值列表, 物品重量列表(可以多维), 背包容量\n"
                                      "    输出: 最大收益\n    物品之间的关系无法考虑\n    ")


EMPTY = inspect.Signature.empty


@pytest.mark.parametrize("name, params, result, doc", [
    ("__init__", [("sover_id", SolverType, EMPTY), ("name", str, "")], None, None),
    ("set_constrs", [("profits", List[int], EMPTY), ("weights", List[List[int]], EMPTY),
                     ("capacities", List[int], EMPTY)], EMPTY, None),
    ("set_time_limit", [("time_limit_seconds", int, EMPTY)], EMPTY, None),
    ("optimize", [], KnapsackState, None),
    ("optimal_profit", [], EMPTY, "返回最大收益"),
    ("get_chosed_item_ids", [], List[int], "返回选择的物品id"),
    ("best_solution_contians", [("id", int, EMPTY)], bool, "判断id是否在最优解中"),
])
def test_method_signatures_annotations_and_docstrings(name, params, result, doc):
    fn = getattr(SimpleKnapsack, name)
    sig = inspect.signature(fn)
    assert [(p.name, p.annotation, p.default) for p in sig.parameters.values()] == [("self", EMPTY, EMPTY)] + params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert sig.return_annotation == result and fn.__doc__ == doc


def test_methods_in_definition_order():
    assert [k for k, v in vars(SimpleKnapsack).items() if callable(v)] == [
        "__init__", "set_constrs", "set_time_limit", "optimize", "optimal_profit", "get_chosed_item_ids",
        "best_solution_contians"]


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
    (lambda k: k.set_time_limit(float("nan")), ValueError, "time_limit_seconds must be a non-negative number"),
    (lambda k: k.set_time_limit(-1), ValueError, "time_limit_seconds must be a non-negative number"),
    (lambda k: SimpleKnapsack(SolverType.MultiSAT, "a\0b"), ValueError, "contains a NUL character"),
])
def test_order_errors(call, error, text):
    with pytest.raises(error, match=text):
        call(SimpleKnapsack(SolverType.Multi64Times))


# Items of weight 0: every solver takes them (the engine's dynamic programming alone miscounts them).
@pytest.mark.parametrize("profits, weights, capacity, profit, chosen", [
    ([3, 4], [0, 1], 0, 3, [0]),
    ([3], [0], 0, 3, [0]),
    ([3, 4, 2], [0, 0, 3], 2, 7, [0, 1]),
    ([16, 12, 11], [7, 0, 7], 1, 12, [1]),
    ([17, 14, 0, 12, 10, 5, 8, 15], [0, 10, 6, 9, 0, 0, 5, 9], 4, 32, [0, 4, 5]),
    ([5, 6], [0, 0], 9, 11, [0, 1]),
])
@pytest.mark.parametrize("solver_type", list(SolverType), ids=lambda t: t.name)
def test_items_of_weight_zero(solver_type, profits, weights, capacity, profit, chosen):
    k = SimpleKnapsack(solver_type)
    k.set_constrs(profits, [weights], [capacity])
    assert k.optimize() is KnapsackState.OPTIMAL
    assert (k.optimal_profit(), k.get_chosed_item_ids()) == (profit, chosen)
    assert [k.best_solution_contians(i) for i in range(len(profits))] == [i in chosen for i in range(len(profits))]
    # Items loaded afterwards are solved as they are.
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    k.optimize()
    assert (k.optimal_profit(), k.get_chosed_item_ids()) == (15, [0, 2])


def test_dynamic_programming_agrees_with_enumeration():
    rng = random.Random(7)
    for _ in range(300):
        n = rng.randint(0, 7)
        profits = [rng.randint(0, 20) for _ in range(n)]
        weights = [rng.randint(0, 8) for _ in range(n)]
        capacity = rng.randint(0, 20)
        best = max(sum(p for p, take in zip(profits, pick) if take)
                   for pick in itertools.product([0, 1], repeat=n)
                   if sum(w for w, take in zip(weights, pick) if take) <= capacity)
        k = SimpleKnapsack(SolverType.SingleDynamicProgramming)
        k.set_constrs(profits, [weights], [capacity])
        k.optimize()
        chosen = k.get_chosed_item_ids()
        case = (profits, weights, capacity)
        assert k.optimal_profit() == best == sum(profits[i] for i in chosen), case
        assert sum(weights[i] for i in chosen) <= capacity, case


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


def best_by_enumeration(profits, weights, capacities):
    n = len(profits)
    return max(sum(profits[i] for i in range(n) if pick[i])
               for pick in itertools.product([0, 1], repeat=n)
               if all(sum(w[i] for i in range(n) if pick[i]) <= c for w, c in zip(weights, capacities)))


@pytest.mark.parametrize("solver_type", list(SolverType), ids=lambda t: t.name)
def test_random_instances_agree_with_enumeration_when_solved_again(solver_type):
    # A second solve used to reuse the engine, whose branch and bound then answered OPTIMAL with a
    # profit its own items contradict; the engine's CP-SAT profit can also be off by one.
    rng = random.Random(solver_type.value)
    single = solver_type.name.startswith("Single") or solver_type is SolverType.Multi64Times
    for _ in range(60):
        n = rng.randint(0, 8)
        dims = 1 if single else rng.randint(1, 3)
        scale = rng.choice([3, 20, 10**6])
        profits = [rng.randint(0, scale) for _ in range(n)]
        weights = [[rng.randint(0, scale) for _ in range(n)] for _ in range(dims)]
        capacities = [rng.randint(0, 3 * scale) for _ in range(dims)]
        best = best_by_enumeration(profits, weights, capacities)
        k = SimpleKnapsack(solver_type)
        k.set_constrs(profits, weights, capacities)
        for _ in range(2):
            case = (profits, weights, capacities)
            assert k.optimize() is KnapsackState.OPTIMAL, case
            chosen = k.get_chosed_item_ids()
            assert k.optimal_profit() == best == sum(profits[i] for i in chosen), case
            assert all(sum(w[i] for i in chosen) <= c for w, c in zip(weights, capacities)), case


@pytest.mark.parametrize("solver_type", [SolverType.SingleDynamicProgramming, SolverType.SingleDivideAndConquer],
                         ids=lambda t: t.name)
@pytest.mark.parametrize("items, capacity, error, text", [
    (3, 10**12, MemoryError, "keeps a table over every capacity value"),
    (20000, 10**7, ValueError, "would run for a long time"),
])
def test_tables_too_large_for_dynamic_programming_are_refused(solver_type, items, capacity, error, text):
    k = SimpleKnapsack(solver_type)
    k.set_constrs(PROFITS, WEIGHTS, CAPACITIES)
    with pytest.raises(error, match=text) as e:
        k.set_constrs([1] * items, [[capacity] * items], [capacity])
    assert "SolverType.MultiBranchBound" in str(e.value)
    assert k.optimize() is KnapsackState.OPTIMAL and k.optimal_profit() == 15
    # Other solvers take such capacities.
    other = SimpleKnapsack(SolverType.MultiBranchBound)
    other.set_constrs([5, 6, 7], [[capacity - 1, capacity, 1]], [capacity])
    assert other.optimize() is KnapsackState.OPTIMAL and other.optimal_profit() == 12


def test_private_fields_overwritten_raise():
    out = run_child(prelude=ATTEMPT, code="""
        from zarn.knapsack import SimpleKnapsack, SolverType

        for field in ["_SimpleKnapsack__state", "_SimpleKnapsack__solver", "_SimpleKnapsack__optimal_profit",
                      "_profits"]:
            for bad in (None, 1, [], {}, object()):
                k = SimpleKnapsack(SolverType.MultiBranchBound)
                k.set_constrs([1, 2], [[1, 1]], [1])
                setattr(k, field, bad)
                for name, call in [("optimize", k.optimize), ("ids", k.get_chosed_item_ids),
                                   ("contains", lambda: k.best_solution_contians(1)),
                                   ("load", lambda: k.set_constrs([1], [[1]], [1])),
                                   ("limit", lambda: k.set_time_limit(1))]:
                    attempt(field + " " + name, call)
        print("alive")
    """)
    lines = out.split("\n")[:-1]
    assert lines[-1] == "alive"
    state = [l for l in lines if l.startswith("_SimpleKnapsack__state")]
    assert state and all(l.endswith("TypeError") for l in state), state
    assert all(l.endswith(" ok") for l in lines[:-1] if not l.startswith("_SimpleKnapsack__state"))
