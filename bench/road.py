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
  paste     paste_text's start -> its end, of which 340 ms are the fixed waits (40 ms before Ctrl+V,
            300 ms before the clipboard is restored)
Apart from these: decode as the program logs it ("[transcribe] ... in X.XXs", 10 ms steps), the
same bytes sent once more to a command the core does not have, refused once they arrived (the
samples' way in alone), and to transcribe_pcm with one byte more, refused for its length after the
licence check, and when the text was in the entry. Each run ends with the floor of the samples'
bytes: the same number copied once by memcpy into fresh memory (`quorel_floor --memcpy`)."""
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
from user import HIGH_HZ, LOW_HZ, play, press, start_recording, wait_for_state, wait_until_running, write_tone  # noqa: E402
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

DECODED = re.compile(r"\[transcribe\] (\d+) samples @ 16000Hz in ([0-9.]+)s")
FIXED_WAITS_MS = 40 + 300


def speech(folder, seconds):
    """Half the recording a low tone, half a high one: "hello world"."""
    low, high = folder / f"low-{seconds}.wav", folder / f"high-{seconds}.wav"
    write_tone(low, LOW_HZ, seconds / 2)
    write_tone(high, HIGH_HZ, seconds / 2)
    return low, high


def one_road(page, run, target, tones):
    before = target.text()
    start_recording(page)
    for wav in tones:
        play(wav)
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
    return {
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
        "  paste less fixed waits": paste["end"] - paste["start"] - FIXED_WAITS_MS,
        "press to text in entry": arrived - pressed,
        "bytes": int(samples) * 4,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seconds", nargs="*", type=float, default=[5, 60])
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()

    driver = Driver()
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        appdata = root / "appdata"
        place_tiny_model(appdata)
        run = Launch(root / "program", PROGRAM, env={"LOCALAPPDATA": str(appdata)})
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
            for seconds in options.seconds:
                tones = speech(root, seconds)
                results = [one_road(page, run, target, tones) for _ in range(options.runs)]
                print(f"{seconds:g} s recording ({results[0]['bytes']:,} bytes of samples), "
                      f"median of {options.runs} runs (min-max), ms:")
                for step in results[0]:
                    if step == "bytes":
                        continue
                    values = [r[step] for r in results]
                    print(f"  {step:<34} {statistics.median(values):8.1f}   ({min(values):.1f}-{max(values):.1f})")
        finally:
            page.close()
            target.close()
            driver.stop()


if __name__ == "__main__":
    main()
