from zarn._zarn import _bind

_bind("interface_", globals())
del _bind
