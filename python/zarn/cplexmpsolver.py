from zarn._zarn import _bind

_bind("cplexmpsolver", globals())
del _bind
