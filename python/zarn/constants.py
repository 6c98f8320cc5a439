from zarn._zarn import _bind

_bind("constants", globals())
del _bind
