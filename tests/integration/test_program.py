"""The real program under a desktop session: its window, its page, second launch, and how it ends."""
import os
import subprocess
import pytest

pytestmark = pytest.mark.usefixtures("eula_accepted")

from conftest import PROGRAM, x_windows_named
from desktop import REMOTE_ADDRESSES, StandIn, wait_until


def xprop(window_id, *atoms):
    return subprocess.run(["xprop", "-id", window_id, *atoms], capture_output=True, text=True, timeout=10).stdout


def test_window_page_and_frame_commands(program, tmp_path):
    _, page = program()
    windows = [w for w in x_windows_named("Quorel") if w[1] == 96 and w[2] == 96]  # starts as the pill
    assert len(windows) == 1, x_windows_named("Quorel")
    wid = windows[0][0]
    state = xprop(wid, "_NET_WM_STATE")
    for hint in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
        assert hint in state
    assert "0x2, 0x0" in xprop(wid, "_MOTIF_WM_HINTS")  # decorations off
    assert page.invoke("get_version") == ["ok", "2.4.0"]
    assert page.invoke("get_platform") == ["ok", "linux"]
    assert page.invoke("Get_Version") == ["err", "command Get_Version not found"]
    page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
    page.screenshot(tmp_path / "page.png")
    assert (tmp_path / "page.png").stat().st_size > 0


def test_second_launch_hands_over_and_exits_zero(program):
    run, page = program()
    second = subprocess.run([str(run.wrapper)], capture_output=True, timeout=30)
    assert second.returncode == 0
    assert int(run.exit_file.read_text()) == 0  # the wrapper saw the second process end with 0
    run.exit_file.unlink()
    assert page.invoke("get_version") == ["ok", "2.4.0"]  # the first still serves its page


def test_a_second_launch_leaves_the_running_instances_log_alone(program):
    run, page = program()
    run.wait_for_log("[hotkey] registered")
    # More rotated files than the log keeps: a process that opened the log would thin them.
    rotated = [run.log_file.parent / f"Quorel_2000-01-0{day}_00-00-00.log" for day in range(1, 6)]
    for path in rotated:
        path.write_text("an older run\n")
    active = run.log_file.stat()
    second = subprocess.run([str(run.wrapper)], capture_output=True, timeout=30)
    assert second.returncode == 0
    run.exit_file.unlink()
    assert [path.exists() for path in rotated] == [True] * 5
    assert run.log_file.stat().st_ino == active.st_ino
    assert page.invoke("get_version") == ["ok", "2.4.0"]


def test_the_update_check_and_the_remote_configuration_ask_their_stand_ins(program):
    server = StandIn(REMOTE_ADDRESSES["VERSION_URL"], lambda method, path, body: (404, "text/plain", b"not here"))
    try:
        run, _ = program()
        wait_until(lambda: {path for _, path, _, _ in server.requests} == {"/version.json", "/remote-config.json"},
                   timeout=20, message=f"the stand-in saw {server.requests}")
        run.wait_for_log("[remote-config] fetch failed: ")
    finally:
        server.close()


def test_quit_app_ends_with_zero(driver, launch):
    run = launch()
    page = driver.start(str(run.wrapper))
    try:
        page.invoke("quit_app")
    except Exception:
        pass  # the answer may not arrive before the process ends
    assert run.exit_code() == 0
    page.close()


def test_closing_the_window_ends_with_zero(driver, launch):
    run = launch()
    page = driver.start(str(run.wrapper))
    # The pill takes no focus; the settings panel does.
    assert page.invoke("set_window_mode", {"mode": "settings"}) == ["ok", None]
    wid = [w for w in x_windows_named("Quorel")][0][0]
    subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "alt+F4"], check=True, timeout=10)
    assert run.exit_code() == 0
    page.close()


def test_local_storage_survives_a_restart(driver, launch):
    run = launch()
    page = driver.start(str(run.wrapper))
    page.run("localStorage.setItem('selectedMicId', 'pulse:ci_mic')")
    page.close()
    assert run.exit_code() == 0
    run.exit_file.unlink()
    page = driver.start(str(run.wrapper))
    assert page.run("return localStorage.getItem('selectedMicId')") == "pulse:ci_mic"
    page.close()
    run.exit_code()


def test_start_up_failure_ends_with_101(tmp_path):
    # No usable settings folder: a relative XDG_CONFIG_HOME is ignored and there is no HOME.
    environment = dict(os.environ, XDG_CONFIG_HOME="relative/folder", XDG_DATA_HOME=str(tmp_path / "data"))
    environment.pop("HOME")
    result = subprocess.run([PROGRAM], env=environment, capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert result.returncode == 101, result.stderr
    assert "config path: " in result.stderr


def test_without_a_display_start_up_ends_with_101_naming_it(tmp_path):
    for display, named in ((None, "(DISPLAY is not set)"), (":99", '":99"')):
        environment = dict(os.environ, HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / "config"),
                           XDG_DATA_HOME=str(tmp_path / "data"))
        environment.pop("DISPLAY")
        if display:
            environment["DISPLAY"] = display
        result = subprocess.run([PROGRAM], env=environment, capture_output=True, text=True, timeout=60, cwd=tmp_path)
        assert result.returncode == 101, result.stderr
        assert f"cannot open the X11 display {named}" in result.stderr
