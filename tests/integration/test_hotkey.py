"""The dictation shortcut in the real program: keys typed with XTest (xdotool), other applications'
grabs played by quorel_grab_holder, events read where the page receives them."""
import json
import os
import subprocess
import time

import pytest

from conftest import BUILD, x_windows_named
from desktop import events, geometry, wait_for_events, wait_until, xdotool

GRAB_HOLDER = os.path.join(BUILD, "quorel_grab_holder")


@pytest.fixture
def holder():
    """Starts another X client holding the given key combinations until the test ends."""
    started = []

    def hold(*combinations):
        process = subprocess.Popen([GRAB_HOLDER, *combinations], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        started.append(process)
        line = process.stdout.readline()
        assert line == "ready\n", process.stderr.read()
        return process

    yield hold
    for process in started:
        process.stdin.close()
        process.wait(10)


def save_settings(run, text):
    run.settings_file.parent.mkdir(parents=True, exist_ok=True)
    run.settings_file.write_text(text)


def test_without_a_saved_shortcut_the_backquote_is_registered_saved_and_pressed(program):
    run, page = program()
    assert json.loads(run.settings_file.read_text())["dictationKey"] == "`"
    assert page.invoke("get_current_hotkey") == ["ok", "`"]
    assert page.invoke("get_hotkey_warning") == ["ok", None]
    assert page.invoke("get_hotkey_fallback") == ["ok", None]

    xdotool("key", "grave")
    assert wait_for_events(page, "hotkey-pressed", 1) == ['"`"']

    # Held past the server's auto-repeat delay, made short here, but not long: still one press.
    subprocess.run(["xset", "r", "rate", "150", "30"], check=True, timeout=10)
    try:
        xdotool("keydown", "grave")
        time.sleep(0.5)
        xdotool("keyup", "grave")
    finally:
        subprocess.run(["xset", "r", "rate"], check=True, timeout=10)
    assert wait_for_events(page, "hotkey-pressed", 2) == ['"`"', '"`"']
    assert events(page, "hotkey-long-press") == []


def test_a_press_shows_the_hidden_window_and_leaves_the_focus_where_it_is(program, tmp_path):
    run, page = program()
    wid = [w for w in x_windows_named("Quorel")][0][0]
    assert page.invoke("hide_window") == ["ok", None]
    other = subprocess.Popen(["xmessage", "-name", "focused-app", "typing here"])
    try:
        focused = xdotool("search", "--sync", "--onlyvisible", "--classname", "focused-app").split()[0]
        deadline = time.monotonic() + 10
        while xdotool("getwindowfocus").strip() != focused and time.monotonic() < deadline:
            xdotool("windowactivate", focused)
            time.sleep(0.2)
        assert not geometry(wid)[1]

        xdotool("key", "grave")
        wait_for_events(page, "hotkey-pressed", 1)
        wait_until(lambda: geometry(wid)[1])
        time.sleep(0.5)
        assert xdotool("getwindowfocus").strip() == focused
    finally:
        other.terminate()
        other.wait(10)


def test_a_saved_shortcut_held_elsewhere_falls_back_and_keeps_the_setting(program, holder):
    holder("F8")
    saved = '{"dictationKey":"F8","pillPosition":{"x":10,"y":20}}'
    run, page = program(lambda run: save_settings(run, saved))
    assert page.invoke("get_current_hotkey") == ["ok", "`"]
    assert page.invoke("get_hotkey_fallback") == ["ok", {"original": "F8", "fallback": "`"}]
    assert run.settings_file.read_text() == saved
    log = run.log_text()
    assert "[quorel_lib::hotkey][WARN] [hotkey] saved hotkey F8 failed to register, falling back\n" in log
    assert "[quorel_lib::hotkey][INFO] [hotkey] registered: `\n" in log
    assert page.invoke("clear_hotkey_fallback") == ["ok", None]
    assert page.invoke("get_hotkey_fallback") == ["ok", None]

    # Refused: a warned shortcut, and one another application holds; the backquote stays.
    assert page.invoke("update_hotkey", {"hotkey": "A"}) == ["ok", {
        "success": False, "hotkey": None,
        "error": '"A" can\'t be used. That combination types text or moves the cursor in every app. '
                 'Add Ctrl or Alt, or use a function key.'}]
    assert page.invoke("update_hotkey", {"hotkey": "F8"}) == ["ok", {
        "success": False, "hotkey": None,
        "error": 'Could not register "F8": another application already uses this shortcut'}]
    assert page.invoke("get_current_hotkey") == ["ok", "`"]
    assert run.settings_file.read_text() == saved
    xdotool("key", "grave")
    assert wait_for_events(page, "hotkey-pressed", 1) == ['"`"']

    # Accepted: the new one works, the old one is let go, the setting follows.
    assert page.invoke("update_hotkey", {"hotkey": "Ctrl+Alt+P"}) == ["ok", {
        "success": True, "hotkey": "Ctrl+Alt+P", "error": None}]
    assert json.loads(run.settings_file.read_text())["dictationKey"] == "Ctrl+Alt+P"
    xdotool("key", "grave", "key", "ctrl+alt+p")
    assert wait_for_events(page, "hotkey-pressed", 2) == ['"`"', '"Ctrl+Alt+P"']


def test_a_saved_text_with_spaces_is_registered_as_stored(program):
    run, page = program(lambda run: save_settings(run, '{"dictationKey":" F8 "}'))
    assert page.invoke("get_current_hotkey") == ["ok", " F8 "]
    xdotool("key", "F8")
    assert wait_for_events(page, "hotkey-pressed", 1) == ['" F8 "']
    assert json.loads(run.settings_file.read_text())["dictationKey"] == " F8 "


def test_when_every_shortcut_of_the_chain_is_held_start_up_ends_with_101(launch, holder):
    holder("grave", "F8", "F9", "ctrl+shift+space")
    run = launch()
    save_settings(run, '{"dictationKey":"F7"}')
    holder("F7")
    finished = subprocess.run([str(run.wrapper)], capture_output=True, text=True, timeout=60)
    assert run.exit_code() == 101
    assert "no shortcut in fallback chain could register" in finished.stderr
    assert not x_windows_named("Quorel") or all(not geometry(w[0])[1] for w in x_windows_named("Quorel"))
