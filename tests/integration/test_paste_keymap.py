"""The user's keyboard map after the program has ended in any way: a key that a paste bound to v for
a while is unbound again. Each test runs a program of its own, so none may run beside them."""
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import accept_eula
from desktop import PROGRAM, Launch, Target, wait_until, x_windows_named
from webdriver import WebDriverError


def keymap():
    return subprocess.run(["xmodmap", "-pke"], check=True, capture_output=True, text=True, timeout=10).stdout


def bound_to_v(table):
    """The keys that type v and V and nothing else (the core map repeats a key's one group)."""
    return re.findall(r"^keycode +(\d+) = v V( v V)?\s*$", table, re.MULTILINE)


def quit_program(page):
    try:
        page.invoke("quit_app")
    except WebDriverError:
        pass  # the answer may not arrive before the process ends


def program_pid():
    """The process of the program's one window, as the window says."""
    wid = x_windows_named("Quorel")[0][0]
    out = subprocess.run(["xprop", "-id", wid, "_NET_WM_PID"], capture_output=True, text=True, timeout=10).stdout
    return int(out.split("=")[1])


# With Russian alone no key types v, so a paste binds a spare one for a while. Whichever way the
# program ends within that while, the keyboard map is the user's again: at once when it ends by
# Quit, SIGTERM or SIGINT (with the code a shell reports for the signal), at the next start after
# kill -9.
@pytest.mark.parametrize("end,code", [("quit", 0), ("SIGTERM", 143), ("SIGINT", 130), ("SIGKILL", 137)])
def test_the_keyboard_map_is_the_users_again_after_the_program_ends(driver, layout, tmp_path, end, code):
    layout("ru")
    before = keymap()
    assert not bound_to_v(before)
    run = Launch(tmp_path / "run", PROGRAM)
    page = accept_eula(driver.start(str(run.wrapper)))
    entry = Target(tmp_path)
    try:
        assert page.invoke("paste_text", {"text": "слово"}) == ["ok", None]
        entry.wait_for("слово")
        assert len(bound_to_v(keymap())) == 1
        if end == "quit":
            quit_program(page)
        else:
            os.kill(program_pid(), getattr(signal, end))
        assert run.exit_code() == code
    finally:
        page.close()
        entry.close()
    if end == "SIGKILL":
        assert len(bound_to_v(keymap())) == 1  # nobody was left to undo it
        again = Launch(tmp_path / "again", PROGRAM)
        restarted = driver.start(str(again.wrapper))
        try:
            wait_until(lambda: keymap() == before, 10, "the next start left the key bound")
        finally:
            quit_program(restarted)
            restarted.close()
            assert again.exit_code() == 0
    assert keymap() == before
    assert not list((Path(os.environ["XDG_RUNTIME_DIR"]) / "com.quorel.app").glob("spare-key-*"))
