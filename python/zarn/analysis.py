from zarn._zarn import _bind

_bind("analysis", globals())
del _bind
