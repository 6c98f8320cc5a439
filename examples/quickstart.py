"""A first model with zarn: a small integer program solved on OR-Tools' CBC."""
import zarn

m = zarn.Model("CBC", "quickstart")

# Two single variables and an indexed family x[i, j] of 0-1 variables.
a = m.addVar(lb=0, ub=10, vtype=zarn.INTEGER, name="a")
b = m.addVar(lb=0, ub=10, vtype=zarn.INTEGER, name="b")
x = m.addVars(2, 3, vtype=zarn.BINARY, name="x")

m.addConstr(a + 2 * b <= 14, name="capacity")
m.addConstr(3 * a - b >= 0, name="balance")
m.addConstrs(x.sum(i, "*") <= 1 for i in range(2))  # at most one choice per row
m.addConstr(x.sum() <= a, name="link")

m.setObjective(3 * a + 4 * b + x.prod({(0, 2): 5, (1, 0): 2}))
status = m.optimize(zarn.MAXIMIZE)

print("status:", status.name)
print("objective:", m.ObjVal)
print("a =", a.X, " b =", b.X)
zarn.debugVar(x, no_zero=True)
