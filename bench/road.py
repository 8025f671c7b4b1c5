#!/usr/bin/python3
"""The road of one dictation in the real program, timed from the second press of the shortcut to the
text in a focused GTK entry, with the tiny model, for recordings of the given lengths. Runs inside
scripts/with-session:  scripts/with-session bench/road.py [SECONDS...] [--runs N]

The steps are read where the page sees them, without touching the program: a wrapper around the
page's fetch notes when each command starts, when its answer's head arrives and when its body has
been read, so the spans follow one another:
  stop      stop_capture's start -> transcribe_pcm's start: stop, resample, the samples out to the page
            (of which "samples out": from the answer's head to its last byte read by the page)
  transcribe transcribe_pcm's start -> paste_text's start: the samples back in, decode, vocabulary
  paste     paste_text's start -> its answer, which comes once the focused application has fetched
            the text; of it 40 ms are a fixed wait before Ctrl+V (the clipboard is restored 300 ms
            after the fetch, afterwards, off the call's way)
Apart from these: decode as the program logs it ("[transcribe] ... in X.XXs", 10 ms steps), the
same bytes sent once more to a command the core does not have, refused once they arrived (the
samples' way in alone), and to transcribe_pcm with one byte more, refused for its length after the
licence check, and when the text was in the entry. Each run ends with the floor of the samples'
bytes: the same number copied once by memcpy into fresh memory (`quorel_floor --memcpy`).

With --load N, N busy workers of stress-ng run beside the whole benchmark (they stop by themselves
after an hour at the latest); the load average is printed before and after.

With --resident, each run also reads the resident size of the program's process and of its web
process: idle before the recording, once the text is in the entry and the pill idle again, and 5 s
later (with the first moment within that span at which both were back within 10 MiB of idle)."""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import BUILD, PROGRAM, Launch, Target, place_tiny_model  # noqa: E402
from user import HIGH_HZ, LOW_HZ, press, start_recording, wait_for_state, wait_until_running, write_tone  # noqa: E402
from webdriver import Driver  # noqa: E402

# Notes when every command the page sends starts, when its answer's head arrives and when the page
# has read its body, on the page's own clock (epoch ms).
WATCH_COMMANDS = """
window.__calls = [];
const send = window.fetch;
const now = () => performance.timeOrigin + performance.now();
window.fetch = (input, init) => {
  const command = String(input).split('/ipc/')[1];
  const call = { command, start: now() };
  window.__calls.push(call);
  return send(input, init).then(r => {
    call.head = now();
    for (const read of ['arrayBuffer', 'text', 'json']) {
      const original = r[read].bind(r);
      r[read] = () => original().then(v => { call.end = now(); return v; });
    }
    return r;
  });
};
"""

# The samples' way into the core: a raw body of BYTES bytes to COMMAND, timed in the page until the
# refusal arrives.
PROBE_BODY = """
const [command, bytes, done] = arguments;
const body = new Uint8Array(bytes);
const start = performance.now();
window.__QUOREL__.invoke(command, body).then(
  () => done(['ok', performance.now() - start]), e => done([String(e), performance.now() - start]));
"""

RESIDENT_SETTLE_S = 5
RESIDENT_BACK_MIB = 10


def resident_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except FileNotFoundError:
        pass
    return 0.0


def program_processes():
    """The program's process and its web process (the page's renderer), by their command lines."""
    # The newest: the start that accepted the licence may still linger as a zombie.
    program = int(subprocess.run(["pgrep", "-n", "-f", f"^{PROGRAM}( |$)"], capture_output=True, text=True,
                                 check=True).stdout.split()[0])
    web = subprocess.run(["pgrep", "-P", str(program), "WebKitWebProces"], capture_output=True, text=True,
                         check=True).stdout.split()
    print(f"program {program}, web process {web[0]}")
    return program, int(web[0])


def residents(pids):
    return tuple(resident_mib(pid) for pid in pids)


def settle(pids, idle):
    """Resident sizes once the text is in, and over the next seconds: when both were back near idle."""
    after = residents(pids)
    start = time.monotonic()
    back = None
    while time.monotonic() - start < RESIDENT_SETTLE_S:
        now = residents(pids)
        if back is None and all(n - i <= RESIDENT_BACK_MIB for n, i in zip(now, idle)):
            back = (time.monotonic() - start) * 1000
        time.sleep(0.1)
    later = residents(pids)
    if back is None and all(n - i <= RESIDENT_BACK_MIB for n, i in zip(later, idle)):
        back = RESIDENT_SETTLE_S * 1000
    return after, later, back


DECODED = re.compile(r"\[transcribe\] (\d+) samples @ 16000Hz in ([0-9.]+)s")
FIXED_WAIT_MS = 40


def speech(folder, seconds):
    """Half the recording a low tone, half a high one: "hello world"."""
    low, high = folder / f"low-{seconds}.wav", folder / f"high-{seconds}.wav"
    write_tone(low, LOW_HZ, seconds / 2)
    write_tone(high, HIGH_HZ, seconds / 2)
    return (low, seconds / 2), (high, seconds / 2)


