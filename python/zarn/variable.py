from zarn._zarn import _bind

_bind("variable", globals())
del _bind
