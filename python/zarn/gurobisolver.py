from zarn._zarn import _bind

_bind("gurobisolver", globals())
del _bind
