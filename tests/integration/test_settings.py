"""The settings panel in the real window: opened by a second launch of the program, it lists the session's virtual microphone as the core reports it and keeps the choice for dictation; it takes the keyboard and closes with Escape."""
import shutil
import subprocess

import pytest

from desktop import (MODEL_SUB_PATH, PROGRAM, SETUP_PROGRAM, TINY_MODEL, Launch, Screen, Target, focused,
                     install_default_handler, panel_size, wait_for_panel, wait_for_window, wait_until, without_updates,
                     xdotool)

TITLE = "[...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')"
SELECT = "document.querySelector('select[aria-label=Microphone]')"
PANEL = "document.querySelector('[data-testid=settings]')"


def test_show_settings_opens_the_panel_with_the_virtual_microphone(program, eula_accepted, tmp_path):
    run, page = program()
    page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
    ok, devices = page.invoke("list_audio_devices")
    assert ok == "ok"
    mic = next(d for d in devices if d["id"] == "pulse:ci_mic")

    second = subprocess.run([str(run.wrapper)], capture_output=True, timeout=30)
    assert second.returncode == 0
    run.exit_file.unlink()  # the second launch's; the first program still runs
    page.wait_until(f"return {TITLE}")
    wait_for_panel()
    page.wait_until("return window.innerWidth === %d && window.innerHeight === %d" % panel_size())
    options = page.run(f"return [...{SELECT}.options].map(o => [o.value, o.textContent])")
    assert options[0] == ["", "Default"]
    assert [mic["id"], mic["label"]] in options
    assert page.run(f"return {SELECT}.selectedOptions[0].textContent") == "Default"
    page.screenshot(tmp_path / "settings.png")

    page.run(f"const s = {SELECT}; s.value = {mic['id']!r}; s.dispatchEvent(new Event('change', {{bubbles: true}}));")
    assert page.run("return localStorage.getItem('selectedMicId')") == mic["id"]


ENGINE = "document.querySelector('[data-testid=engine]')"
BUTTONS = f"return [...{ENGINE}.querySelectorAll('button')].map(b => b.textContent)"


def open_settings(run, page):
    assert subprocess.run([str(run.wrapper)], capture_output=True, timeout=30).returncode == 0
    run.exit_file.unlink()  # the second launch's; the first program still runs
    page.wait_until(f"return {TITLE} && !!{ENGINE}")


def test_a_build_without_a_model_address_shows_where_the_files_go(program, eula_accepted, tmp_path):
    """This build (made by scripts/setup, as README's) has no model download address: no Download that can
    only fail, but the folder for the four files and a "Show folder" that opens it, and a "Repair model"
    that loads files replaced by hand."""
    record = tmp_path / "opened.txt"
    appdata = tmp_path / "appdata"

    def prepare(run):
        without_updates(run)
        install_default_handler(run.home, f"printf '%s\\n' \"$1\" >> '{record}'", ["inode/directory"])

    run, page = program(env={"LOCALAPPDATA": str(appdata)}, prepare=prepare, binary=SETUP_PROGRAM)
    folder = appdata / MODEL_SUB_PATH
    ok, status = page.invoke("model_status")
    assert (ok, status["configured"], status["folder"]) == ("ok", False, str(folder))
    open_settings(run, page)
    assert page.run(f"return {ENGINE}.dataset.form") == "manual"
    text = page.run(f"return {ENGINE}.textContent")
    assert "This build has no model download address." in text and str(folder) in text
    assert page.run(BUTTONS) == ["Show folder"]
    page.run(f"[...{ENGINE}.querySelectorAll('button')][0].click()")
    wait_until(lambda: record.exists() and record.read_text())
    assert record.read_text().splitlines() == [str(folder)]
    assert folder.is_dir()
    assert page.invoke("download_model") == ["ok", {"success": False, "error": "This build has no model download address"}]

    # Files placed by hand that do not load: the failure, the folder again, and a repair that loads the
    # files once they are replaced, without a restart.
    for name in ("tokens.txt", "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"):
        (folder / name).write_text("not a model")
    page.run("[...document.querySelectorAll('button')].find(b => b.textContent === 'Close').click()")
    page.wait_until(f"return !{TITLE}")
    assert page.invoke("load_model")[0] == "err"
    open_settings(run, page)
    page.wait_until(f"return {ENGINE}.dataset.form === 'status'")
    text = page.run(f"return {ENGINE}.textContent")
    assert "The speech model failed to load: model files rejected: " in text and str(folder) in text
    assert page.run(BUTTONS) == ["Repair model", "Show folder"]
    for name in ("tokens.txt", "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"):
        shutil.copy(f"{TINY_MODEL}/{name}", folder / name)
    page.run(f"[...{ENGINE}.querySelectorAll('button')][0].click()")
    page.wait_until(f"return {ENGINE}.textContent.includes('Running')")
    assert page.run(BUTTONS) == ["Show folder"]


# xfwm4 is left out: it gives the other application's new window no focus to take from it.
@pytest.mark.parametrize("wm", ["openbox", "marco", "fluxbox"])
def test_settings_and_vocabulary_take_the_keyboard_and_escape_closes_them(driver, eula_accepted, tmp_path, wm):
    """Opened while another application has the focus, the panel takes it: Tab, typed through XTest,
    reaches its first control, Escape closes it; the vocabulary editor takes the focus from the panel,
    and Escape goes back as its back button does."""
    with Screen("1280x800", wm=wm) as screen:
        other = Target(tmp_path)
        run = Launch(tmp_path / "program", PROGRAM, env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
            open_settings(run, page)
            wait_for_panel()
            page.wait_until(focused(PANEL))
            xdotool("key", "Tab")
            page.wait_until(focused("[...document.querySelectorAll('button')].find(b => b.textContent === 'Close')"))
            xdotool("key", "Escape")
            page.wait_until(f"return !{TITLE}")
            wait_for_window(96, 96)

            open_settings(run, page)
            page.wait_until(focused(PANEL))
            page.run("[...document.querySelectorAll('button')].find(b => b.textContent.startsWith('Vocabulary')).click()")
            page.wait_until(focused("document.querySelector('[data-testid=vocabulary]')"))
            xdotool("key", "Escape")
            page.wait_until(focused(PANEL))
            xdotool("key", "Escape")
            page.wait_until(f"return !{TITLE}")
            wait_for_window(96, 96)
        finally:
            page.close()
            other.close()
            assert run.exit_code() == 0