def speak(wav, seconds):
    """Plays into the virtual microphone in real time, as play() does, for tones of any length."""
    subprocess.run(["paplay", "--device=ci_speaker", str(wav)], check=True, timeout=seconds + 60)
    time.sleep(0.3)  # the last blocks are still on their way to the program


def one_road(page, run, target, tones, processes=None):
    before = target.text()
    idle = residents(processes) if processes else None
    start_recording(page)
    for wav, seconds in tones:
        speak(wav, seconds)
    page.run("window.__calls = [];")
    pressed = time.time() * 1000
    press()
    deadline = time.monotonic() + 60
    while target.text() == before:
        if time.monotonic() > deadline:
            raise RuntimeError("nothing arrived in the entry")
        time.sleep(0.002)
    arrived = time.time() * 1000
    wait_for_state(page, "idle")
    resident = settle(processes, idle) if processes else None
    calls = {c["command"]: c for c in page.run("return window.__calls")}
    stop, transcribe, paste = calls["stop_capture"], calls["transcribe_pcm"], calls["paste_text"]
    samples_out = stop["end"] - stop["head"]
    samples, decode_s = DECODED.findall(run.log_text())[-1]
    status, probe = page.run_async(PROBE_BODY, "samples_in_probe", int(samples) * 4)
    assert "not found" in status, status
    status, gated_probe = page.run_async(PROBE_BODY, "transcribe_pcm", int(samples) * 4 + 1)
    assert "not a multiple of 4" in status, status
    floor = subprocess.run([os.path.join(BUILD, "quorel_floor"), "--memcpy", str(int(samples) * 4)],
                           check=True, capture_output=True, text=True, timeout=60).stdout
    figures = {
        "press to stop_capture": stop["start"] - pressed,
        "stop": transcribe["start"] - stop["start"],
        "  samples out (head to last byte)": samples_out,
        "transcribe": paste["start"] - transcribe["start"],
        "  decode (log)": float(decode_s) * 1000,
        "  samples in (probe)": probe,
        "  samples in, licence checked": gated_probe,
        "samples out and in": samples_out + probe,
        "  floor: memcpy once": float(floor),
        "paste": paste["end"] - paste["start"],
        "  paste less its fixed wait": paste["end"] - paste["start"] - FIXED_WAIT_MS,
        "press to text in entry": arrived - pressed,
        "bytes": int(samples) * 4,
    }
    if resident:
        (program_after, web_after), (program_later, web_later), back = resident
        figures.update({
            "resident, program, idle, MiB": idle[0],
            "  program, once the text is in": program_after,
            f"  program, {RESIDENT_SETTLE_S} s later": program_later,
            "resident, web process, idle, MiB": idle[1],
            "  web process, once the text is in": web_after,
            f"  web process, {RESIDENT_SETTLE_S} s later": web_later,
            f"both within {RESIDENT_BACK_MIB} MiB of idle after, ms": back if back is not None else float("nan"),
        })
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", nargs="*", type=float, default=[5, 60])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--resident", action="store_true", help="also read the resident sizes around each run")
    parser.add_argument("--load", type=int, default=0, help="busy workers of stress-ng beside the runs")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="a variable set for the program, to compare a setting from outside")
    options = parser.parse_args()

    load = None
    if options.load:
        load = subprocess.Popen(["stress-ng", "--cpu", str(options.load), "--timeout", "3600", "--quiet"])
        time.sleep(5)  # the workers are running and the load average has begun to follow
    print(f"load average at the start: {os.getloadavg()[0]:.1f}")
    try:
        run_all(options)
    finally:
        print(f"load average at the end: {os.getloadavg()[0]:.1f}")
        if load:
            load.terminate()
            load.wait(timeout=30)


def run_all(options):
    driver = Driver()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        appdata = root / "appdata"
        place_tiny_model(appdata)
        env = dict(setting.split("=", 1) for setting in options.env)
        run = Launch(root / "program", PROGRAM, env={"LOCALAPPDATA": str(appdata), **env})
        # Accepted once, so the next start is the pill with the page's own dictation cycle.
        page = driver.start(str(run.wrapper), settled=False)
        page.invoke("accept_eula")
        page.close()
        run.exit_code()
        run.exit_file.unlink()

        target = Target(root)
        page = driver.start(str(run.wrapper))
        try:
            wait_until_running(page)
            page.run(WATCH_COMMANDS)
            processes = program_processes() if options.resident else None
            for seconds in options.seconds:
                tones = speech(root, seconds)
                results = [one_road(page, run, target, tones, processes) for _ in range(options.runs)]
                print(f"{seconds:g} s recording ({results[0]['bytes']:,} bytes of samples), "
                      f"median of {options.runs} runs (min-max), ms:")
                for step in results[0]:
                    if step == "bytes":
                        continue
                    values = [r[step] for r in results]
                    print(f"  {step:<40} {statistics.median(values):8.1f}   ({min(values):.1f}-{max(values):.1f})")
        finally:
            page.close()
            target.close()
            driver.stop()


if __name__ == "__main__":
    main()
