#!/usr/bin/env python3
"""`vorn pack inspect` and `vorn pack validate` on a generated pack of 1,000
personas, each with skills and MCP servers, next to their floor: libyaml's
event parser alone over the front matter of the same files
(persona_yaml_floor; goal: at most 1.15x its CPU time), and `cat` of them.

  bench/persona_pack_bench.py <vorn> <scratch dir> <persona_yaml_floor> [<cpu>]

The commands are started directly in interleaved rounds, pinned to the one
core `cpu` when it is given; each row shows the minimum, median and maximum
of its wall-clock and CPU times, the ratios are those of the medians.
"""
import json, os, statistics, subprocess, sys, time

PERSONAS = 1000
ROUNDS = 21
GOAL = 1.15

vorn, scratch, floor = sys.argv[1], sys.argv[2], sys.argv[3]
if len(sys.argv) > 4:
    os.sched_setaffinity(0, {int(sys.argv[4])})  # the children inherit it
pack = os.path.join(scratch, "pack")
os.makedirs(os.path.join(pack, ".plugin"), exist_ok=True)
os.makedirs(os.path.join(pack, "personas"), exist_ok=True)
files = [os.path.join(pack, ".plugin", "plugin.json")]
names = []
for i in range(PERSONAS):
    name = f"persona-{i:04d}"
    names.append(f"personas/{name}.md")
    skills = [f"skill-{(i + k) % 50:02d}" for k in range(3)]
    servers = "".join(
        f"  - name: server-{k}\n    command: mcp-{k}\n    args: [\"--port\", \"{8000 + k}\"]\n"
        f"    env: {{TOKEN_{k}: value-{i}, MODE: ro}}\n" for k in range(3))
    body = "\n".join(f"Line {n} of the system prompt of {name}: review, answer, summarise." for n in range(40))
    path = os.path.join(pack, "personas", f"{name}.md")
    with open(path, "w") as f:
        f.write(f"---\nname: {name}\ndisplay_name: Persona {i}\ndescription: Persona number {i} of the bench\n"
                f"model: provider-{i % 3}:model-{i % 7}\ntemperature: 0.{i % 10}\nmax_context_tokens: {100000 + i}\n"
                f"skills: [{', '.join(skills)}]\nsubscribe: [\"#general\", \"#team-{i % 20}\"]\n"
                f"triggers:\n  mentions: true\n  keywords: [\"help\", \"{name}\"]\nmcp_servers:\n{servers}"
                f"hooks:\n  on_start: echo start {i}\n---\n{body}\n")
    files.append(path)
for k in range(50):
    d = os.path.join(pack, "skills", f"skill-{k:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "SKILL.md"), "w") as f:
        f.write(f"---\nname: skill-{k:02d}\ndescription: Skill {k}\n---\nHow to do thing {k}.\n")
with open(os.path.join(pack, ".plugin", "plugin.json"), "w") as f:
    json.dump({"id": "bench.pack", "name": "Bench Pack", "version": "1.0.0", "personas": names,
               "defaults": {"thread_replies": True, "broadcast_replies": False}}, f)
with open(os.path.join(pack, "instructions.md"), "w") as f:
    f.write("Pack-wide instructions.\n")
with open(os.path.join(pack, ".mcp.json"), "w") as f:
    json.dump({"mcpServers": {f"pack-{k}": {"command": f"pack-mcp-{k}", "args": [], "env": {"A": "1"}}
                              for k in range(5)}}, f)
files += [os.path.join(pack, "instructions.md"), os.path.join(pack, ".mcp.json")]
size = sum(os.path.getsize(p) for p in files)

FLOOR = "libyaml events alone"
INSPECT = "vorn pack inspect"
VALIDATE = "vorn pack validate"
cases = [("cat of the same files", ["cat"] + files), (FLOOR, [floor] + files),
         (INSPECT, [vorn, "pack", "inspect", pack]), (VALIDATE, [vorn, "pack", "validate", pack])]
check = subprocess.run(cases[2][1], capture_output=True, text=True)
if check.returncode != 0:
    sys.exit(f"vorn pack inspect failed: {check.stderr}")
if not check.stdout.startswith(f"Pack: Bench Pack (bench.pack)\nVersion: 1.0.0\nPersonas: {PERSONAS}\n"):
    sys.exit("vorn pack inspect printed something else than the pack")
check = subprocess.run(cases[3][1], capture_output=True, text=True)
if check.returncode != 0 or check.stdout != "Valid.\n":
    sys.exit(f"vorn pack validate did not find the pack valid: {check.stdout}{check.stderr[-2000:]}")
if subprocess.run(cases[1][1]).returncode != 0:
    sys.exit("the libyaml floor failed")

devnull = os.open(os.devnull, os.O_WRONLY)
wall = {n: [] for n, _ in cases}
cpu = {n: [] for n, _ in cases}
for _, argv in cases:
    subprocess.run(argv, stdout=devnull)  # warm the page cache
for _ in range(ROUNDS):
    for name, argv in cases:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall[name].append(time.perf_counter() - start)
        cpu[name].append(usage.ru_utime + usage.ru_stime)
pinned = f", pinned to cpu {sys.argv[4]}" if len(sys.argv) > 4 else ""
print(f"  {PERSONAS} personas (3 skills, 3 MCP servers, a 40-line prompt each), {len(files)} files, {size / 1e6:.1f} MB")
spread = lambda xs: f"{min(xs) * 1000:6.1f} {statistics.median(xs) * 1000:6.1f} {max(xs) * 1000:6.1f}"
print(f"  {'':<24} {'wall ms (min median max)':<24} {'cpu ms (min median max)':<24}")
base_c = statistics.median(cpu[cases[0][0]])
floor_c = statistics.median(cpu[FLOOR])
for name, _ in cases:
    c = statistics.median(cpu[name])
    if name in (INSPECT, VALIDATE):
        ratio = c / floor_c
        note = f"{ratio:5.2f}x the floor, {c / base_c:5.2f}x cat (goal: at most {GOAL:.2f}x the floor: " + \
            ("met" if ratio <= GOAL else "NOT met") + ")"
    elif name == FLOOR:
        note = f"{c / base_c:5.2f}x cat (the floor)"
    else:
        note = "(the base)"
    print(f"  {name:<24} {spread(wall[name]):<24} {spread(cpu[name]):<24} {note}")
print(f"  ({ROUNDS} interleaved runs each{pinned})")
