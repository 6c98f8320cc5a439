from zarn._zarn import _bind

_bind("utilx", globals())
del _bind
