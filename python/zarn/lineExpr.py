from zarn._zarn import _bind

_bind("lineExpr", globals())
del _bind
