#!/usr/bin/python3
"""The road of one dictation in the real program, timed from the second press of the shortcut to the
text in a focused GTK entry, with the tiny model, for recordings of the given lengths. Runs inside
scripts/with-session:  scripts/with-session bench/road.py [SECONDS...] [--runs N]

The steps are read where the page sees them, without touching the program: a wrapper around the
page's fetch notes when each command starts and ends, so the spans follow one another:
  stop      stop_capture's start -> transcribe_pcm's start: stop, resample, the samples out to the page
  transcribe transcribe_pcm's start -> paste_text's start: the samples back in, decode, vocabulary
  paste     paste_text's start -> its end, of which 340 ms are the fixed waits (40 ms before Ctrl+V,
            300 ms before the clipboard is restored)
Apart from these: decode as the program logs it ("[transcribe] ... in X.XXs", 10 ms steps), the
same bytes sent to transcribe_pcm once more and refused before any decoding (the samples' way in),
and when the text was in the entry."""
import argparse
import os
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import PROGRAM, Launch, Target, place_tiny_model  # noqa: E402
from user import HIGH_HZ, LOW_HZ, play, press, start_recording, wait_for_state, wait_until_running, write_tone  # noqa: E402
from webdriver import Driver  # noqa: E402

# Notes the start and the end of every command the page sends, on the page's own clock (epoch ms).
WATCH_COMMANDS = """
window.__calls = [];
const send = window.fetch;
window.fetch = (input, init) => {
  const call = { command: String(input).split('/ipc/')[1], start: performance.timeOrigin + performance.now() };
  window.__calls.push(call);
  return send(input, init).then(r => { call.end = performance.timeOrigin + performance.now(); return r; });
};
"""

# The samples' way into the core alone: the same number of bytes plus one, refused once received.
PROBE_BODY = """
const [bytes, done] = arguments;
const body = new Uint8Array(bytes + 1);
const start = performance.now();
window.__QUOREL__.invoke('transcribe_pcm', body).then(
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
    samples, decode_s = DECODED.findall(run.log_text())[-1]
    status, probe = page.run_async(PROBE_BODY, int(samples) * 4)
    assert "not a multiple of 4" in status, status
    return {
        "press to stop_capture": stop["start"] - pressed,
        "stop": transcribe["start"] - stop["start"],
        "transcribe": paste["start"] - transcribe["start"],
        "  decode (log)": float(decode_s) * 1000,
        "  samples in (probe)": probe,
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
                    print(f"  {step:<26} {statistics.median(values):8.1f}   ({min(values):.1f}-{max(values):.1f})")
        finally:
            page.close()
            target.close()
            driver.stop()


if __name__ == "__main__":
    main()
