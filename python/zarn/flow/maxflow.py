from zarn._zarn import _bind

_bind("flow_maxflow", globals())
del _bind
