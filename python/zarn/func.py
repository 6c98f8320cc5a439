from zarn._zarn import _bind

_bind("func", globals())
del _bind
