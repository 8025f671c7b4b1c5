"""How the program is started and reached from outside: its command-line switches, its entry in the
application menu with the actions that stand in for the tray menu, and what a start tells the user."""
import os
import subprocess

import gi
import pytest

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

from conftest import PROGRAM, x_windows_named  # noqa: E402
from desktop import SETUP_PROGRAM, events, geometry, wait_for_events, wait_for_panel, wait_until  # noqa: E402

pytestmark = pytest.mark.usefixtures("eula_accepted")

TOAST_HEADING = "return document.querySelector('[data-testid=toast-heading]')?.textContent ?? null"
TOAST_BODY = "return document.querySelector('[data-testid=toast-body]')?.textContent ?? null"


def run_program(tmp_path, *args):
    environment = dict(os.environ, HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / "config"),
                       XDG_DATA_HOME=str(tmp_path / "data"))
    return subprocess.run([PROGRAM, *args], env=environment, capture_output=True, text=True, timeout=60, cwd=tmp_path)


def test_help_version_and_refused_switches_end_without_starting(tmp_path):
    cases = [
        (["--help"], 0, "Usage: quorel [OPTION]", None),
        (["--help"], 0, "  --quit        end the running Quorel\n", None),
        (["--version"], 0, "Quorel 2.4.0\n", None),
        (["--frobnicate"], 2, None, 'unknown option "--frobnicate"'),
        (["open", "this"], 2, None, 'unexpected argument "open"'),
        (["--quit", "--settings"], 2, None, "--quit and --settings cannot be given together"),
        # Nothing runs in this session's folders yet: there is nothing to quit, and nothing starts.
        (["--quit"], 0, "Quorel is not running; there is nothing to quit.", None),
    ]
    for args, code, out, err in cases:
        result = run_program(tmp_path, *args)
        assert result.returncode == code, (args, result.stdout, result.stderr)
        if out:
            assert out in result.stdout, (args, result.stdout)
        if err:
            assert err in result.stderr and "quorel --help" in result.stderr, (args, result.stderr)
    assert not (tmp_path / "config").exists() and not (tmp_path / "data").exists()
    assert not [w for w in x_windows_named("Quorel")]


def test_the_menu_entry_opens_the_settings_and_its_quit_action_ends_the_program(program):
    run, page = program()
    # This session has no tray: neither a StatusNotifierWatcher nor an XEmbed tray.
    assert page.invoke("tray_icon_shown") == ["ok", False]
    entry = run.home / ".local/share/applications/com.quorel.app.desktop"
    wait_until(entry.exists, message="the menu entry was not written")
    checked = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True, timeout=30)
    assert checked.returncode == 0 and not checked.stdout.strip(), checked.stdout + checked.stderr
    text = entry.read_text()
    assert f'Exec="{os.path.realpath(PROGRAM)}"\n' in text, text
    assert "Icon=com.quorel.app\n" in text and "Actions=settings;quit;\n" in text, text
    assert list((run.home / ".local/share/icons/hicolor").glob("*/apps/com.quorel.app.png")), "no icon beside it"

    # As the desktop's menu starts it: the entry, then each action, in the session's environment.
    info = Gio.DesktopAppInfo.new_from_filename(str(entry))
    assert info.list_actions() == ["settings", "quit"]
    assert info.launch([], None)
    wait_for_events(page, "show-settings", 1)
    info.launch_action("settings", None)
    wait_for_events(page, "show-settings", 2)
    # A launch with a switch it does not know is refused before it reaches the running program.
    refused = subprocess.run([PROGRAM, "--frobnicate"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2, refused.stderr
    assert len(events(page, "show-settings")) == 2
    info.launch_action("quit", None)
    assert run.exit_code() == 0


def test_without_a_watcher_the_status_icon_stands_in_and_its_left_click_shows_the_settings(program):
    # An XEmbed tray and no StatusNotifierWatcher, as on older panels.
    tray = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                             "--height", "32"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        _, page = program()
        wait_until(lambda: page.invoke("tray_icon_shown") == ["ok", True], timeout=20,
                   message="the status icon never embedded in the tray")
        panel = next(line.split()[0] for line in subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True,
                                                                 text=True, timeout=10).stdout.splitlines()
                     if '"panel": ("panel" "trayer")' in line)
        (x, y, width, height), _ = geometry(panel)
        assert width >= 16, "the tray holds no icon"
        subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1"], check=True,
                       timeout=10)
        assert wait_for_events(page, "show-settings", 1) == ["null"]
    finally:
        tray.terminate()
        tray.wait(timeout=10)


def test_a_start_asked_for_the_settings_opens_them(driver, launch):
    run = launch()
    page = driver.start(str(run.wrapper), args=("--settings",))
    try:
        wait_for_panel()
        page.wait_until("return !!document.querySelector('[data-testid=settings]')")
    finally:
        page.close()
        run.exit_code()


def test_a_start_after_an_unreadable_settings_file_names_the_kept_copy(program):
    def spoil(run):
        run.settings_file.parent.mkdir(parents=True, exist_ok=True)
        run.settings_file.write_text('{"alwaysShowOverlay": tru')

    run, page = program(prepare=spoil)
    page.wait_until(f"{TOAST_HEADING} === 'Settings file unreadable'")
    kept = run.settings_file.with_name("config.json.invalid")
    assert kept.read_text() == '{"alwaysShowOverlay": tru'
    assert page.run(TOAST_BODY) == ("Quorel started with default settings. Your old file is kept as "
                                    "~/.config/com.quorel.app/config.json.invalid")
    # Told once: the page loaded again does not say it again.
    page.run("location.reload()")
    page.wait_until("return document.readyState === 'complete' && !!window.__QUOREL__")
    page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
    assert page.invoke("take_startup_notice") == ["ok", None]


def test_a_build_without_update_addresses_asks_nobody_and_says_so(program):
    """The build scripts/setup makes, as README's, has no update or remote-configuration address."""
    run, page = program(binary=SETUP_PROGRAM)
    assert page.invoke("update_check_configured") == ["ok", False]
    assert page.invoke("check_for_updates", {"manual": True}) == ["err", "updates are not configured for this build"]
    assert subprocess.run([str(run.wrapper)], capture_output=True, timeout=30).returncode == 0
    run.exit_file.unlink()  # the second launch's
    page.wait_until("return document.querySelector('[data-testid=updates-not-configured]')?.textContent === "
                    "'Updates are not configured for this build.'")
    assert page.run("return document.querySelector('[role=switch][aria-label=\"Automatic Updates\"]')") is None
