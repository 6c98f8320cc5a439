"""A first look at zarn: the vocabulary every model uses."""
import zarn
from zarn.utilx import get_combinations, get_update_lub

print("zarn", zarn.__version__)
print("variable types:", [t.name for t in zarn.Vtype])
print("objective senses:", zarn.MINIMIZE, zarn.MAXIMIZE)

# Bounds are normalised by variable type; an integer variable's bounds move inwards.
print("integer bounds of [0.5, 3.7]:", get_update_lub(0.5, 3.7, zarn.INTEGER))

# The keys and names an indexed family of variables gets.
for key in get_combinations([[0, 1], ["a", "b"]]):
    print(key, "->", zarn.name_str("x", key))

domain = zarn.fromInterval([(1, 3), (7, 8)])
print("domain values:", sorted(domain.all_values()))
print("OPTIMAL counts as success:", zarn.success(zarn.OPTIMAL))
