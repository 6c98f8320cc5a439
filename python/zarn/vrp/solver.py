from zarn._zarn import _bind

_bind("vrp_solver", globals())
del _bind
