from .knapsack import KnapsackState, SimpleKnapsack, SolverType
