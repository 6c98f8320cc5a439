from zarn._zarn import _bind

_bind("knapsack_knapsack", globals())
del _bind
