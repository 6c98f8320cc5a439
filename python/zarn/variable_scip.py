from zarn._zarn import _bind

_bind("variable_scip", globals())
del _bind
