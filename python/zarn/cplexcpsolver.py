from zarn._zarn import _bind

_bind("cplexcpsolver", globals())
del _bind
