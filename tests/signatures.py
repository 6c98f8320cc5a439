"""Checks of the parameters that an operation shows to inspect.signature."""
import inspect


def check_signature(fn, text, env):
    """`fn` takes self, then the parameters of `text` ("a b=default ..."), in order and each positional or
    by keyword; the defaults, evaluated in `env`, are equal and of the same type (0 stays an int, 0.0 a
    float, True a bool)."""
    params = list(inspect.signature(fn).parameters.values())
    assert params[0].name == "self"
    expected = []
    for item in text.split():
        name, _, default = item.partition("=")
        expected.append((name, eval(default, env) if default else inspect.Parameter.empty))
    got = [(p.name, p.default) for p in params[1:]]
    assert got == expected
    assert all(type(g[1]) is type(e[1]) for g, e in zip(got, expected))
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
