"""The real window on the screens people have: laptop and netbook sizes, a panel that reserves space,
no compositor. Each test makes a desktop of its own (desktop.Screen) and works the program with the
pointer through XTest, as a user would."""
import json
import subprocess
import threading
import time

import pytest

from desktop import (AGREE, BACKDROP, DESK_HELPER, LOW_HZ, NO_TRAY_HINT, TEXT_AREA, Screen, ScreenGrabber, Shot, Target,
                     differing_pixels, forget_eula_acceptance, geometry, panel_size, place_tiny_model, play, read_line,
                     save_picture, secret, shape_extents, wait_for_panel, wait_for_window, wait_past_the_no_tray_hint,
                     wait_until, wait_until_revealed, work_area, write_tone, x_windows_named, xdotool)

UPDATES_SWITCH = "document.querySelector('[role=switch][aria-label=\"Automatic Updates\"]')"


def click_element(page, wid, element):
    """Clicks the middle of the page's `element` (a script expression) with the pointer; fails when
    that point lies outside the work area."""
    # The page shows a view once its window is in place, and the window shows once the page has
    # painted it; until then a click would pass it by.
    wait_until_revealed(wid)
    (x, y, w, _), _ = geometry(wid)
    # Screen pixels per page pixel: the text scale WebKit zooms the page by, times the window's scale.
    zoom = w / page.run("return innerWidth")
    rect = [n * zoom for n in page.run(f"const r = {element}.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];")]
    cx, cy = x + round(rect[0] + rect[2] / 2), y + round(rect[1] + rect[3] / 2)
    ax, ay, aw, ah = work_area()
    assert ax <= x + rect[0] and x + rect[0] + rect[2] <= ax + aw, (rect, (x, y), work_area())
    assert ay <= y + rect[1] and y + rect[1] + rect[3] <= ay + ah, (rect, (x, y), work_area())
    # From elsewhere first, so the page sees the pointer arrive.
    xdotool("mousemove", "--sync", "0", "0", "mousemove", "--sync", str(cx), str(cy), "click", "1")


