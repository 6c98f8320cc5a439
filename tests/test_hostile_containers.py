"""Containers under hostile keys: code that runs inside a query or an index build (a key's or a
pattern item's hashing, equality, ordering or conversion, a tuple subclass's item access) and
changes or queries the same container. The interpreter must survive, and a query that finds its
container changed behind it raises RuntimeError. Each case runs in a child process."""
import os
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import warnings
    warnings.simplefilter("ignore")
    from zarn.tupledict import tupledict
    from zarn.tuplelist import tuplelist

    class Hook:
        '''A key component that runs `act` once, the first time it is hashed, compared, ordered
        or converted after `arm()`.'''
        armed = False
        act = None

        def __init__(self, v): self.v = v
        @classmethod
        def arm(cls, act): cls.act, cls.armed = act, True
        def fire(self):
            if Hook.armed:
                Hook.armed = False
                Hook.act()
        def __hash__(self): self.fire(); return hash(self.v)
        def __eq__(self, o): self.fire(); return isinstance(o, Hook) and self.v == o.v
        def __lt__(self, o): self.fire(); return self.v < o.v
        def __index__(self): self.fire(); return self.v
        def __float__(self): self.fire(); return float(self.v)

    class Tup(tuple):
        def __len__(self): Hook.armed and Hook(0).fire(); return tuple.__len__(self)

    def pairs(n=6): return {(i, Hook(i % 3)): i for i in range(n)}
