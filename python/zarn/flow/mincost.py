from zarn._zarn import _bind

_bind("flow_mincost", globals())
del _bind
