"""A first start on other desktops than the test session's, kept as screenshots: a laptop screen under a
31-pixel top panel, where the licence gate and the settings must fit what the panel leaves, and a bare
window manager without a compositor, where the pill must not stand in a black square."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))

from desktop import (AGREE, BACKDROP, PROGRAM, TEXT_AREA, Launch, Screen, forget_eula_acceptance,  # noqa: E402
                     geometry, wait_for_panel, wait_for_window, wait_past_the_no_tray_hint, work_area, xdotool)
from test_screens import Backdrop, click_element  # noqa: E402
from user import Shot, dark, screenshot  # noqa: E402


def green(rgb):
    r, g, b = rgb
    return g - max(r, b) > 60


def test_gate_and_settings_on_a_laptop_under_a_panel(driver, artifacts, tmp_path):
    forget_eula_acceptance()
    with Screen("1366x768", panel=31) as screen:
        run = Launch(tmp_path / "program", PROGRAM, env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until(f"return !!{AGREE}")
            gate = wait_for_panel()
            page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
            page.wait_until(f"return !{AGREE}.disabled")
            (x, y, w, h), _ = geometry(gate)
            # Left of the button's white words.
            agree = page.run(f"const r = {AGREE}.getBoundingClientRect(); return [r.x + 5, r.y + r.height / 2];")
            # The green button on screen, above the work area's bottom.
            screenshot(artifacts, "gate-1366x768-panel", gate, lambda shot: green(shot.pixel(round(agree[0]), round(agree[1]))))
            assert y >= work_area()[1] and y + h <= sum(work_area()[1::2])
            click_element(page, gate, AGREE)
            wait_past_the_no_tray_hint(page)

            assert subprocess.run([str(run.wrapper)], capture_output=True, timeout=30).returncode == 0
            run.exit_file.unlink()  # the second launch's
            page.wait_until("return [...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')")
            panel = wait_for_panel()
            # The card reaches the window's bottom edge: no transparent strip, and nothing cut off.
            screenshot(artifacts, "settings-1366x768-panel", panel,
                       lambda shot: dark(shot.pixel(170, 200)) and dark(shot.pixel(170, h - 6)))
        finally:
            page.close()
            run.exit_code()


def test_the_pill_on_a_desktop_without_a_compositor(driver, artifacts, tmp_path):
    with Screen("1280x720", compositor=False) as screen:
        run = Launch(tmp_path / "program", PROGRAM, env=screen.env)
        page = driver.start(str(run.wrapper), settled=False)
        assert page.invoke("accept_eula") == ["ok", None]
        page.close()
        assert run.exit_code() == 0
        run.exit_file.unlink()
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
            pill = wait_for_window(96, 96)
            (x, y, w, h), _ = geometry(pill)
            backdrop = Backdrop((x - 40, y - 40, w + 80, h + 80))
            try:
                screenshot(artifacts, "pill-no-compositor", pill,
                           lambda shot: shot.pixel(3, 3) == BACKDROP and shot.pixel(92, 92) == BACKDROP
                           and dark(shot.pixel(28, 48)) and min(shot.pixel(28, 48)) > 10)  # painted, not black
            finally:
                backdrop.close()
        finally:
            page.close()
            run.exit_code()
