"""What a user does with the running program, as steps the end-to-end tests and the benchmarks share:
speaking (tones the tiny model hears as words), pressing the shortcut, watching the pill."""
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))

from desktop import HIGH_HZ, LOW_HZ, Shot, geometry, play, write_tone, xdotool  # noqa: E402,F401 -- re-exported

SHORTCUT = "grave"  # the backquote, which a first start registers

STATE = "return document.querySelector('[data-app-state]')?.dataset.appState ?? null"


def press(key=SHORTCUT):
    xdotool("key", key)


def state(page):
    """The page's dictation state: idle, starting, recording, processing, pasting or error."""
    return page.run(STATE)


def wait_for_state(page, wanted, timeout=10):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = state(page)
        if seen == wanted:
            return
        time.sleep(0.02)
    raise AssertionError(f"the page stayed {seen!r}, never {wanted!r}")


def wait_until_running(page, timeout=20):
    """Until the recognizer is loaded, as engine_status reports it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ok, status = page.invoke("engine_status")
        if ok == "ok" and status["running"]:
            return
        time.sleep(0.1)
    raise AssertionError(f"the engine never ran: {status}")


def start_recording(page):
    press()
    wait_for_state(page, "recording")


def reddish(rgb):
    r, g, b = rgb
    return r - max(g, b) > 100


def violet(rgb):
    r, g, b = rgb
    return b - g > 100 and r - g > 30


def dark(rgb):
    return max(rgb) < 80 and max(rgb) - min(rgb) < 15


def screenshot(folder, name, wid, looks_right, timeout=5, still=None):
    """Takes screenshots until `looks_right(shot)` and saves that one as NAME.png in FOLDER: the web
    view and the compositor paint a change some frames after the page made it, and the pill fades
    between its colours. Fails when the time is up. A look that lasts only while `still()` holds may
    be missed on a busy machine; that gives a warning and the last shot as NAME-missed.png."""
    deadline = time.monotonic() + timeout
    place, _ = geometry(wid)
    while True:
        shot = Shot(place)
        if looks_right(shot):
            shot.save(os.path.join(folder, f"{name}.png"))
            return
        if still is not None and not still():
            shot.save(os.path.join(folder, f"{name}-missed.png"))
            warnings.warn(f"{name}: the screen did not show it before it was over; last shot in {name}-missed.png")
            return
        if time.monotonic() > deadline:
            shot.save(os.path.join(folder, f"{name}-wrong.png"))
            raise AssertionError(f"{name}: the screen never looked right; last shot in {name}-wrong.png")
