"""The tray icon and its menu as a tray host sees them over D-Bus, and a second launch of the
program, with and without a session bus."""
import os
import re
import subprocess
import time

import pytest

from desktop import clipboard, geometry, install_default_handler, wait_for_events, wait_until, x_windows_named
from sni import start_watcher

pytestmark = pytest.mark.usefixtures("eula_accepted")

ICON_HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "src", "tray_icon.h")
NO_BUS = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}


@pytest.fixture(scope="module")
def watcher():
    with start_watcher() as running:
        yield running


def main_window_viewable():
    windows = x_windows_named("Quorel")
    return len(windows) == 1 and geometry(windows[0][0])[1]


def hide_window(page):
    assert page.invoke("hide_window") == ["ok", None]
    wait_until(lambda: not main_window_viewable())


def set_clipboard(text):
    subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(), check=True, timeout=10)
    wait_until(lambda: clipboard() == text.encode())


def icon_rgba():
    with open(ICON_HEADER) as header:
        return bytes(int(b, 16) for b in re.findall(r"0x([0-9a-f]{2})", header.read().split("= {", 1)[1]))


def test_icon_and_menu_as_the_host_reads_them(program, watcher):
    program()
    item = watcher.find_item("quorel")
    assert item.property("ItemIsMenu") is False
    assert item.property("ToolTip")[2] == "Quorel - Voice Dictation"
    assert item.property("Status") == "Active"
    assert item.menu() == [(1, "Settings"), (2, "Copy Last Transcript"), (3, "Open Log Folder"), (4, None), (5, "Quit")]
    assert item.menu_property("Version") >= 3

    [(width, height, argb)] = item.property("IconPixmap")
    rgba = icon_rgba()
    assert (width, height, len(rgba)) == (32, 32, 4096)
    # ARGB32 in network byte order: every pixel's alpha moves in front of its colour.
    assert bytes(argb) == b"".join(rgba[i + 3:i + 4] + rgba[i:i + 3] for i in range(0, len(rgba), 4))
    assert rgba[3] == 0 and rgba[(16 * 32 + 16) * 4 + 3] == 255  # transparent corner, opaque middle


def test_settings_and_a_left_click_show_the_window_and_emit_show_settings(program, watcher):
    _, page = program()
    item = watcher.find_item("quorel")
    for count, click in enumerate([lambda: item.click("Settings"), item.activate], start=1):
        hide_window(page)
        click()
        assert wait_for_events(page, "show-settings", count) == ["null"] * count
        wait_until(main_window_viewable)


def test_copy_last_transcript_copies_only_after_a_paste(program, watcher):
    run, page = program()
    item = watcher.find_item("quorel")
    set_clipboard("the user's own text")
    item.click("Copy Last Transcript")
    time.sleep(0.5)
    assert clipboard() == b"the user's own text"

    # Nothing in this session takes the paste; the transcript is kept all the same.
    answer = page.invoke("paste_text", {"text": "dictated words "})
    assert answer[0] == "err" and answer[1].startswith("paste not taken: "), answer
    set_clipboard("something else")
    item.click("Copy Last Transcript")
    wait_until(lambda: clipboard() == b"dictated words ")
    assert "copy last transcript failed" not in run.log_text()


def test_open_log_folder_hands_the_folder_to_the_file_manager(program, watcher, tmp_path):
    record = tmp_path / "opened.txt"
    # A stand-in file manager, the default for folders, writes each address it gets to `record`.
    run, page = program(prepare=lambda run: install_default_handler(
        run.home, f"printf '%s\\n' \"$1\" >> '{record}'", ["inode/directory"]))
    watcher.find_item("quorel").click("Open Log Folder")
    wait_until(lambda: record.exists() and record.read_text())
    # GIO hands a local folder's address to a handler as its path.
    assert record.read_text().splitlines() == [f"{run.home}/.local/share/com.quorel.app/logs"]
    assert page.invoke("get_version") == ["ok", "2.4.0"]  # the page is served while the launcher runs


def test_quit_ends_with_zero(program, watcher):
    run, _ = program()
    watcher.find_item("quorel").click("Quit")
    assert run.exit_code() == 0


@pytest.mark.parametrize("env", [None, NO_BUS], ids=["session bus", "no session bus"])
def test_a_second_launch_hands_over_and_exits_zero(program, env):
    run, page = program(env=env)
    hide_window(page)
    second = subprocess.run([str(run.wrapper)], capture_output=True, text=True, timeout=30)
    assert run.exit_code() == 0, second.stderr  # the wrapper keeps the second process's code
    run.exit_file.unlink()
    assert wait_for_events(page, "show-settings", 1) == ["null"]
    wait_until(main_window_viewable)
    assert page.invoke("get_version") == ["ok", "2.4.0"]  # the first instance still runs
