"""The paste keystroke against real applications and keyboard layouts: applications that match their
shortcuts by keysym as well as by keycode, and terminals known by name or only by their desktop entry."""
import pytest

from conftest import accept_eula
from desktop import (PROGRAM, Launch, Target, clipboard, forget_eula_acceptance, offer_with_xclip, wait_until,
                     xkb_group)

# A terminal that this program's table does not know, under a window class of its own; a desktop
# entry names it as a terminal in one of the cases.
UNKNOWN_TERMINAL = "Dictaterm"


@pytest.fixture(scope="module")
def program(driver, tmp_path_factory):
    forget_eula_acceptance()
    run = Launch(tmp_path_factory.mktemp("layouts"), PROGRAM)
    applications = run.home / ".local/share/applications"
    applications.mkdir(parents=True)
    (applications / "dictaterm.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Dictaterm\nExec=kitty --class Dictaterm --name Dictaterm\n"
        f"StartupWMClass={UNKNOWN_TERMINAL}\nCategories=System;TerminalEmulator;\n")
    page = accept_eula(driver.start(str(run.wrapper)))
    yield run, page
    page.close()
    run.exit_code()


@pytest.fixture
def page(program):
    return program[1]


@pytest.fixture
def old_clipboard(tmp_path):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")


# kitty and GNOME Console match shortcuts by keysym; a GTK entry and qterminal (Qt) also find them
# by keycode in another group.
TERMINALS = {"kitty": ["kitty"], "gnome-console": ["kgx", "-e"], "qterminal": ["qterminal", "-e"]}


# The second group of each is active: the V key types a Cyrillic, Greek or Ukrainian letter there.
# ru+us has its Latin group second; ru alone has none, and a spare key is bound to v.
@pytest.mark.parametrize("setxkbmap,group", [
    ("us,ru", 1), ("de,ru", 1), ("us,gr", 1), ("us,ua", 1), ("fr,ru", 1), ("ru,us", 0), ("ru", 0),
], ids=["us+ru", "de+ru", "us+gr", "us+ua", "fr+ru", "ru+us", "ru"])
@pytest.mark.parametrize("application", [*TERMINALS, "gtk-entry"])
def test_every_application_gets_a_latin_v_in_every_layout_and_the_group_stays(
        page, old_clipboard, layout, terminal, tmp_path, setxkbmap, group, application):
    layout(setxkbmap, group=group)
    if application in TERMINALS:
        shell = terminal(*TERMINALS[application])
        assert page.invoke("paste_text", {"text": "echo dictated "}) == ["ok", None]
        wait_until(lambda: shell.text() == b"echo dictated ", 5, f"{application} holds {shell.text()!r}")
    else:
        entry = Target(tmp_path)
        try:
            assert page.invoke("paste_text", {"text": "echo dictated "}) == ["ok", None]
            entry.wait_for("echo dictated ")
        finally:
            entry.close()
    assert xkb_group() == group
    # The user's content comes back a moment after the text was fetched.
    wait_until(lambda: clipboard() == b"the user's text", 5, f"the clipboard holds {clipboard()!r}")


# Terminals take Ctrl+Shift+V: those the program knows by their window class, and one it does not
# know, by the desktop entry that names it. Without such an entry, that one gets Ctrl+V like any
# other window, types ^V and does not take the paste.
@pytest.mark.parametrize("command,window_class,taken", [
    (["kgx", "-e"], "kgx", True),
    (["kitty"], "kitty", True),
    (["stterm", "-e"], "st-256color", True),
    (["sakura", "-x"], "sakura", True),
    (["lxterminal", "-e"], "lxterminal", True),
    (["kitty", "--class", UNKNOWN_TERMINAL, "--name", UNKNOWN_TERMINAL], UNKNOWN_TERMINAL, True),
    (["kitty", "--class", "Scratchterm", "--name", "Scratchterm"], "Scratchterm", False),
], ids=["gnome-console", "kitty", "stterm", "sakura", "lxterminal", "unknown-with-entry",
        "unknown-without-entry"])
def test_terminals_get_ctrl_shift_v(page, old_clipboard, terminal, command, window_class, taken):
    shell = terminal(*command, window_class=window_class)
    answer = page.invoke("paste_text", {"text": "echo dictated "})
    if taken:
        assert answer == ["ok", None]
        wait_until(lambda: shell.text() == b"echo dictated ", 5, f"the terminal holds {shell.text()!r}")
        wait_until(lambda: clipboard() == b"the user's text", 5, f"the clipboard holds {clipboard()!r}")
    else:
        assert answer[0] == "err" and answer[1].startswith("paste not taken")
        assert shell.text() == b"\x16"
