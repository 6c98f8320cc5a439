"""A constraint-programming model with zarn: a small job shop scheduled on OR-Tools CP-SAT.

Three jobs run on three machines; each job visits its machines in a fixed order, a machine runs
one task at a time, and the last task to finish should finish as early as possible.
"""
import zarn

# (machine, duration) of each job's tasks, in the order the job runs them
jobs = [
    [(0, 3), (1, 2), (2, 2)],
    [(0, 2), (2, 1), (1, 4)],
    [(1, 4), (2, 3)],
]
horizon = sum(d for job in jobs for _, d in job)

m = zarn.CpModel()
tasks = {}  # (job, position) -> (start, end, interval)
for j, job in enumerate(jobs):
    for k, (machine, duration) in enumerate(job):
        start = m.addVar(0, horizon, name=f"start_{j}_{k}")
        end = m.addVar(0, horizon, name=f"end_{j}_{k}")
        tasks[j, k] = (start, end, m.newIntervalVar(start, duration, end, name=f"task_{j}_{k}"))
    for k in range(1, len(job)):
        m.addConstr(tasks[j, k - 1][1] <= tasks[j, k][0], name=f"order_{j}_{k}")

for machine in range(3):
    on_machine = [tasks[j, k][2] for j, job in enumerate(jobs) for k, (mc, _) in enumerate(job) if mc == machine]
    m.addCpNoOverlap(on_machine, name=f"machine_{machine}")

makespan = m.addVar(0, horizon, name="makespan")
m.addCpGenConstrMax(makespan, [tasks[j, len(job) - 1][1] for j, job in enumerate(jobs)], name="makespan")
m.setObjective(makespan)
status = m.optimize(zarn.MINIMIZE)

print("status:", status.name)
print("makespan:", m.ObjVal)
for machine in range(3):
    row = sorted((tasks[j, k][0].X, f"job{j}") for j, job in enumerate(jobs) for k, (mc, _) in enumerate(job)
                 if mc == machine)
    print(f"machine {machine}:", ", ".join(f"{name} at {start:g}" for start, name in row))
print(f"solved in {m.wall_time():.1f} ms")
