"""Minimum-cost flow with zarn.flow: ship supplies to demands along the cheapest arcs."""
from zarn.flow import SimpleMinCostFlow

mcf = SimpleMinCostFlow()
# (tail, head, capacity, unit cost)
arcs = [(0, 1, 15, 4), (0, 2, 8, 4), (1, 2, 20, 2), (1, 3, 4, 2), (1, 4, 10, 6),
        (2, 3, 15, 1), (2, 4, 4, 3), (3, 4, 20, 2), (4, 2, 5, 3)]
for tail, head, capacity, cost in arcs:
    mcf.add_arc_with_capacity_and_unit_cost(tail, head, capacity, cost)
# Node 0 supplies 20 units; nodes 3 and 4 need 5 and 15.
mcf.set_nodes_supplies([0, 1, 2, 3, 4], [20, 0, 0, -5, -15])

status = mcf.optimize()
print("status:", status.name)
print("minimum cost:", mcf.optimal_cost())
for arc, (tail, head, _, _) in enumerate(arcs):
    if mcf.flow(arc) > 0:
        print(f"  {tail} -> {head}: {mcf.flow(arc)} of {mcf.capacity(arc)}")
