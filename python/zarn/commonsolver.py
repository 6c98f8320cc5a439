from zarn._zarn import _bind

_bind("commonsolver", globals())
del _bind
