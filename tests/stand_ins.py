"""Recording stand-ins for backend modules: the facades import their backend inside the
constructor, so a test registers a stand-in module in ``sys.modules`` and sees every call."""
import sys
import types

from zarn.constants import Params

INF = 10**12
RESULT = object()  # what every recorded backend operation hands back


class Recorder:
    """A backend that records every operation called on it and answers RESULT."""

    INFINITY = INF

    def __init__(self, **kwargs):
        self.init_kwargs = kwargs
        self.calls = []
        self.Params = Params()
        self.ObjVal = 12.5

    def __getattr__(self, op):
        if op.startswith("_"):
            raise AttributeError(op)

        def record(*args, **kwargs):
            # the caller's frame: the facade adds none of its own
            self.calls.append((op, args, kwargs, sys._getframe(1).f_code.co_filename))
            return RESULT

        return record

    def shapes(self):
        return [(op, args, kwargs) for op, args, kwargs, _ in self.calls]


def install(monkeypatch, module, cls_name, base=Recorder, **body):
    """Registers a module `module` whose class `cls_name` derives from `base` with `body`."""
    mod = types.ModuleType(module)
    cls = type(cls_name, (base,), body)
    setattr(mod, cls_name, cls)
    monkeypatch.setitem(sys.modules, module, mod)
    return cls
