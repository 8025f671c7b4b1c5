"""One user's first day with the program, in order: the licence gate on the first start, dictations
into another program's text entry (pasted, cancelled, silent), the tray's copy of the last
transcript, a restart and a second launch. Each test continues where the one before it left the
program; a failure leaves the later ones failing too."""
import json
import random
import subprocess
import time

import pytest

from desktop import (AGREE, PROGRAM, TEXT_AREA, Launch, Owner, Target, clipboard, forget_eula_acceptance,
                     place_tiny_model, record_events, wait_for_events, wait_for_panel, wait_for_window, wait_until,
                     xdotool)
from sni import start_watcher
from user import (SHORTCUT, dark, play, press, reddish, screenshot, start_recording, state, violet,
                  wait_for_state, wait_until_running)

KNOWN_TEXT = "the user's own clipboard"
VOCABULARY = [{"heard": ["world"], "write": "there"}]


class Desktop:
    """The program under test, its page, and the text entry the user types into."""

    def __init__(self, driver, root):
        appdata = root / "appdata"
        place_tiny_model(appdata)
        self.driver = driver
        self.run = Launch(root / "program", PROGRAM, env={"LOCALAPPDATA": str(appdata)})
        self.target = Target(root)
        self.target_window = xdotool("getwindowfocus").strip()
        self.page = None

    def start(self):
        if self.run.exit_file.exists():
            self.run.exit_file.unlink()
        self.page = self.driver.start(str(self.run.wrapper))
        return self.page

    def stop(self):
        self.page.close()
        assert self.run.exit_code() == 0

    def target_has_focus(self):
        return xdotool("getwindowfocus").strip() == self.target_window


@pytest.fixture(scope="module")
def tray():
    """A tray host's side of the session bus, there before the program starts."""
    with start_watcher() as watcher:
        yield watcher


@pytest.fixture(scope="module")
def desktop(driver, tray, tmp_path_factory):
    forget_eula_acceptance()
    d = Desktop(driver, tmp_path_factory.mktemp("e2e"))
    yield d
    if d.page is not None:
        d.page.close()
    d.target.close()


def pill_looks(colour):
    """The circle, 20 px left of the pill's centre, has this colour; the window's corner is see-through."""
    return lambda shot: colour(shot.pixel(28, 48)) and shot.pixel(4, 4) == shot.pixel(-8, 4)


def nothing_pasted_after(desktop, before):
    time.sleep(1)  # a paste would have landed by now
    assert desktop.target.text() == before
    assert state(desktop.page) in ("idle", "error")


def test_first_start_shows_the_gate_until_it_is_read_and_accepted(desktop, artifacts):
    page = desktop.start()
    page.wait_until(f"return !!{AGREE}")
    gate = wait_for_panel()
    # The user turns to the gate to read it, away from the entry.
    xdotool("windowactivate", "--sync", gate)
    assert not desktop.target_has_focus()
    assert page.run(f"return {AGREE}.disabled") is True
    assert page.run("return document.querySelector('[data-testid=status-pill]')") is None

    page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
    page.wait_until(f"return !{AGREE}.disabled")
    page.run(f"{AGREE}.click()")

    # A tray shows the icon here: no hint comes between the gate and the pill.
    pill = wait_for_window(96, 96)
    wait_for_state(page, "idle")
    assert page.invoke("get_eula_status")[1]["accepted"] is True
    # The gate goes away and the pill takes no focus: the entry has it again.
    wait_until(desktop.target_has_focus, 5, "the target never got the focus back")
    wait_until_running(page)
    screenshot(artifacts, "pill-idle", pill, pill_looks(dark))


def test_a_dictation_is_pasted_into_the_focused_entry_and_the_clipboard_comes_back(desktop, tones, artifacts):
    page = desktop.page
    low, high = tones
    owner = Owner("--text", KNOWN_TEXT)
    try:
        pill = wait_for_window(96, 96)
        start_recording(page)
        screenshot(artifacts, "pill-recording", pill, pill_looks(reddish))
        play(low)
        play(high)
        press()
        # Processing and pasting look the same, for as long as transcribing and taking the paste last.
        wait_for_state(page, "processing")
        screenshot(artifacts, "pill-pasting", pill, pill_looks(violet),
                   still=lambda: state(page) in ("processing", "pasting"))
        desktop.target.wait_for("hello world ")
        wait_for_state(page, "idle")
        # The answer does not wait for the restore, which comes a moment later.
        wait_until(lambda: clipboard() == KNOWN_TEXT.encode(), 5, f"the clipboard holds {clipboard()!r}")
        assert desktop.target_has_focus()
    finally:
        owner.close()


def test_escape_during_a_recording_cancels_it(desktop, tones):
    page = desktop.page
    before = desktop.target.text()
    start_recording(page)
    play(tones[0])
    press("Escape")
    wait_for_state(page, "idle")
    nothing_pasted_after(desktop, before)
    # The shortcut starts the next recording as usual.
    start_recording(page)
    press("Escape")
    wait_for_state(page, "idle")