@pytest.mark.parametrize("size, panel", [("1024x600", 0), ("1280x720", 0), ("1366x768", 31), ("1920x1080", 0)])
def test_gate_and_settings_fit_the_work_area_and_take_clicks(driver, launch, size, panel):
    forget_eula_acceptance()
    with Screen(size, panel=panel) as screen:
        run = launch(env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until(f"return !!{AGREE}")
            gate = wait_for_panel()
            (x, y, w, h), _ = geometry(gate)
            ax, ay, aw, ah = work_area()
            assert (w, h) == panel_size() and ay <= y and y + h <= ay + ah, ((x, y, w, h), work_area())
            # The text wraps to the window and scrolls; the footer stays in view.
            assert page.run(f"const a = {TEXT_AREA}; return a.scrollWidth <= a.clientWidth && a.scrollHeight > a.clientHeight")
            page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
            page.wait_until(f"return !{AGREE}.disabled")
            click_element(page, gate, AGREE)
            wait_past_the_no_tray_hint(page)
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
            assert secret("eula_acceptance") is not None
            assert page.invoke("get_eula_status")[1]["accepted"] is True

            # The settings, opened as a second launch does, scroll down to their last row.
            assert subprocess.run([str(run.wrapper)], capture_output=True, timeout=30).returncode == 0
            run.exit_file.unlink()  # the second launch's
            page.wait_until(f"return !!{UPDATES_SWITCH}")
            panel = wait_for_panel()
            page.run(f"{UPDATES_SWITCH}.scrollIntoView({{block: 'end'}})")
            before = page.run(f"return {UPDATES_SWITCH}.getAttribute('aria-checked')")
            click_element(page, panel, UPDATES_SWITCH)
            page.wait_until(f"return {UPDATES_SWITCH}.getAttribute('aria-checked') !== {before!r}")
            assert page.invoke("get_auto_update_enabled") == ["ok", before != "true"]
            close = "[...document.querySelectorAll('button')].find(b => b.textContent === 'Close')"
            click_element(page, panel, close)
            wait_for_window(96, 96)
        finally:
            page.close()
            run.exit_code()


class Backdrop:
    """Another program's window where the pill sits, in one known colour; it reports the clicks it gets."""

    def __init__(self, place):
        x, y, w, h = place
        self.process = subprocess.Popen([DESK_HELPER, "backdrop", str(x), str(y), str(w), str(h)],
                                        stdout=subprocess.PIPE, text=True)
        assert read_line(self.process, 30) == "shown"

    def next_press(self, timeout=5):
        line = read_line(self.process, timeout)
        assert line.startswith("press "), line
        return tuple(int(n) for n in line.split()[1:])

    def close(self):
        self.process.terminate()
        self.process.wait(10)


@pytest.mark.usefixtures("eula_accepted")
@pytest.mark.parametrize("compositor", [False, True], ids=["bare", "composited"])
def test_only_the_pills_circle_shows_and_takes_the_pointer(driver, launch, tmp_path, compositor):
    with Screen("1280x720", compositor=compositor) as screen:
        run = launch(env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
            pill = wait_for_window(96, 96)
            (x, y, w, h), _ = geometry(pill)
            backdrop = Backdrop((x - 50, y - 50, w + 100, h + 100))
            try:
                # The corners show the window beneath, with or without a compositor; the circle, left of its
                # bars, is the pill's own dark grey (painted: neither black nor the window beneath).
                def looks_right():
                    shot = Shot((x, y, w, h), margin=20)
                    middle = shot.pixel(28, 48)
                    return shot.pixel(3, 3) == BACKDROP and shot.pixel(w - 4, h - 4) == BACKDROP and \
                        10 < min(middle) and max(middle) < 90

                first = Shot((x, y, w, h))
                wait_until(looks_right, 10, f"the pill shows {first.pixel(3, 3)} at its corner and "
                                            f"{first.pixel(28, 48)} in its circle")
                Shot((x, y, w, h), margin=20).save(tmp_path / "pill.png")

                # A click on the transparent margin reaches the window beneath; one on the circle the page.
                page.run("window.__downs = 0; document.addEventListener('mousedown', () => { window.__downs += 1; }, true);")
                xdotool("mousemove", "--sync", str(x + 6), str(y + 6), "click", "1")
                assert backdrop.next_press() == (x + 6, y + 6)
                xdotool("mousemove", "--sync", str(x + 48), str(y + 48), "click", "1")
                page.wait_until("return window.__downs === 1")
            finally:
                backdrop.close()
        finally:
            page.close()
            run.exit_code()


@pytest.mark.usefixtures("eula_accepted")
def test_a_compositor_that_comes_later_is_followed(driver, launch):
    with Screen("1280x720", compositor=False) as screen:
        run = launch(env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
            pill = wait_for_window(96, 96)
            wait_until_revealed(pill)
            assert shape_extents(pill) == "56x56+20+20"  # cut to the circle
            screen.start_compositor()
            # A compositor blends the circle's soft edge: a pixel more all round.
            wait_until(lambda: shape_extents(pill) == "58x58+19+19", 10,
                       f"the window's shape stayed {shape_extents(pill)} under a compositor")
        finally:
            page.close()
            run.exit_code()


def looks_dark(rgb):
    return max(rgb) < 80


def watch(grabber, area, label, until, timeout=15):
    """Labels the area's frames, every 10 ms or so, until `until(labels)` holds or the time is up; answers
    the labels in order, each run of equal ones once."""
    x, y, w, h = area
    frames = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not until(frames):
        frames.append(label(grabber.grab(x, y, w, h)))
        time.sleep(0.01)
    return [f for i, f in enumerate(frames) if i == 0 or f != frames[i - 1]]


@pytest.mark.usefixtures("eula_accepted")
@pytest.mark.parametrize("hidden", [False, True], ids=["shown", "hidden"])
@pytest.mark.parametrize("compositor", [False, True], ids=["bare", "composited"])
def test_the_first_toast_frame_is_the_toast(driver, launch, compositor, hidden):
    """Without a speech model a press shows a toast at once. From the press on the pill may stay a moment,
    or the place stay empty, but the first frame that shows anything else is the whole toast: never the
    pill's last picture in the toast's window, a toast squeezed into the pill's, or black. Also once the
    pill was hidden, as the page hides it with the indicator off, and the press shows the window again;
    the hiding itself shows no black either."""
    with Screen("1280x720", compositor=compositor) as screen:
        run = launch(env=screen.env)
        page = driver.start(str(run.wrapper))
        grabber = ScreenGrabber()
        try:
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
            (px, py, _, _), _ = geometry(wait_for_window(96, 96))
            # The toast's window has the pill's bottom-right corner: the pill is its right end.
            x, y = px + 96 - 340, py
            backdrop = Backdrop((x - 20, y - 20, 380, 136))
            try:
                wait_until(lambda: grabber.grab(x, y, 340, 96)(60, 48) == BACKDROP, 5, "the backdrop never showed")
                wait_until(lambda: grabber.grab(x, y, 340, 96)(244 + 28, 48) != BACKDROP, 10, "the pill never showed")

                def label(frame):
                    left, pill_edge, pill_middle, right = frame(60, 48), frame(244 + 8, 48), frame(244 + 28, 48), frame(330, 48)
                    corners = frame(1, 1), frame(338, 1), frame(1, 94), frame(338, 94)
                    if (0, 0, 0) in (left, pill_edge, pill_middle, right):
                        return "black"
                    if looks_dark(left) and looks_dark(right) and set(corners) == {BACKDROP}:
                        return "toast"
                    if left == BACKDROP and pill_edge == BACKDROP:
                        return "pill" if pill_middle != BACKDROP else "none"
                    if left == BACKDROP and looks_dark(pill_edge):
                        return "narrow card"  # a toast squeezed into the pill's window
                    return f"other {left} {pill_edge} {pill_middle} {right} {corners}"

                if hidden:
                    assert page.invoke("hide_window") == ["ok", None]
                    seen = watch(grabber, (x, y, 340, 96), label, lambda frames: frames[-20:] == ["none"] * 20)
                    assert seen in (["pill", "none"], ["none"]), f"frames from the hide on: {seen}"
                xdotool("key", "grave")
                # Until the toast has stood for a while; a busy machine's web view can take seconds.
                seen = watch(grabber, (x, y, 340, 96), label, lambda frames: frames[-20:] == ["toast"] * 20)
                assert page.run("return document.querySelector('[data-testid=toast-heading]')?.textContent") == \
                    "Speech model not ready"
                report = f"frames from the press on, every 10 ms or so: {seen}"
                # Still hidden a moment after the press, then shown again as it was hidden, with the pill.
                while hidden and seen and seen[0] == "none":
                    seen.pop(0)
                while seen and seen[0] == "pill":
                    seen.pop(0)
                # Never black, the pill's last picture in the toast's window, nor a toast squeezed into the pill's.
                assert seen in (["toast"], ["none", "toast"]), report
            finally:
                backdrop.close()
        finally:
            grabber.close()
            page.close()
            run.exit_code()


@pytest.mark.parametrize("compositor", [False, True], ids=["bare", "composited"])
@pytest.mark.parametrize("accepted", [True, False], ids=["pill", "gate"])
def test_a_window_shows_nothing_until_its_page_paints(request, driver, launch, accepted, compositor):
    """From before the start on, the place where the program's first window comes shows the window
    beneath, then the painted pill or licence gate: never black, neither in its corners nor where the
    page has not painted yet, and for the pill also not while the page's views take it over from the
    page's entry, which drew it first."""
    if accepted:
        request.getfixturevalue("eula_accepted")
    else:
        forget_eula_acceptance()
    with Screen("1280x720", compositor=compositor) as screen:
        ax, ay, aw, ah = work_area()
        if accepted:
            (w, h), inside, gap = (96, 96), (28, 48), 24  # the pill's circle, left of its bars
        else:
            (w, h), gap = panel_size(), 36
            inside = (6, h // 2)  # the gate's card, left of its text
        x, y = ax + aw - w - 24, max(ay + ah - h - gap, ay + 12)
        backdrop = Backdrop((x - 20, y - 20, w + 40, h + 40))
        grabber = ScreenGrabber()
        try:
            wait_until(lambda: grabber.grab(x, y, w, h)(*inside) == BACKDROP, 5, "the backdrop never showed")
        finally:
            grabber.close()

        def label(frame):
            corners = frame(1, 1), frame(w - 2, 1), frame(1, h - 2), frame(w - 2, h - 2)
            middle = frame(*inside)
            if (0, 0, 0) in (*corners, middle):
                return "black"
            if set(corners) != {BACKDROP}:
                return f"corners {corners}"
            return "beneath" if middle == BACKDROP else "painted" if looks_dark(middle) else f"other {middle}"

        # Watched from before the start, on a thread of its own while the driver starts the program,
        # until the page's views are up and have painted for a while.
        watched = {}
        done, views_up = threading.Event(), threading.Event()

        def watch_start():
            grabber = ScreenGrabber()
            try:
                watched["seen"] = watch(grabber, (x, y, w, h), label,
                                        lambda frames: done.is_set() or views_up.is_set() and frames[-20:] == ["painted"] * 20,
                                        timeout=60)
            finally:
                grabber.close()

        watcher = threading.Thread(target=watch_start)
        watcher.start()
        run = launch(env=screen.env)
        try:
            page = driver.start(str(run.wrapper))
            try:
                if accepted:
                    page.wait_until("return document.querySelector('[data-app-state]') !== null")
                views_up.set()
                watcher.join(60)
                wait_for_window(w, h)
            finally:
                page.close()
        finally:
            done.set()
            watcher.join(10)
            backdrop.close()
            run.exit_code()
        seen, report = watched.get("seen") or [], f"frames from the start on: {watched.get('seen')}"
        assert seen in (["beneath", "painted"], ["painted"]), report


PILL = "document.querySelector('[data-testid=status-pill]')"
TOAST = "document.querySelector('[data-testid=toast]')"


def past_the_no_tray_hint(page):
    """Once the gate is accepted on a desktop without a tray, the hint that says how to reach the
    settings shows before the pill, at whatever size the display's scale gives the windows."""
    try:
        page.wait_until(NO_TRAY_HINT, timeout=5)
    except AssertionError:
        pass  # a window manager with a tray of its own shows the icon, and no hint comes
    page.wait_until(f"return !!{PILL} && !{TOAST}", timeout=20)
SETTINGS_HEADING = "[...document.querySelectorAll('h1')].find(h => h.textContent === 'Quorel Settings')"
VOCABULARY = "[...document.querySelectorAll('button')].find(b => b.textContent.startsWith('Vocabulary'))"
VOCABULARY_HEADING = "[...document.querySelectorAll('h1')].find(h => h.textContent === 'Vocabulary')"
BACK = "document.querySelector('[aria-label=\"Back to Settings\"]')"
CLOSE = "[...document.querySelectorAll('button')].find(b => b.textContent === 'Close')"
OVERLAY_SWITCH = "document.querySelector('[role=switch][aria-label=\"Show Status Indicator\"]')"


def the_window(timeout=15):
    """The one Quorel window, once it is viewable and its page has revealed it."""
    found = []

    def shown():
        found[:] = [wid for wid, _, _ in x_windows_named("Quorel") if geometry(wid)[1]]
        return len(found) == 1

    wait_until(shown, timeout, f"no single viewable Quorel window: {x_windows_named('Quorel')}")
    wait_until_revealed(found[0], timeout)
    return found[0]


def assert_shows_whole(page, wid, *elements):
    """The window lies within the work area and each element (a script expression) within the page's view."""
    (x, y, w, h), _ = geometry(wid)
    ax, ay, aw, ah = work_area()
    assert ax <= x and ay <= y and x + w <= ax + aw and y + h <= ay + ah, ((x, y, w, h), work_area())
    for element in elements:
        page.wait_until(f"return !!{element}")
        # A panel shorter than its layout scrolls as a whole.
        page.run(f"{element}.scrollIntoView({{block: 'nearest'}})")
        inside = page.run(f"const r = {element}.getBoundingClientRect();"
                          "return [r.left >= 0, r.top >= 0, r.right <= innerWidth + 0.5, r.bottom <= innerHeight + 0.5,"
                          " r.width > 0, r.height > 0, r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];")
        assert all(inside[:6]), f"{element} lies outside the page's view: {inside[6:]}"


def settled_picture(grabber, wid, timeout=10):
    """The window as the screen shows it, once it has stayed the same for half a second."""
    deadline = time.monotonic() + timeout
    last, since = None, None
    while True:
        wait_until_revealed(wid)
        picture = grabber.picture(geometry(wid)[0])
        now = time.monotonic()
        if last is None or differing_pixels(picture, last, 0) != 0:
            last, since = picture, now
        elif now - since >= 0.5:
            return picture
        assert now < deadline, "the window never stood still"
        time.sleep(0.1)


def assert_same_picture(seen, fresh, what, folder, unlike=None):
    """Every pixel within a small tolerance: a few may differ at the edges of glyphs and curves. The
    area `unlike` (x, y, width, height), where the two views legitimately differ, is left out."""
    if unlike:
        x, y, w, h = unlike
        seen, fresh = seen.copy(), fresh.copy()
        seen[y:y + h, x:x + w] = fresh[y:y + h, x:x + w] = 0
    differing = differing_pixels(seen, fresh)
    if differing > max(4, fresh.size // 3 // 500):
        save_picture(seen, folder / f"{what}-seen.png")
        save_picture(fresh, folder / f"{what}-fresh.png")
        raise AssertionError(f"{what}: {differing} pixels differ from the view drawn fresh; pictures in {folder}")


def press_for_toast(page):
    """Presses the shortcut, without a speech model, until the page shows its toast: a press before the
    page has subscribed to the shortcut goes unheard."""
    page.wait_until("return document.querySelector('[data-app-state]') !== null")
    for _ in range(5):
        xdotool("key", "grave")
        try:
            return page.wait_until(f"return !!{TOAST}", timeout=3)
        except AssertionError:
            pass
    raise AssertionError("the shortcut never showed a toast")


def second_launch(run):
    """Starts the program again, as a user does to open the settings."""
    assert subprocess.run([str(run.wrapper)], capture_output=True, timeout=30).returncode == 0
    run.exit_file.unlink()  # the second launch's


@pytest.mark.parametrize("scale", [1, 2])
@pytest.mark.parametrize("dpi", [96, 120, 144, 192])
def test_every_view_shows_whole_and_works_at_each_display_scale(driver, launch, tmp_path, dpi, scale):
    """The licence gate, the pill, a toast, the settings and the vocabulary editor at each font
    resolution and window scale, worked with the pointer; the pill is the same picture after each."""
    forget_eula_acceptance()
    with Screen("1920x1080", dpi=dpi) as screen:
        run = launch(env={**screen.env, "GDK_SCALE": str(scale)})
        page = driver.start(str(run.wrapper))
        grabber = ScreenGrabber()
        try:
            page.wait_until(f"return !!{AGREE}")
            gate = the_window()
            page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
            page.wait_until(f"return !{AGREE}.disabled")
            assert_shows_whole(page, gate, TEXT_AREA, AGREE)
            click_element(page, gate, AGREE)
            past_the_no_tray_hint(page)
            pill = the_window()
            assert_shows_whole(page, pill, PILL)
            pills = {"after the gate": settled_picture(grabber, pill)}

            # No speech model: the shortcut shows a toast, which goes by itself.
            press_for_toast(page)
            assert_shows_whole(page, the_window(), TOAST)
            page.wait_until(f"return !!{PILL}", timeout=20)
            pills["after a toast"] = settled_picture(grabber, the_window())

            second_launch(run)
            page.wait_until(f"return !!{SETTINGS_HEADING}")
            panel = the_window()
            assert_shows_whole(page, panel, SETTINGS_HEADING)
            page.run(f"{VOCABULARY}.scrollIntoView({{block: 'end'}})")
            click_element(page, panel, VOCABULARY)
            page.wait_until(f"return !!{VOCABULARY_HEADING}")
            assert_shows_whole(page, panel, VOCABULARY_HEADING, BACK)
            click_element(page, panel, BACK)
            page.wait_until(f"return !!{CLOSE}")
            page.run(f"{CLOSE}.scrollIntoView({{block: 'end'}})")
            assert_shows_whole(page, panel, CLOSE)
            click_element(page, panel, CLOSE)
            page.wait_until(f"return !!{PILL}")
            pills["after the settings"] = settled_picture(grabber, the_window())

            first = pills.pop("after the gate")
            for when, picture in pills.items():
                assert_same_picture(picture, first, f"the pill {when}", tmp_path)
        finally:
            grabber.close()
            page.close()
            run.exit_code()


@pytest.mark.parametrize("wm", ["i3", "bspwm"])
def test_on_a_tiling_window_manager_the_windows_float_and_leave_the_users_alone(driver, launch, wm):
    """The gate, the pill, a toast and the settings each float at their own size and place, and the
    user's window, tiled across the screen, keeps its place and size throughout."""
    forget_eula_acceptance()
    with Screen("1280x720", wm=wm) as screen:
        users = screen.start("xterm", "-title", "users-window")
        wait_until(lambda: any(geometry(wid)[1] for wid, _, _ in x_windows_named("users-window")), 10, "no xterm")
        users_window = x_windows_named("users-window")[0][0]
        wait_until(lambda: geometry(users_window)[0][2] > 1000, 10, f"{wm} did not tile the xterm")
        tiled = geometry(users_window)
        run = launch(env=screen.env)
        page = driver.start(str(run.wrapper))

        def floats(size, gap):
            wid = the_window()
            ax, ay, aw, ah = work_area()
            wait_until(lambda: geometry(wid)[0] == (ax + aw - size[0] - 24, ay + ah - size[1] - gap, *size), 10,
                       f"the {size} window under {wm} is at {geometry(wid)[0]}")
            assert geometry(users_window) == tiled
            return wid

        try:
            page.wait_until(f"return !!{AGREE}")
            gate = floats(panel_size(), 36)
            page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
            page.wait_until(f"return !{AGREE}.disabled")
            click_element(page, gate, AGREE)
            past_the_no_tray_hint(page)
            floats((96, 96), 24)
            press_for_toast(page)
            floats((340, 96), 24)
            page.wait_until(f"return !!{PILL}", timeout=20)
            floats((96, 96), 24)
            second_launch(run)
            page.wait_until(f"return !!{SETTINGS_HEADING}")
            panel = floats(panel_size(), 36)
            page.run(f"{CLOSE}.scrollIntoView({{block: 'end'}})")
            click_element(page, panel, CLOSE)
            page.wait_until(f"return !!{PILL}")
            floats((96, 96), 24)
        finally:
            page.close()
            run.exit_code()


@pytest.fixture(scope="module")
def fresh_pills():
    """The pill drawn fresh, by desktop (compositor, window scale): every desktop of one kind draws it
    alike, so the tests here compare with one such picture instead of each starting the program for it."""
    return {}


def fresh_views(driver, launch, env, grabber, pills, desktop, names=("pill", "toast", "settings")):
    """Of the pill, a toast and the settings those `names`, each drawn in a window that showed no view
    before it: the pill as a start's first view, kept in `pills` for this `desktop`; the toast and the
    settings in starts with the indicator off, where the window shows nothing before them."""
    def started(name, overlay=True):
        run = launch(env=env, name=name)
        run.settings_file.parent.mkdir(parents=True, exist_ok=True)
        run.settings_file.write_text(json.dumps({"auto_update_enabled": False, "alwaysShowOverlay": overlay}))
        return run, driver.start(str(run.wrapper))

    views = {"pill": pills[desktop]} if "pill" in names and desktop in pills else {}
    for name, overlay in [("pill", True), ("toast", False), ("settings", False)]:
        if name not in names or name in views:
            continue
        run, page = started(f"fresh-{name}", overlay)
        try:
            if name == "pill":
                page.wait_until(f"return !!{PILL}")
            elif name == "toast":
                press_for_toast(page)
            else:
                second_launch(run)
                page.wait_until(f"return !!{SETTINGS_HEADING}")
            wid = the_window()
            views[name] = settled_picture(grabber, wid)
            if name == "settings":
                # Off here, on where it is compared: the one part of the panel that differs.
                zoom = geometry(wid)[0][2] / page.run("return innerWidth")
                rect = page.run(f"const r = {OVERLAY_SWITCH}.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];")
                views["overlay switch"] = tuple(round(n * zoom) + (2 if i > 1 else -1) for i, n in enumerate(rect))
        finally:
            page.close()
            run.exit_code()
    if "pill" in views:
        pills[desktop] = views["pill"]
    return views


@pytest.mark.parametrize("compositor, scale", [(False, 1), (True, 1), (True, 2)],
                         ids=["bare", "composited", "composited-scale-2"])
def test_after_each_transition_the_window_shows_only_the_new_view(driver, launch, fresh_pills, tmp_path, compositor,
                                                                  scale):
    """From the gate to the pill, to a toast and back, to the settings and back: after each change the
    whole window is the new view as it is drawn fresh, with nothing left of the view before."""
    with Screen("1280x720", compositor=compositor) as screen:
        # One model folder for every start: the settings show its path, which must not differ.
        env = {**screen.env, "GDK_SCALE": str(scale), "LOCALAPPDATA": str(tmp_path / "appdata")}
        grabber = ScreenGrabber()
        try:
            forget_eula_acceptance()
            accepting = launch(env=env, name="accept")
            page = driver.start(str(accepting.wrapper), settled=False)
            assert page.invoke("accept_eula") == ["ok", None]
            page.close()
            accepting.exit_code()
            fresh = fresh_views(driver, launch, env, grabber, fresh_pills, (compositor, scale))

            forget_eula_acceptance()
            run = launch(env=env)
            run.settings_file.parent.mkdir(parents=True, exist_ok=True)
            run.settings_file.write_text(json.dumps({"auto_update_enabled": False}))
            page = driver.start(str(run.wrapper))
            try:
                page.wait_until(f"return !!{AGREE}")
                gate = the_window()
                page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
                page.wait_until(f"return !{AGREE}.disabled")
                click_element(page, gate, AGREE)
                past_the_no_tray_hint(page)
                assert_same_picture(settled_picture(grabber, the_window()), fresh["pill"], "the pill after the gate", tmp_path)

                press_for_toast(page)
                assert_same_picture(settled_picture(grabber, the_window()), fresh["toast"], "the toast", tmp_path)
                page.wait_until(f"return !!{PILL}", timeout=20)
                assert_same_picture(settled_picture(grabber, the_window()), fresh["pill"], "the pill after a toast", tmp_path)

                second_launch(run)
                page.wait_until(f"return !!{SETTINGS_HEADING}")
                panel = the_window()
                assert_same_picture(settled_picture(grabber, panel), fresh["settings"], "the settings", tmp_path,
                                    unlike=fresh["overlay switch"])
                page.run(f"{CLOSE}.scrollIntoView({{block: 'end'}})")
                click_element(page, panel, CLOSE)
                page.wait_until(f"return !!{PILL}")
                assert_same_picture(settled_picture(grabber, the_window()), fresh["pill"], "the pill after the settings",
                                    tmp_path)
            finally:
                page.close()
                run.exit_code()
        finally:
            grabber.close()


@pytest.mark.usefixtures("eula_accepted")
@pytest.mark.parametrize("wm", ["openbox", "icewm", "fluxbox"])
def test_a_toast_lines_up_with_the_pill(driver, launch, wm):
    """The toast's window ends where the pill's does, right and bottom, whatever the window manager."""
    with Screen("1280x720", wm=wm) as screen:
        run = launch(env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until(f"return !!{PILL}")
            (px, py, pw, ph), _ = geometry(the_window())
            press_for_toast(page)
            toast = the_window()
            # Some window managers apply the new size and the move in separate steps: the window is
            # placed once both have landed.
            expected = (px + pw - 340, py + ph - 96, 340, 96)
            wait_until(lambda: geometry(toast)[0] == expected, 10,
                       f"the toast never lined up with the pill {(px, py, pw, ph)} under {wm}: expected {expected}")
        finally:
            page.close()
            run.exit_code()


@pytest.mark.usefixtures("eula_accepted")
@pytest.mark.parametrize("spoken", [False, True], ids=["silent", "pasted"])
@pytest.mark.parametrize("compositor", [False, True], ids=["bare", "composited"])
def test_after_a_dictation_the_pill_shows_only_itself(driver, launch, fresh_pills, tmp_path, compositor, spoken):
    """Pill, recording, processing and back to the pill: through the toast a silent recording ends
    with, or, for a spoken one, through the paste into another program's entry, all in the pill's own
    window. The pill is then the whole picture of a pill drawn fresh, with nothing left of the red or
    violet looks before it."""
    with Screen("1280x720", compositor=compositor) as screen:
        grabber = ScreenGrabber()
        target = None
        try:
            fresh = fresh_views(driver, launch, screen.env, grabber, fresh_pills, (compositor, 1), ["pill"])["pill"]
            appdata = tmp_path / "appdata"
            place_tiny_model(appdata)
            run = launch(env={**screen.env, "LOCALAPPDATA": str(appdata)}, name="dictation")
            run.settings_file.parent.mkdir(parents=True, exist_ok=True)
            run.settings_file.write_text(json.dumps({"auto_update_enabled": False, "alwaysShowOverlay": True}))
            if spoken:
                target = Target(tmp_path)
                hello = tmp_path / "hello.wav"
                write_tone(hello, LOW_HZ, 1)
            page = driver.start(str(run.wrapper))
            try:
                page.wait_until("return document.querySelector('[data-model-loaded=true]') !== null", timeout=60)
                xdotool("key", "grave")
                page.wait_until("return document.querySelector('[data-app-state=recording]') !== null")
                if spoken:
                    play(hello)
                else:
                    time.sleep(1.5)  # past a double tap
                xdotool("key", "grave")
                if spoken:
                    target.wait_for("hello ", timeout=40)
                page.wait_until("return document.querySelector('[data-app-state=idle]') !== null && "
                                f"!!{PILL}", timeout=40)
                assert_same_picture(settled_picture(grabber, the_window()), fresh, "the pill after a dictation", tmp_path)
            finally:
                page.close()
                run.exit_code()
        finally:
            if target:
                target.close()
            grabber.close()
