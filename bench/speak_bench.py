#!/usr/bin/env python3
"""Speaking into a huddle: CPU per second of speech next to sox + opusenc.

Starts the dev relay, has speak_bench stream a WAV file into a huddle's
audio socket at real-time pace (as the harness speaks a post: converted and
encoded as the frames go out), checks that every frame reached the relay,
and converts the same file with sox | opusenc in the same run. The CPU
times come from the programs themselves (the streaming part) and from wait4
(whole processes).
  bench/speak_bench.py BUILD_BIN_DIR SPEECH_WAV
"""
import json
import os
import statistics
import subprocess
import sys
import urllib.request

GOAL = 1.2  # at most this many times the CPU of sox + opusenc


def start_relay(root):
    relay = subprocess.Popen(["node", os.path.join(root, "testing/relay/main.mjs"), "--port", "0", "--exit-with-stdin"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    url = relay.stdout.readline().strip()
    if not url.startswith("ws://"):
        relay.kill()
        relay.wait()
        sys.exit(f"  the dev relay did not start (printed {url!r})")
    return relay, url


def cpu_of(usage):
    return usage.ru_utime + usage.ru_stime


def stream_once(bench, url, wav):
    out = subprocess.Popen([bench, url, wav], stdout=subprocess.PIPE, text=True)
    text = out.stdout.read()
    _, status, usage = os.wait4(out.pid, 0)
    out.returncode = os.waitstatus_to_exitcode(status)
    if out.returncode != 0:
        sys.exit(f"  speak_bench failed with status {out.returncode}")
    report = json.loads(text)
    report["process_cpu_ms"] = cpu_of(usage) * 1000
    return report


def sox_opusenc(wav):
    sox = subprocess.Popen(["sox", wav, "-r", "48000", "-c", "1", "-t", "wav", "-"], stdout=subprocess.PIPE)
    enc = subprocess.Popen(["opusenc", "--quiet", "--bitrate", "24", "--vbr", "--framesize", "20", "-", os.devnull],
                           stdin=sox.stdout)
    sox.stdout.close()
    total = 0.0
    for p in (sox, enc):
        _, _, usage = os.wait4(p.pid, 0)
        total += cpu_of(usage)
    return total * 1000


def main():
    bin_dir, wav = sys.argv[1], sys.argv[2]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    relay, url = start_relay(root)
    try:
        ours = stream_once(os.path.join(bin_dir, "speak_bench"), url, wav)
        with urllib.request.urlopen(url.replace("ws://", "http://", 1) + "/_control/huddles") as answer:
            sessions = json.load(answer)
    finally:
        relay.stdin.close()
        relay.terminate()
        relay.wait()
    delivered = sum(len(s["frames"]) for s in sessions)
    # The tools, a few times on the same file: a single run of a few tens of
    # milliseconds is at the mercy of one scheduling hiccup.
    tools = statistics.median(sox_opusenc(wav) for _ in range(5))

    seconds = ours["speech_seconds"]
    per_second = ours["cpu_ms_per_speech_second"]
    tools_per_second = tools / seconds
    print(f"  {seconds:.1f} s of speech, {ours['frames']} frames sent in {ours['stream_wall_seconds']:.2f} s, "
          f"{delivered} received by the relay")
    print(f"  streaming to the huddle socket   {per_second:6.2f} ms cpu per second of speech  "
          f"({per_second / tools_per_second:4.2f}x sox + opusenc) (goal: at most {GOAL}x)")
    print(f"  sox -r 48000 | opusenc --bitrate 24  {tools_per_second:6.2f} ms cpu per second of speech "
          "(median of 5 runs)")
    print(f"  (whole speak_bench process: {ours['process_cpu_ms']:.0f} ms cpu with start-up and join; "
          f"{ours['wakeups']} context switches while streaming)")
    if delivered != ours["frames"]:
        sys.exit(f"  the relay received {delivered} of {ours['frames']} frames")


if __name__ == "__main__":
    main()
