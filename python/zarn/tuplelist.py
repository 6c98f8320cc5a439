from zarn._zarn import _bind

_bind("tuplelist", globals())
del _bind
