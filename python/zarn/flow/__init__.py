from .maxflow import MaxFlowStatus, SimpleMaxFlow
from .mincost import MinCostStatus, SimpleMinCostFlow