def test_silence_shows_the_no_speech_toast_and_pastes_nothing(desktop, artifacts):
    page = desktop.page
    before = desktop.target.text()
    start_recording(page)
    time.sleep(1)
    press()
    wait_for_state(page, "error")
    toast = wait_for_window(340, 96)
    page.wait_until("return !!document.querySelector('[data-testid=toast-heading]')")  # once its window is placed
    assert page.run("return document.querySelector('[data-testid=toast-heading]').textContent") == "No speech detected"
    # The card fills the toast's window; right of its text there is only the card's dark face.
    screenshot(artifacts, "toast-no-speech", toast, lambda shot: dark(shot.pixel(330, 48)))
    nothing_pasted_after(desktop, before)


def test_the_tray_copies_the_last_transcript_again(desktop, tray):
    owner = Owner("--text", "copied later by the user")
    try:
        tray.find_item("quorel").click("Copy Last Transcript")
        deadline = time.monotonic() + 5
        while clipboard() != b"hello world ":
            assert time.monotonic() < deadline, f"the clipboard holds {clipboard()!r}"
            time.sleep(0.05)
    finally:
        owner.close()


def test_after_a_restart_the_gate_stays_away_and_settings_and_log_carry_over(desktop, tones):
    page = desktop.page
    assert page.invoke("set_vocabulary", {"entries": VOCABULARY}) == ["ok", None]
    saved = json.loads(desktop.run.settings_file.read_text())
    assert saved["dictationKey"] == "`"
    log_before = desktop.run.log_text()
    desktop.stop()

    page = desktop.start()
    wait_for_window(96, 96)
    wait_for_state(page, "idle")
    assert page.run(f"return !!{AGREE}") is False
    assert json.loads(desktop.run.settings_file.read_text()) == saved
    assert page.invoke("get_current_hotkey") == ["ok", "`"]
    assert page.invoke("get_vocabulary") == ["ok", VOCABULARY]
    log_after = desktop.run.log_text()
    assert log_after.startswith(log_before) and len(log_after) > len(log_before)

    # The saved vocabulary is in use: "world" is written as "there".
    wait_until_running(page)
    before = desktop.target.text()
    start_recording(page)
    play(tones[0])
    play(tones[1])
    press()
    desktop.target.wait_for(before + "hello there ")


def test_a_held_shortcut_ends_the_recording_when_it_is_let_go(desktop, tones):
    page = desktop.page
    wait_for_state(page, "idle")  # the paste before has landed; the page may still be finishing it
    before = desktop.target.text()
    # Held while speaking, as with push-to-talk: letting go pastes what was said, then says to tap.
    xdotool("keydown", "grave")
    try:
        wait_for_state(page, "recording")
        play(tones[0])
    finally:
        xdotool("keyup", "grave")
    desktop.target.wait_for(before + "hello ")
    wait_for_state(page, "error")
    page.wait_until("return !!document.querySelector('[data-testid=toast-heading]')")  # once its window is placed
    assert page.run("return document.querySelector('[data-testid=toast-heading]').textContent") == "Tap, don't hold"


def test_a_press_as_soon_as_the_text_appears_starts_the_next_recording(desktop, tones):
    page = desktop.page
    before = desktop.target.text()
    press()  # dismisses the hold hint's toast and records
    wait_for_state(page, "recording")
    play(tones[0])
    press()
    desktop.target.wait_for(before + "hello ")
    time.sleep(0.05)
    press()
    wait_for_state(page, "recording")
    play(tones[0])
    press()
    desktop.target.wait_for(before + "hello hello ")
    wait_for_state(page, "idle")


def test_taps_at_a_typists_pace_start_and_stop_every_recording(desktop, tones):
    """Each tap held 80 to 300 ms, each recording stopped while a word is still being said, and the next
    one asked for 80 to 300 ms after the stop, while the last one is still transcribed or pasted: every
    stop finds its recording running, every recording is pasted, and none is left running."""
    page = desktop.page
    pace = random.Random(33)
    before = desktop.target.text()

    def tap():
        xdotool("keydown", SHORTCUT)
        time.sleep(pace.uniform(0.08, 0.3))
        xdotool("keyup", SHORTCUT)

    cycles = 6
    at_stops = []
    for _ in range(cycles):
        speaking = subprocess.Popen(["paplay", "--device=ci_speaker", str(tones[0])])
        tap()
        speaking.wait(30)
        time.sleep(pace.uniform(0.08, 0.3))
        at_stops.append(state(page))
        tap()
        time.sleep(pace.uniform(0.08, 0.3))
    assert at_stops == ["recording"] * cycles
    desktop.target.wait_for(before + "hello " * cycles, timeout=15)
    wait_for_state(page, "idle")


def test_a_second_launch_opens_the_settings_of_the_running_program(desktop, artifacts):
    page = desktop.page
    record_events(page)
    second = subprocess.run([str(desktop.run.wrapper)], capture_output=True, timeout=30)
    assert second.returncode == 0
    desktop.run.exit_file.unlink()  # the second launch's; the first program still runs
    assert wait_for_events(page, "show-settings", 1) == ["null"]
    panel = wait_for_panel()
    page.wait_until("return [...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')")
    # The pill sits in the same corner, so a stale frame is told apart by the middle of the panel.
    screenshot(artifacts, "settings", panel, lambda shot: dark(shot.pixel(8, 60)) and dark(shot.pixel(300, 300)))
