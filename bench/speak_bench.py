#!/usr/bin/env python3
"""Speaking into a huddle: CPU per second of speech next to its floor.

Starts the dev relay, has speak_bench stream a WAV file into a huddle's
audio socket at real-time pace (as the harness speaks a post: converted and
encoded as the frames go out), checks that every frame reached the relay,
and beside it, at the same time on the same core, the floor, speak_floor:
the same libraries and settings in a minimal paced loop (25 frames encoded
ahead, one timerfd, one send a frame to a loopback sink read here); then
sox | opusenc on the same file for reference (it encodes in another mode).
Each round streams the post beside the floor once and runs the tools a few
times, all pinned to one core (the relay and the sink on the others), so
every side of a round's ratio saw the same load. The CPU times come from the programs themselves (the loops)
and from wait4 (whole processes).
  bench/speak_bench.py BUILD_BIN_DIR SPEECH_WAV [CPU]
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import urllib.request

GOAL = 1.10  # at most this many times the CPU of the floor
ROUNDS = 5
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


def stream_beside_floor(pin, bench, url, floor, port, wav):
    """Our post and the floor's, at the same time on the same core: both loops
    sleep all but a few percent of each period, and running together they
    see the same load, which on a shared machine moves from one half-minute
    to the next by more than the gap between them."""
    ours = subprocess.Popen(pin + [bench, url, wav], stdout=subprocess.PIPE, text=True)
    base = subprocess.Popen(pin + [floor, str(port), wav], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ours_text = ours.stdout.read()
    _, status, usage = os.wait4(ours.pid, 0)
    base_text, base_err = base.communicate()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"  speak_bench failed with status {os.waitstatus_to_exitcode(status)}")
    if base.returncode != 0:
        sys.exit(f"  speak_floor failed with status {base.returncode}: {base_err.strip()}")
    report = json.loads(ours_text)
    report["process_cpu_ms"] = cpu_of(usage) * 1000
    report["floor"] = json.loads(base_text)
    return report


def start_sink(cpu):
    """A loopback TCP listener that reads and drops what the floor sends."""
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(4)

    def serve():
        others = os.sched_getaffinity(0) - {int(cpu)}
        if others:
            os.sched_setaffinity(0, others)
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                while conn.recv(65536):
                    pass

    threading.Thread(target=serve, daemon=True).start()
    return server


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


def spread(values, fmt):
    values = sorted(values)
    return f"min {fmt(values[0])}, median {fmt(statistics.median(values))}, max {fmt(values[-1])}"


def main():
    bin_dir, wav = sys.argv[1], sys.argv[2]
    cpu = sys.argv[3] if len(sys.argv) > 3 else str(max(os.sched_getaffinity(0)))
    pin = ["taskset", "-c", cpu]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    relay, url = start_relay(root, cpu)
    sink = start_sink(cpu)
    port = sink.getsockname()[1]
    rounds = []
    try:
        for _ in range(ROUNDS):
            ours = stream_beside_floor(pin, os.path.join(bin_dir, "speak_bench"), url,
                                       os.path.join(bin_dir, "speak_floor"), port, wav)
            with urllib.request.urlopen(url.replace("ws://", "http://", 1) + "/_control/huddles") as answer:
                sessions = json.load(answer)
            with urllib.request.urlopen(urllib.request.Request(url.replace("ws://", "http://", 1) + "/_control/reset",
                                                               method="POST")):
                pass
            ours["delivered"] = sum(len(s["frames"]) for s in sessions)
            ours["tools_ms"] = statistics.median(sox_opusenc(pin, wav) for _ in range(TOOL_RUNS))
            rounds.append(ours)
    finally:
        sink.close()
        relay.stdin.close()
        relay.terminate()
        relay.wait()

    seconds = rounds[0]["speech_seconds"]
    frames = rounds[0]["frames"]
    walls = [r["stream_wall_seconds"] for r in rounds]
    ms = lambda v: f"{v:5.2f}"
    times = lambda v: f"{v:4.2f}x"
    print(f"  {seconds:.1f} s of speech, {frames} frames sent in {min(walls):.2f} to {max(walls):.2f} s, "
          f"{', '.join(str(r['delivered']) for r in rounds)} received by the relay "
          f"(goal: all {frames}; the time is longer only where the machine held the process off its core)")
    print(f"  {'streaming to the huddle socket':<38} ms cpu per second of speech: "
          f"{spread([r['cpu_ms_per_speech_second'] for r in rounds], ms)}")
    print(f"  {'the floor (speak_floor)':<38} ms cpu per second of speech: "
          f"{spread([r['floor']['cpu_ms_per_speech_second'] for r in rounds], ms)}")
    print(f"  {'streaming / the floor, each round':<38} "
          f"{spread([r['cpu_ms_per_speech_second'] / r['floor']['cpu_ms_per_speech_second'] for r in rounds], times)}"
          f" (goal: at most {GOAL:.2f}x)")
    print(f"  {'sox -r 48000 | opusenc --bitrate 24':<38} ms cpu per second of speech: "
          f"{spread([r['tools_ms'] / seconds for r in rounds], ms)}; streaming takes "
          f"{spread([r['cpu_ms_per_speech_second'] / (r['tools_ms'] / seconds) for r in rounds], times)} "
          "(for reference: it encodes in another mode)")
    print(f"  ({ROUNDS} rounds on CPU {cpu}, each one post streamed beside the floor, then sox + opusenc "
          f"{TOOL_RUNS} times; the whole speak_bench process took "
          f"{statistics.median(r['process_cpu_ms'] for r in rounds):.0f} ms cpu with start-up and join, "
          f"{statistics.median(r['wakeups'] for r in rounds):.0f} context switches while streaming)")
    short = [r for r in rounds if r["delivered"] != r["frames"]]
    if short:
        sys.exit(f"  the relay received {short[0]['delivered']} of {short[0]['frames']} frames")


if __name__ == "__main__":
    main()
