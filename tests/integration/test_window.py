"""The window's modes and placement on a real X server and window manager, measured on the X window
itself."""
import json
import re
import subprocess
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.usefixtures("eula_accepted")

from conftest import x_windows_named
from desktop import PANEL, geometry, wait_until, wait_until_revealed, work_area


def main_window_id():
    found = x_windows_named("Quorel")
    assert len(found) == 1, found
    return found[0][0]


def wait_for_geometry(wid, expected, timeout=10):
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = geometry(wid)
        if seen == (expected, True):
            return
        time.sleep(0.1)
    raise AssertionError(f"window {wid} is {seen}, expected {expected} and viewable")


def keeps_its_states(wid):
    """Every map of a hidden window must come back above the others and out of the task bar."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        state = subprocess.run(["xprop", "-id", wid, "_NET_WM_STATE"], capture_output=True, text=True,
                               timeout=10).stdout
        if all(s in state for s in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER")):
            return True
        time.sleep(0.1)
    return False


def accepts_focus(wid):
    hints = subprocess.run(["xprop", "-id", wid, "WM_HINTS"], capture_output=True, text=True, timeout=10).stdout
    return "accepts input or input focus: True" in hints


def corner(size, bottom_gap, scale=1):
    """The default place of a window of logical `size` in the work area, in physical pixels; a window
    too tall for it with its gap is shortened to leave 12 pixels above it."""
    x, y, w, h = work_area()
    height = size[1] if size[1] + bottom_gap <= h / scale else h / scale - bottom_gap - 12
    left = max(x / scale + w / scale - size[0] - 24, x / scale)
    top = max(y / scale + h / scale - height - bottom_gap, y / scale)
    return (round(left * scale), round(top * scale), size[0] * scale, round(height * scale))


@pytest.fixture
def start(driver, launch):
    """Starts the program, again for the same folders when given the same environment; answers the
    run and its page. Whatever is still running at the end is closed."""
    runs = {}
    open_pages = []

    def start_program(env=None):
        key = json.dumps(env, sort_keys=True)
        run = runs.setdefault(key, launch(env=env, name=f"run{len(runs)}"))
        if run.exit_file.exists():
            run.exit_file.unlink()
        page = driver.start(str(run.wrapper))
        open_pages.append((run, page))
        return run, page

    def stop(run, page):
        open_pages.remove((run, page))
        page.close()
        assert run.exit_code() == 0

    start_program.stop = stop
    yield start_program
    for run, page in open_pages:
        page.close()
        run.exit_code()


def test_each_mode_gets_its_size_place_and_focus(start):
    run, page = start()
    wid = main_window_id()
    wait_for_geometry(wid, corner((96, 96), 24))
    assert not accepts_focus(wid)
    assert keeps_its_states(wid)

    assert page.invoke("set_window_mode", {"mode": "settings"}) == ["ok", None]
    wait_for_geometry(wid, corner(PANEL, 36))
    assert accepts_focus(wid)
    assert keeps_its_states(wid)

    assert page.invoke("set_window_mode", {"mode": "error"}) == ["ok", None]
    wait_for_geometry(wid, corner((340, 96), 24))
    assert not accepts_focus(wid)
    assert keeps_its_states(wid)

    assert page.invoke("set_window_mode", {"mode": "Pill"}) == [
        "err", "invalid args `mode` for command `set_window_mode`: unknown variant `Pill`, "
               "expected one of `pill`, `settings`, `error`"]
    time.sleep(0.5)
    assert geometry(wid) == (corner((340, 96), 24), True)

    assert page.invoke("set_window_mode", {"mode": "pill"}) == ["ok", None]
    wait_for_geometry(wid, corner((96, 96), 24))

    assert page.invoke("hide_window") == ["ok", None]
    wait_until(lambda: not geometry(wid)[1])


def icons_of(wid):
    """The window's _NET_WM_ICON images as (width, height, ARGB values), as a window manager reads them."""
    out = subprocess.run(["xprop", "-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True, timeout=10).stdout
    if "=" not in out:
        return []
    numbers = [int(n) for n in re.findall(r"\d+", out.split("=", 1)[1])]
    images = []
    while len(numbers) >= 2:
        width, height = numbers[:2]
        images.append((width, height, numbers[2:2 + width * height]))
        numbers = numbers[2 + width * height:]
    return images


def program_picture():
    """The program's 32 x 32 picture as compiled in (RGBA bytes), as ARGB values."""
    header = (Path(__file__).resolve().parents[2] / "src" / "tray_icon.h").read_text()
    rgba = [int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", header.split("kTrayIconRgba", 1)[1])]
    return [rgba[i + 3] << 24 | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2] for i in range(0, len(rgba), 4)]


def test_the_window_carries_the_programs_own_icon(start):
    start()
    wid = main_window_id()
    expected = [(32, 32, program_picture())]
    wait_until(lambda: icons_of(wid) == expected, timeout=5,
               message="the window does not carry the program's 32 x 32 picture alone")


def test_modes_changed_faster_than_the_window_manager_end_in_the_last_one(start):
    run, page = start()
    wid = main_window_id()
    wait_for_geometry(wid, corner((96, 96), 24))
    for _ in range(10):
        # Sent together: each mode's hide arrives before the window manager has mapped the last show.
        page.run_async("const done = arguments[0];"
                       "Promise.all(['settings', 'error', 'pill'].map(mode =>"
                       "  window.__QUOREL__.invoke('set_window_mode', {mode}))).then(done, done);")
        wait_for_geometry(wid, corner((96, 96), 24))


def test_saved_pill_position_places_the_pill_after_a_restart(start):
    run, page = start()
    assert page.invoke("save_pill_position", {"x": 200, "y": 150}) == ["ok", None]
    assert json.loads(run.settings_file.read_text())["pillPosition"] == {"x": 200, "y": 150}
    # Saving does not move the window.
    wait_for_geometry(main_window_id(), corner((96, 96), 24))
    start.stop(run, page)

    run, page = start()
    wait_for_geometry(main_window_id(), (200, 150, 96, 96))
    # The other modes ignore it, and the pill goes back to it.
    page.invoke("set_window_mode", {"mode": "settings"})
    wait_for_geometry(main_window_id(), corner(PANEL, 36))
    page.invoke("set_window_mode", {"mode": "pill"})
    wait_for_geometry(main_window_id(), (200, 150, 96, 96))
    start.stop(run, page)

    # Off every work area: the default corner.
    run.settings_file.write_text(json.dumps({"pillPosition": {"x": 5000, "y": 150}}))
    run, page = start()
    wait_for_geometry(main_window_id(), corner((96, 96), 24))


def test_at_scale_2_a_dragged_pill_comes_back_where_it_was_left(start):
    env = {"GDK_SCALE": "2"}
    run, page = start(env)
    wid = main_window_id()
    wait_for_geometry(wid, corner((96, 96), 24, scale=2))
    page.run("window.__moves = []; const orig = window.__QUOREL__.emit;"
             "window.__QUOREL__.emit = (e, p) => { if (e === 'quorel://window-moved') window.__moves.push(JSON.parse(p));"
             " return orig(e, p); };")
    subprocess.run(["xdotool", "windowmove", wid, "500", "302"], check=True, timeout=10)
    moved = page.wait_until("return window.__moves.find(m => m.x === 500 && m.y === 302)")
    # What the page saves is what the shell reported.
    assert page.invoke("save_pill_position", moved) == ["ok", None]
    start.stop(run, page)

    run, page = start(env)
    wait_for_geometry(main_window_id(), (500, 302, 192, 192))


def test_click_through_lets_clicks_pass_the_window(start):
    run, page = start()
    wid = main_window_id()
    x, y, w, h = corner((96, 96), 24)
    wait_for_geometry(wid, (x, y, w, h))
    wait_until_revealed(wid)
    page.run("window.__downs = 0; document.addEventListener('mousedown', () => { window.__downs += 1; }, true);")

    def click():
        # --sync waits for the pointer to move, so it starts from elsewhere each time.
        subprocess.run(["xdotool", "mousemove", "--sync", "0", "0", "mousemove", "--sync", str(x + w // 2),
                        str(y + h // 2), "click", "1"], check=True, timeout=10)

    click()
    page.wait_until("return window.__downs === 1")

    assert page.invoke("set_click_through", {"enable": True}) == ["ok", None]
    click()
    time.sleep(1)
    assert page.run("return window.__downs") == 1

    assert page.invoke("set_click_through", {"enable": False}) == ["ok", None]
    click()
    page.wait_until("return window.__downs === 2")
