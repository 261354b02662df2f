#!/usr/bin/env python3
"""`vorn pack validate` on generated packs of personas with one skill folder
each, next to `cat` of the same files (goal: within 3x `cat`).

  bench/persona_validate_bench.py <vorn> <scratch dir> [personas ...]

Without counts it runs 10,000 personas. Both commands run in the pack's
folder (relative paths keep `cat`'s argument list short), started directly
in interleaved rounds; the figure is the ratio of the medians of their
wall-clock times, and of their CPU times. The validator reads every persona
file and every SKILL.md, so its time should grow with the pack as `cat`'s
does: the ratio at several sizes shows whether it does.
"""
import json, os, statistics, subprocess, sys, time

ROUNDS = 7
GOAL = 3.0  # at most this many times the CPU of cat on the same files


def make_pack(root, personas):
    os.makedirs(os.path.join(root, ".plugin"), exist_ok=True)
    os.makedirs(os.path.join(root, "personas"), exist_ok=True)
    files, names = [".plugin/plugin.json"], []
    for i in range(personas):
        name = f"persona-{i:05d}"
        skill = f"skill-{i:05d}"
        rel = f"personas/{name}.md"
        names.append(rel)
        with open(os.path.join(root, rel), "w") as f:
            f.write(f"---\nname: {name}\ndisplay_name: Persona {i}\ndescription: Persona number {i} of the bench\n"
                    f"model: provider-{i % 3}:model-{i % 7}\ntemperature: 0.{i % 10}\nskills: [{skill}]\n"
                    f"triggers:\n  mentions: true\n---\nYou are persona {i}. Review, answer, summarise.\n")
        files.append(rel)
        os.makedirs(os.path.join(root, "skills", skill), exist_ok=True)
        skill_rel = f"skills/{skill}/SKILL.md"
        with open(os.path.join(root, skill_rel), "w") as f:
            f.write(f"---\nname: {skill}\ndescription: Skill {i}\n---\nHow to do thing {i}.\n")
        files.append(skill_rel)
    with open(os.path.join(root, ".plugin", "plugin.json"), "w") as f:
        json.dump({"id": "bench.validate", "name": "Validate Bench", "version": "1.0.0", "personas": names,
                   "defaults": {"thread_replies": True}}, f)
    return files


def run(vorn, scratch, personas):
    pack = os.path.join(scratch, f"validate-{personas}")
    files = make_pack(pack, personas)
    size = sum(os.path.getsize(os.path.join(pack, p)) for p in files)
    cases = [("cat of the same files", ["cat"] + files), ("vorn pack validate", [vorn, "pack", "validate", "."])]
    check = subprocess.run(cases[1][1], cwd=pack, capture_output=True, text=True)
    if check.returncode != 0 or check.stdout != "Valid.\n":
        sys.exit(f"vorn pack validate did not find the pack valid: {check.stdout}{check.stderr[-2000:]}")
    devnull = os.open(os.devnull, os.O_WRONLY)
    wall = {n: [] for n, _ in cases}
    cpu = {n: [] for n, _ in cases}
    for _, argv in cases:
        subprocess.run(argv, cwd=pack, stdout=devnull, stderr=devnull)  # warm the page cache
    for _ in range(ROUNDS):
        for name, argv in cases:
            start = time.perf_counter()
            # posix_spawn takes no working directory: a forked child changes into the pack.
            child = os.fork()
            if child == 0:
                os.chdir(pack)
                os.dup2(devnull, 1)
                os.dup2(devnull, 2)
                os.execvp(argv[0], argv)
            _, status, usage = os.wait4(child, 0)
            wall[name].append(time.perf_counter() - start)
            cpu[name].append(usage.ru_utime + usage.ru_stime)
            if status != 0:
                sys.exit(f"{name} failed with status {status}")
    os.close(devnull)
    print(f"  {personas} personas with one skill each, {len(files)} files, {size / 1e6:.1f} MB")
    base_w, base_c = statistics.median(wall[cases[0][0]]), statistics.median(cpu[cases[0][0]])
    for name, _ in cases:
        w, c = statistics.median(wall[name]), statistics.median(cpu[name])
        note = " (the base of the ratios)" if name == cases[0][0] else f" (goal: at most {GOAL:.2f}x cat cpu)"
        print(f"  {name:<24} wall {w * 1000:8.1f} ms ({w / base_w:5.2f}x cat)   cpu {c * 1000:8.1f} ms ({c / base_c:5.2f}x cat)"
              f"{note}")


def main():
    vorn, scratch = os.path.abspath(sys.argv[1]), sys.argv[2]
    counts = [int(n) for n in sys.argv[3:]] or [10000]
    for personas in counts:
        run(vorn, scratch, personas)
    print(f"  (medians of {ROUNDS} interleaved runs each)")


main()
