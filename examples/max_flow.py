"""Maximum flow with zarn.flow: how much can be shipped from a source to a sink through a network."""
import numpy as np

from zarn.flow import SimpleMaxFlow

mf = SimpleMaxFlow()
# Arcs from tail to head with a capacity each; the arrays go to the engine in one call.
tails = np.array([0, 0, 0, 1, 1, 2, 2, 3, 3], dtype=np.int32)
heads = np.array([1, 2, 3, 2, 4, 3, 4, 2, 4], dtype=np.int32)
capacities = np.array([20, 30, 10, 40, 30, 10, 20, 5, 20], dtype=np.int32)
mf.add_arcs_with_capacity(tails, heads, capacities)

status = mf.optimize(0, 4)
print("status:", status.name)
print("max flow:", mf.optimal_flow())
for tail, head, flow in mf.get_solution():
    print(f"  {tail} -> {head}: {flow}")
print("source side of a minimum cut:", list(mf.get_source_side_min_cut()))
