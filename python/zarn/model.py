from zarn._zarn import _bind

_bind("model", globals())
del _bind