""")


def outcome(body):
    code = PRELUDE + textwrap.dedent(body) + textwrap.dedent("""
        try:
            run()
            print("RESULT returned")
        except Exception as e:
            print("RESULT", type(e).__name__, e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, f"child died with {r.returncode}: {r.stderr[-2000:]}"
    return r.stdout.strip().splitlines()[-1]


CHANGED = "RESULT RuntimeError"

TUPLEDICT_CASES = {
    "hash during the index build clears the dict": """
        td = tupledict(pairs())
        def run():
            Hook.arm(td.clear)
            td.select("*", 1)
    """,
    "hash during the build stores a key": """
        td = tupledict(pairs())
        def run():
            Hook.arm(lambda: td.__setitem__((9, 9), 9))
            td.keyset("*", "*")
    """,
    "hash during the build queries the changing dict": """
        td = tupledict(pairs())
        def run():
            Hook.arm(lambda: (td.__setitem__((7, 7), 7), td.select(7, "*")))
            td.select("*", 1)
    """,
    "equality during a query deletes the matched key": """
        td = tupledict(pairs())
        td.select("*", "*")
        def run():
            Hook.arm(lambda: td.__delitem__((1, Hook(1))))
            td.select("*", [Hook(1)])
    """,
    "pattern item's equality empties the dict": """
        td = tupledict(pairs())
        td.select("*", "*")
        def run():
            Hook.arm(td.clear)
            td.sum("*", [Hook(0), Hook(1)])
    """,
    "ordering of the kept values clears the dict": """
        td = tupledict({(Hook(i), "a"): i for i in (3, 1, 2)})
        td._key_array  # the index is built; the first position is not ordered yet
        def run():
            Hook.arm(td.clear)
            td.keyset("*", "a")
    """,
    "integer conversion while ordering stores keys": """
        import numpy as np
        td = tupledict({(Hook(3), 1): 0, (np.int64(2), 1): 1, (1.5, 1): 2})
        td._key_array
        def run():
            Hook.arm(lambda: [td.__setitem__((i, i), i) for i in range(50)])
            td.keyset("*", 1)
    """,
    "float conversion of the output replaces the data dict": """
        td = tupledict({Hook(2): 0, 1.5: 1})
        def run():
            Hook.arm(lambda: setattr(td, "data", {}))
            td.keyset("*")
    """,
    "key shape reset during a query": """
        td = tupledict(pairs())
        def run():
            Hook.arm(lambda: setattr(td, "_dim", None))
            td.select(1, "*")
    """,
    "index state restored during a query": """
        td = tupledict(pairs())
        def run():
            Hook.arm(lambda: td._keyindex.__setstate__((None, -1)))
            td.select(1, "*")
    """,
    "index object replaced, then a key stored, during a query": """
        from zarn._zarn import KeyIndex
        td = tupledict(pairs())
        td._key_array
        def run():
            Hook.arm(lambda: (setattr(td, "_keyindex", KeyIndex()), td.__setitem__((5, 5), 5)))
            td.keyPatternSet("-", 1)
    """,
    "coefficient lookup deletes selected keys": """
        td = tupledict(pairs())
        coeff = {(0, Hook(0)): 2, (1, Hook(1)): 3}
        td._key_array
        def run():
            Hook.arm(lambda: [td.__delitem__(k) for k in list(td.data)[:3]])
            td.prod(coeff, "*", "*")
    """,
    "tuple subclass length changes the dict during the build": """
        td = tupledict()
        td.data.update({Tup((i, i)): i for i in range(4)})
        def run():
            Hook.arm(lambda: td.data.clear())
            td.select("*", 1)
    """,
    "dict changed directly behind a query": """
        td = tupledict(pairs())
        td.select("*", "*")
        def run():
            Hook.arm(lambda: (td.data.pop((0, Hook(0))), td.data.__setitem__((8, 8), 8)))
            td.select("*", [Hook(2)])
    """,
}


@pytest.mark.parametrize("body", TUPLEDICT_CASES.values(), ids=TUPLEDICT_CASES.keys())
def test_tupledict_changed_during_a_query(body):
    assert outcome(body).startswith(CHANGED)


TUPLELIST_CASES = {
    "equality in quickselect clears the data": """
        tl = tuplelist([(i, Hook(i)) for i in range(5)])
        def run():
            Hook.arm(tl.data.clear)
            tl.quickselect("*", Hook(1))
    """,
    "equality in select deletes elements": """
        tl = tuplelist([(i, Hook(i)) for i in range(5)])
        def run():
            Hook.arm(lambda: tl.data.__delitem__(slice(0, 4)))
            tl.select("*", [Hook(2)])
    """,
    "select nested in quickselect removes elements": """
        tl = tuplelist([(i, Hook(i)) for i in range(5)])
        def run():
            Hook.arm(lambda: (tl.select("*", 1), tl.data.pop()))
            tl.quickselect("*", Hook(3))
    """,
    "one-position quickselect replaces the data": """
        tl = tuplelist([Hook(i) for i in range(5)])
        def run():
            Hook.arm(lambda: setattr(tl, "data", []))
            tl.quickselect(Hook(9))
    """,
    "append whose equality appends the same key": """
        tl = tuplelist([(Hook(i), i) for i in range(3)])
        def run():
            Hook.arm(lambda: tl.data.append((Hook(5), 5)))
            tl.append((Hook(5), 5))
    """,
}


@pytest.mark.parametrize("body", TUPLELIST_CASES.values(), ids=TUPLELIST_CASES.keys())
def test_tuplelist_changed_during_a_query(body):
    assert outcome(body).startswith(CHANGED)


def test_hostile_constructor_input_is_copied_first():
    # The constructor works on its own copy: keys that empty the source still give a container.
    body = """
        src = [(i, Hook(i)) for i in range(4)]
        def run():
            Hook.arm(src.clear)
            raise LookupError(len(tuplelist(src)))
    """
    assert outcome(body) == "RESULT LookupError 4"


@pytest.mark.parametrize("seed", range(12))
def test_randomized_mixed_operations_end_in_python_exceptions(seed):
    script = os.path.join(os.path.dirname(__file__), "hostile_tupledict.py")
    r = subprocess.run([sys.executable, script, str(seed), "300"], capture_output=True, text=True, timeout=300,
                       env={**os.environ, "PYTHONHASHSEED": str(seed)})
    assert r.returncode == 0 and r.stdout.strip().endswith("ok"), r.stderr[-2000:]
