from zarn._zarn import _bind

_bind("callback", globals())
del _bind
