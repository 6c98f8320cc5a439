from zarn._zarn import _bind

_bind("tupledict", globals())
del _bind
