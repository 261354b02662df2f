#!/usr/bin/env python3
"""`vorn pack inspect` on a generated pack of 1,000 personas, each with
skills and MCP servers, next to `cat` of the same files (goal: at most 2x
the CPU time of cat).

  bench/persona_pack_bench.py <vorn> <scratch dir>

Both commands are started directly in interleaved rounds; the figure is the
ratio of the medians of their wall-clock times, and of their CPU times.
"""
import json, os, statistics, subprocess, sys, time

PERSONAS = 1000
ROUNDS = 15

vorn, scratch = sys.argv[1], sys.argv[2]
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

cases = [("cat of the same files", ["cat"] + files), ("vorn pack inspect", [vorn, "pack", "inspect", pack])]
check = subprocess.run(cases[1][1], capture_output=True, text=True)
if check.returncode != 0:
    sys.exit(f"vorn pack inspect failed: {check.stderr}")
if not check.stdout.startswith(f"Pack: Bench Pack (bench.pack)\nVersion: 1.0.0\nPersonas: {PERSONAS}\n"):
    sys.exit("vorn pack inspect printed something else than the pack")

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
print(f"  {PERSONAS} personas (3 skills, 3 MCP servers, a 40-line prompt each), {len(files)} files, {size / 1e6:.1f} MB")
base_w, base_c = statistics.median(wall[cases[0][0]]), statistics.median(cpu[cases[0][0]])
for name, _ in cases:
    w, c = statistics.median(wall[name]), statistics.median(cpu[name])
    goal = " (goal: at most 2.00x cat cpu)" if name == "vorn pack inspect" else " (the base of the ratios)"
    print(f"  {name:<24} wall {w * 1000:7.1f} ms ({w / base_w:5.2f}x cat)   cpu {c * 1000:7.1f} ms ({c / base_c:5.2f}x cat)"
          f"{goal}")
print(f"  (medians of {ROUNDS} interleaved runs each)")
