#!/usr/bin/env python3
"""Two figures of `vorn` against the dev relay on loopback, each beside what
it is measured against in the same interleaved rounds (CPU time, user +
system, of each whole process, from wait4):

  - `vorn mem ls` of RECORDS memory records next to the same listing done
    with nostr-tools in Node (goal: nostr-tools takes at least 20x our CPU);
  - `vorn messages get` of a 50-message channel next to `vorn --help`
    (goal: at most 2x).

  bench/cli_relay_bench.py <vorn> [records]
"""
import json, os, statistics, subprocess, sys, time

vorn = sys.argv[1]
records = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
here = os.path.dirname(os.path.abspath(__file__))
helper = os.path.join(here, "cli_relay_bench.mjs")

server = subprocess.Popen(["node", helper, "serve", str(records)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
try:
    setup = json.loads(server.stdout.readline())
    env = {k: v for k, v in os.environ.items() if k not in ("VORN_AUTH_TAG", "NOSTR_PRIVATE_KEY")}
    env.update(VORN_RELAY_URL=setup["httpUrl"], VORN_PRIVATE_KEY=setup["agentSk"])
    devnull = os.open(os.devnull, os.O_WRONLY)

    def run(argv, out=devnull):
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, env, file_actions=[(os.POSIX_SPAWN_DUP2, out, 1)])
        _, status, usage = os.wait4(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(argv[:3])} failed")
        return usage.ru_utime + usage.ru_stime, time.perf_counter() - start

    def interleaved(cases, rounds):
        cpu = {name: [] for name, _ in cases}
        wall = {name: [] for name, _ in cases}
        for _ in range(rounds):
            for name, argv in cases:
                c, w = run(argv)
                cpu[name].append(c)
                wall[name].append(w)
        return ({n: statistics.median(v) for n, v in cpu.items()}, {n: statistics.median(v) for n, v in wall.items()})

    ours = [vorn, "mem", "ls", "--json", "--owner", setup["ownerPk"]]
    theirs = ["node", helper, "ls", setup["httpUrl"], setup["agentSk"], setup["ownerPk"]]
    listings = [subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stdout
                for argv in (ours, theirs)]
    if json.loads(listings[0]) != json.loads(listings[1]) or len(json.loads(listings[0])) != records:
        sys.exit("vorn mem ls and the nostr-tools listing disagree")
    rounds = 3  # the nostr-tools listing takes seconds
    cpu, wall = interleaved([("vorn mem ls", ours), ("nostr-tools", theirs)], rounds)
    print(f"  vorn mem ls --json of {records} records   cpu {cpu['vorn mem ls'] * 1000:8.1f} ms   "
          f"wall {wall['vorn mem ls'] * 1000:8.1f} ms")
    print(f"  the same listing with nostr-tools (Node) cpu {cpu['nostr-tools'] * 1000:8.1f} ms   "
          f"wall {wall['nostr-tools'] * 1000:8.1f} ms")
    print(f"  nostr-tools / vorn: {cpu['nostr-tools'] / cpu['vorn mem ls']:5.1f}x cpu, "
          f"{wall['nostr-tools'] / wall['vorn mem ls']:5.1f}x wall, medians of {rounds} interleaved runs "
          f"(goal: at least 20x cpu)")

    get = [vorn, "messages", "get", "--channel", setup["channel"]]
    got = subprocess.run(get, env=env, capture_output=True, text=True, check=True).stdout
    if len(json.loads(got)) != 50:
        sys.exit("vorn messages get did not print the channel's 50 messages")
    cases = [("vorn --help", [vorn, "--help"]), ("vorn messages get", get)]
    interleaved(cases, 10)  # warm-up
    rounds = 100
    cpu, wall = interleaved(cases, rounds)
    print(f"  vorn --help                              cpu {cpu['vorn --help'] * 1000:8.2f} ms   "
          f"wall {wall['vorn --help'] * 1000:8.2f} ms")
    print(f"  vorn messages get, 50 messages           cpu {cpu['vorn messages get'] * 1000:8.2f} ms   "
          f"wall {wall['vorn messages get'] * 1000:8.2f} ms")
    print(f"  messages get / --help: {cpu['vorn messages get'] / cpu['vorn --help']:4.2f}x cpu, "
          f"medians of {rounds} interleaved runs (goal: at most 2.00x cpu)")
finally:
    server.stdin.close()
    server.wait(timeout=30)
