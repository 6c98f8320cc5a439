from zarn._zarn import _bind

_bind("scipsolver", globals())
del _bind
