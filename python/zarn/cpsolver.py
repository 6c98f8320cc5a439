from zarn._zarn import _bind

_bind("cpsolver", globals())
del _bind
