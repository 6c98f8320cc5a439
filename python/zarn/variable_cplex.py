from zarn._zarn import _bind

_bind("variable_cplex", globals())
del _bind
