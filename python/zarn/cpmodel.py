from zarn._zarn import _bind

_bind("cpmodel", globals())
del _bind
