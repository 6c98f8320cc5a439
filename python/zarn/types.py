from zarn._zarn import _bind

_bind("types", globals())
del _bind
