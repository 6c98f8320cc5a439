"""Knapsack with zarn.knapsack: the most valuable set of items within a weight and a volume budget."""
from zarn.knapsack import SimpleKnapsack, SolverType

profits = [360, 83, 59, 130, 431, 67, 230, 52, 93, 125]
weights = [
    [7, 0, 30, 22, 80, 94, 11, 81, 70, 64],  # weight of each item
    [5, 9, 12, 20, 40, 30, 6, 25, 21, 17],  # volume of each item
]
capacities = [200, 90]

ks = SimpleKnapsack(SolverType.MultiBranchBound, "example")
ks.set_constrs(profits, weights, capacities)
state = ks.optimize()
print("state:", state.name)
print("profit:", ks.optimal_profit())
print("items:", ks.get_chosed_item_ids())
