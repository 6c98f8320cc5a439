"""Randomized mixed operations on tupledicts whose keys run code that changes or queries the same
containers (hashing, equality, ordering, conversions, a tuple subclass's item access).

Run as a script: python hostile_tupledict.py SEED OPS. Every operation may fail with a Python
exception; the process must reach its end and print "ok"."""
import gc
import random
import sys

from zarn._zarn import KeyIndex
from zarn.tupledict import tupledict

seed, n_ops = int(sys.argv[1]), int(sys.argv[2])
rnd = random.Random(seed)
dicts, dims, depth = [], {}, [0]


def meddle():
    """Runs a random operation on a random container from inside a key's own code."""
    if depth[0] > 3 or rnd.random() < 0.4 or not dicts:
        return
    depth[0] += 1
    try:
        operate(rnd.choice(dicts))
    except Exception:
        pass
    finally:
        depth[0] -= 1


class Key:
    __slots__ = ("v",)

    def __init__(self, v): self.v = v
    def __hash__(self): meddle(); return hash(self.v)
    def __eq__(self, o): meddle(); return isinstance(o, Key) and self.v == o.v
    def __lt__(self, o): meddle(); return self.v < o.v if isinstance(o, Key) else NotImplemented
    def __repr__(self): meddle(); return "Key(%r)" % (self.v,)
    def __format__(self, format_spec): meddle(); return "Key"
    def __float__(self): meddle(); return 1.0
    def __index__(self): meddle(); return 1


class Tup(tuple):
    def __getitem__(self, i): meddle(); return tuple.__getitem__(self, i)
    def __len__(self): meddle(); return tuple.__len__(self)
    def __iter__(self): meddle(); return tuple.__iter__(self)
    def __hash__(self): meddle(); return tuple.__hash__(self)
    def __eq__(self, o): meddle(); return tuple.__eq__(self, o)


def component():
    r = rnd.random()
    if r < 0.4: return rnd.randrange(4)
    if r < 0.6: return Key(rnd.randrange(4))
    if r < 0.7: return str(rnd.randrange(3))
    if r < 0.8: return float(rnd.randrange(3))
    if r < 0.85: return True
    return Key(rnd.choice([1, "a", 2.0]))


def key(td=None):
    d = dims.get(id(td), rnd.choice([1, 2, 3])) if rnd.random() < 0.9 else rnd.choice([1, 2, 3])
    if d == 0 or rnd.random() < 0.05:
        return component()
    t = tuple(component() for _ in range(d))
    return Tup(t) if rnd.random() < 0.3 else t


def pattern():
    items = []
    for _ in range(rnd.choice([0, 1, 2, 3, 3])):
        r = rnd.random()
        if r < 0.3: items.append("*")
        elif r < 0.4: items.append("-")
        elif r < 0.7: items.append(component())
        else: items.append([component() for _ in range(rnd.randrange(3))])
    return items


def operate(td):
    r = rnd.randrange(24)
    if r == 0: td[key(td)] = rnd.random()
    elif r == 1:
        if td.data: del td[rnd.choice(list(td.data))]
    elif r == 2: td.select(*pattern())
    elif r == 3: td.sum(*pattern())
    elif r == 4: td.prod({key(td): 2}, *pattern())
    elif r == 5: td.keyset(*pattern())
    elif r == 6: td.keyPatternSet(*pattern())
    elif r == 7: td.clear()
    elif r == 8: td._dim = rnd.choice([None, 1, 2, 3])
    elif r == 9: td._keyindex = KeyIndex()
    elif r == 10: td._keyindex.__setstate__((rnd.choice([None, 1, 2]), rnd.choice([-1, 0, 1])))
    elif r == 11: td.data = {key(td): 1 for _ in range(rnd.randrange(4))}
    elif r == 12: td.update({key(td): 1 for _ in range(3)})
    elif r == 13: td._key_np_array(*pattern())
    elif r == 14: tupledict._key_np_array_(td._key_array, *pattern())
    elif r == 15: td._key_array
    elif r == 16: td.quickselect(*pattern())
    elif r == 17: td._key_set_for_gurobi(*pattern())
    elif r == 18: td.data[key(td)] = 5
    elif r == 19:
        if td.data: td.data.pop(next(iter(td.data)))
    elif r == 20: td.copy()
    elif r == 21: td._key_ok = rnd.choice([None, True])
    elif r == 22: td.quicksum(*pattern())
    elif r == 23: td.update(tupledict({key(td): 3}))


for _ in range(3):
    td = tupledict()
    dims[id(td)] = rnd.choice([0, 1, 2, 3])
    for _ in range(rnd.randrange(12)):
        try:
            td[key(td)] = rnd.random()
        except Exception:
            pass
    dicts.append(td)
del td
for _ in range(n_ops):
    try:
        operate(rnd.choice(dicts))
    except Exception:
        pass
dicts.clear()
gc.collect()
print("ok")
