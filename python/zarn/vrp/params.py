from zarn._zarn import _bind

_bind("vrp_params", globals())
del _bind
