#!/usr/bin/env python3
"""Speaking into a huddle: CPU per second of speech next to sox + opusenc.

Starts the dev relay, has speak_bench stream a WAV file into a huddle's
audio socket at real-time pace (as the harness speaks a post: converted and
encoded as the frames go out), checks that every frame reached the relay,
and converts the same file with sox | opusenc in the same rounds: each round
streams the post once, then runs the tools a few times, all pinned to one
core (the relay on the others), so both sides of each round's ratio saw the
same load. The CPU times come from the programs themselves (the streaming
part) and from wait4 (whole processes).
  bench/speak_bench.py BUILD_BIN_DIR SPEECH_WAV [CPU]
"""
import json
import os
import statistics
import subprocess
import sys
import urllib.request

GOAL = 1.2  # at most this many times the CPU of sox + opusenc
ROUNDS = 3
TOOL_RUNS = 3  # per round: a single run of a few tens of milliseconds is at the mercy of one hiccup


def start_relay(root, cpu):
    relay = subprocess.Popen(["node", os.path.join(root, "testing/relay/main.mjs"), "--port", "0", "--exit-with-stdin"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    others = os.sched_getaffinity(0) - {int(cpu)}
    if others:
        os.sched_setaffinity(relay.pid, others)
    url = relay.stdout.readline().strip()
    if not url.startswith("ws://"):
        relay.kill()
        relay.wait()
        sys.exit(f"  the dev relay did not start (printed {url!r})")
    return relay, url


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def stream_once(pin, bench, url, wav):
    out = subprocess.Popen(pin + [bench, url, wav], stdout=subprocess.PIPE, text=True)
    text = out.stdout.read()
    _, status, usage = os.wait4(out.pid, 0)
    out.returncode = os.waitstatus_to_exitcode(status)
    if out.returncode != 0:
        sys.exit(f"  speak_bench failed with status {out.returncode}")
    report = json.loads(text)
    report["process_cpu_ms"] = cpu_of(usage) * 1000
    return report


def sox_opusenc(pin, wav):
    sox = subprocess.Popen(pin + ["sox", wav, "-r", "48000", "-c", "1", "-t", "wav", "-"], stdout=subprocess.PIPE)
    enc = subprocess.Popen(pin + ["opusenc", "--quiet", "--bitrate", "24", "--vbr", "--framesize", "20", "-", os.devnull],
                           stdin=sox.stdout)
    sox.stdout.close()
    total = 0.0
    for p in (sox, enc):
        _, _, usage = os.wait4(p.pid, 0)
        total += cpu_of(usage)
    return total * 1000


def main():
    bin_dir, wav = sys.argv[1], sys.argv[2]
    cpu = sys.argv[3] if len(sys.argv) > 3 else str(max(os.sched_getaffinity(0)))
    pin = ["taskset", "-c", cpu]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    relay, url = start_relay(root, cpu)
    rounds = []
    try:
        for _ in range(ROUNDS):
            ours = stream_once(pin, os.path.join(bin_dir, "speak_bench"), url, wav)
            with urllib.request.urlopen(url.replace("ws://", "http://", 1) + "/_control/huddles") as answer:
                sessions = json.load(answer)
            with urllib.request.urlopen(urllib.request.Request(url.replace("ws://", "http://", 1) + "/_control/reset",
                                                               method="POST")):
                pass
            ours["delivered"] = sum(len(s["frames"]) for s in sessions)
            ours["tools_ms"] = statistics.median(sox_opusenc(pin, wav) for _ in range(TOOL_RUNS))
            rounds.append(ours)
    finally:
        relay.stdin.close()
        relay.terminate()
        relay.wait()

    seconds = rounds[0]["speech_seconds"]
    per_second = statistics.median(r["cpu_ms_per_speech_second"] for r in rounds)
    tools_per_second = statistics.median(r["tools_ms"] / seconds for r in rounds)
    ratios = sorted(r["cpu_ms_per_speech_second"] / (r["tools_ms"] / seconds) for r in rounds)
    frames = rounds[0]["frames"]
    walls = [r["stream_wall_seconds"] for r in rounds]
    print(f"  {seconds:.1f} s of speech, {frames} frames sent in {min(walls):.2f} to {max(walls):.2f} s, "
          f"{', '.join(str(r['delivered']) for r in rounds)} received by the relay "
          f"(goal: all {frames}; the time is longer only where the machine held the process off its core)")
    print(f"  {'streaming to the huddle socket':<38} {per_second:6.2f} ms cpu per second of speech  "
          f"({statistics.median(ratios):4.2f}x sox + opusenc, rounds {ratios[0]:4.2f} to {ratios[-1]:4.2f}x) "
          f"(goal: at most {GOAL}x)")
    print(f"  {'sox -r 48000 | opusenc --bitrate 24':<38} {tools_per_second:6.2f} ms cpu per second of speech  "
          "(the base of the ratio)")
    print(f"  (medians of {ROUNDS} interleaved rounds on CPU {cpu}, each one post streamed, then sox + opusenc "
          f"{TOOL_RUNS} times; the whole speak_bench process took "
          f"{statistics.median(r['process_cpu_ms'] for r in rounds):.0f} ms cpu with start-up and join, "
          f"{statistics.median(r['wakeups'] for r in rounds):.0f} context switches while streaming)")
    short = [r for r in rounds if r["delivered"] != r["frames"]]
    if short:
        sys.exit(f"  the relay received {short[0]['delivered']} of {short[0]['frames']} frames")


if __name__ == "__main__":
    main()
