"""Pasting through the real program: its clipboard owner on the X display, XTest's Ctrl+V into a real
GTK text entry that has the focus, and the user's clipboard content coming back afterwards."""
import os
import signal
import struct
import subprocess
import threading
import time
import zlib

import pytest

from conftest import accept_eula
from desktop import (PASTE_HELPER, PROGRAM, Launch, Owner, Target, clipboard, forget_eula_acceptance,
                     offer_with_xclip, read_line, wait_until, xkb_group)


def comes_back(expected, target="UTF8_STRING", timeout=10):
    """The answer does not wait for the restore: it comes a moment later."""
    wait_until(lambda: clipboard(target, timeout=60) == expected, timeout,
               f"the clipboard's {target} holds {clipboard(target, timeout=60)[:80]!r}")


def png(width, height, pixels=None):
    """An 8-bit RGBA PNG; random pixels do not compress, so a large one is large on the wire too."""
    raw = pixels if pixels is not None else os.urandom(width * height * 4)
    rows = b"".join(b"\0" + raw[y * width * 4:(y + 1) * width * 4] for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


@pytest.fixture(scope="module")
def program(driver, tmp_path_factory):
    forget_eula_acceptance()
    run = Launch(tmp_path_factory.mktemp("paste"), PROGRAM)
    page = driver.start(str(run.wrapper))
    yield run, page
    page.close()
    run.exit_code()


@pytest.fixture
def page(program):
    return accept_eula(program[1])


@pytest.fixture
def target(tmp_path):
    opened = []

    def open_target(*args):
        opened.append(Target(tmp_path, *args))
        return opened[-1]

    yield open_target
    for t in opened:
        t.close()


# First in this file: the terms are not accepted yet.
def test_without_accepted_terms_nothing_is_pasted(program, target, tmp_path):
    run, page = program
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target()
    assert page.invoke("paste_text", {"text": "words"}) == ["err", "EULA not accepted"]
    assert "[quorel_lib::clipboard][ERROR] [paste] EULA not accepted" in run.log_text()
    assert clipboard() == b"the user's text"
    time.sleep(0.4)
    assert entry.text() == ""


def test_text_is_pasted_and_the_old_text_comes_back_also_twice_in_a_row(page, target, tmp_path):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target()
    assert page.invoke("paste_text", {"text": "Hello there, ünïcode. "}) == ["ok", None]
    entry.wait_for("Hello there, ünïcode. ")
    comes_back(b"the user's text")
    # The second snapshot holds what the first one put back.
    assert page.invoke("paste_text", {"text": "Again."}) == ["ok", None]
    entry.wait_for("Hello there, ünïcode. Again.")
    comes_back(b"the user's text")


@pytest.mark.parametrize("size", [(7, 3), (1200, 1200)], ids=["small", "large-incr"])
def test_an_image_comes_back_byte_for_byte_and_alone(page, target, tmp_path, size):
    image = tmp_path / "image.png"
    image.write_bytes(png(*size))
    offer_with_xclip(image, "image/png")
    entry = target()
    assert page.invoke("paste_text", {"text": "caption"}) == ["ok", None]
    entry.wait_for("caption")
    comes_back(image.read_bytes(), "image/png")
    assert b"UTF8_STRING" not in clipboard("TARGETS")


def offered(exclude=("TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS")):
    """Every form the clipboard's owner offers, with its bytes."""
    targets = clipboard("TARGETS").decode().split()
    return {t: clipboard(t, timeout=20) for t in targets if t not in exclude}


def bmp(width, height):
    header = struct.pack("<2sIHHI", b"BM", 54 + width * height * 4, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, width * height * 4, 2835, 2835, 0, 0)
    return header + info + os.urandom(width * height * 4)


# Owners that serve several forms, as a file manager, an image viewer and a browser do. Each comes
# back whole: the same forms with the same bytes, none of them holding the transcript.
@pytest.mark.parametrize("owner_forms", [
    pytest.param(lambda d: {"--text": f"{d}/one é.txt\n{d}/two.txt",
                            "text/uri-list": f"file://{d}/one%20%C3%A9.txt\r\nfile://{d}/two.txt\r\n".encode(),
                            "x-special/gnome-copied-files": f"copy\nfile://{d}/one%20%C3%A9.txt\nfile://{d}/two.txt".encode()},
                 id="files-with-text-forms"),
    pytest.param(lambda d: {"image/png": png(40, 30), "image/jpeg": b"\xff\xd8\xff\xe0" + os.urandom(3000) + b"\xff\xd9",
                            "image/bmp": bmp(40, 30)}, id="png-jpeg-bmp"),
    pytest.param(lambda d: {"--text": "bold words", "text/html": b"<meta charset=utf-8><b>bold</b> words"},
                 id="html-and-text"),
    pytest.param(lambda d: {"--text": "hunter2", "x-kde-passwordManagerHint": b"secret"}, id="password-manager-mark"),
    # An empty form, and pcmanfm's copy, which lists KDE's cut mark but answers it with nothing.
    pytest.param(lambda d: {"--text": f"{d}/one.txt", "text/uri-list": f"file://{d}/one.txt\r\n".encode(),
                            "x-special/gnome-copied-files": f"cut\nfile://{d}/one.txt".encode(),
                            "application/x-kde-cutselection": b""}, id="files-cut-with-an-empty-form"),
    pytest.param(lambda d: {"--text": f"{d}/one.txt", "text/uri-list": f"file://{d}/one.txt\r\n".encode(),
                            "x-special/gnome-copied-files": f"copy\nfile://{d}/one.txt".encode(),
                            "--refuse": "application/x-kde-cutselection"}, id="files-copied-with-a-refused-form"),
])
def test_a_clipboard_with_several_forms_comes_back_byte_for_byte_and_primary_is_untouched(page, target, tmp_path,
                                                                                           owner_forms):
    forms = owner_forms(tmp_path)
    args = ["--text", forms.pop("--text")] if "--text" in forms else []
    args += ["--refuse", forms.pop("--refuse")] if "--refuse" in forms else []
    for name, data in forms.items():
        (tmp_path / f"form{len(args)}").write_bytes(data)
        args += ["--data", name, str(tmp_path / f"form{len(args)}")]
    (tmp_path / "primary").write_text("selected with the mouse")
    subprocess.run(["xclip", "-selection", "primary", "-i", str(tmp_path / "primary")], check=True, timeout=10)
    owner = Owner(*args)
    entry = target()
    try:
        before = offered()
        assert len(before) >= len(forms)
        assert page.invoke("paste_text", {"text": "dictated words"}) == ["ok", None]
        entry.wait_for("dictated words")
        wait_until(lambda: set(offered()) == set(before), 5, "the forms did not come back")
        after = offered()
        assert after == before
        assert not any(b"dictated" in data for data in after.values())
    finally:
        owner.close()
    primary = subprocess.run(["xclip", "-selection", "primary", "-o"], capture_output=True, timeout=10).stdout
    assert primary == b"selected with the mouse"


def test_the_old_text_comes_back_only_after_a_slow_target_has_fetched_the_paste(page, target, tmp_path):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target("--slow-paste", "900")
    assert page.invoke("paste_text", {"text": "dictated"}) == ["ok", None]
    entry.wait_for("dictated")
    comes_back(b"the user's text")


def test_content_another_program_puts_there_during_the_paste_stays(page, target, tmp_path):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target("--take-clipboard", "the target's own")
    assert page.invoke("paste_text", {"text": "dictated"}) == ["ok", None]
    entry.wait_for("dictated")
    time.sleep(0.3)
    assert clipboard() == b"the target's own"


@pytest.mark.parametrize("hang", ["--hang", "--hang-data"])
def test_a_hung_owner_costs_a_bounded_wait(page, target, tmp_path, hang):
    owner = Owner("--text", "never delivered", hang)
    entry = target()
    try:
        started = time.monotonic()
        assert page.invoke("paste_text", {"text": "still pasted"}) == ["ok", None]
        assert time.monotonic() - started < 8
        entry.wait_for("still pasted")
        assert clipboard() == b"still pasted"  # nothing was captured, so nothing comes back
    finally:
        owner.close()


def test_empty_text_and_text_with_nul(page, target, tmp_path):
    (tmp_path / "old").write_text("old")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target()
    assert page.invoke("paste_text", {"text": ""}) == ["ok", None]
    comes_back(b"old")
    # Read back, it ends at the NUL and so never equals the text: nothing is restored.
    assert page.invoke("paste_text", {"text": "a\u0000b"}) == ["ok", None]
    assert clipboard() == b"a\x00b"
    assert entry.text() in ("a", "ab", "a\x00b")


# Shift would make Ctrl+V another keystroke; the backquote is the program's own dictation shortcut,
# whose grab would take the keystroke while the key is down.
@pytest.mark.parametrize("held_key", ["shift", "grave"])
def test_ctrl_v_waits_until_the_user_lets_go_of_the_key_held(page, target, held_key):
    entry = target()
    subprocess.run(["xdotool", "keydown", held_key], check=True, timeout=10)
    release = threading.Timer(0.6, lambda: subprocess.run(["xdotool", "keyup", held_key], timeout=10))
    release.start()
    try:
        assert page.invoke("paste_text", {"text": f"after {held_key}"}) == ["ok", None]
    finally:
        release.join()
    entry.wait_for(f"after {held_key}")


# Ctrl+V goes in as the key that types the Latin v: the V position where a group has it there, the
# key that carries v elsewhere (Dvorak), a spare key bound to v when no group is Latin.
@pytest.mark.parametrize("setxkbmap,group", [
    (["us"], 0), (["de"], 0), (["fr"], 0), (["us", "-variant", "dvorak"], 0), (["ru"], 0), (["us,ru"], 1), (["gr"], 0),
    (["il"], 0),
], ids=["us", "de", "fr", "dvorak", "ru", "us+ru-with-ru-active", "gr", "il"])
def test_every_layout_pastes_and_restores_the_clipboard(page, target, tmp_path, layout, setxkbmap, group):
    layout(*setxkbmap, group=group)
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target()
    assert page.invoke("paste_text", {"text": "Привет, world. "}) == ["ok", None]
    entry.wait_for("Привет, world. ")
    comes_back(b"the user's text")
    assert xkb_group() == group  # the user's active group is left as it was


# Alacritty asks for the clipboard over X connections of its own, not its window's.
@pytest.mark.parametrize("command", [["qterminal", "-e"], ["xfce4-terminal", "--disable-server", "-x"], ["urxvt", "-e"],
                                     ["alacritty", "-e"]],
                         ids=["qterminal", "xfce4-terminal", "urxvt", "alacritty"])
def test_a_terminal_gets_its_own_paste_keystroke_and_the_text(page, terminal, tmp_path, command):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    shell = terminal(*command)
    assert page.invoke("paste_text", {"text": "echo dictated "}) == ["ok", None]
    wait_until(lambda: shell.text() == b"echo dictated ", 5, f"the terminal holds {shell.text()!r}")
    comes_back(b"the user's text")


@pytest.fixture
def clipboard_managers():
    """xfce4-clipman and a stand-in that reports each text it fetches from a new owner."""
    clipman = subprocess.Popen(["xfce4-clipman"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fetcher = subprocess.Popen([PASTE_HELPER, "fetch-every-owner"], stdout=subprocess.PIPE, text=True)
    assert read_line(fetcher) == "watching"
    yield fetcher
    assert clipman.poll() is None, "xfce4-clipman did not keep running"
    for process in (fetcher, clipman):
        process.terminate()
        process.wait(10)


# xterm types ^V: nothing in it asks for the text, and the clipboard managers' fetches of the new
# owner do not count as the paste. The transcript stays on the clipboard for the user.
def test_a_window_that_does_not_take_the_paste_fails_it_and_keeps_the_text_on_the_clipboard(
        program, page, terminal, tmp_path, clipboard_managers):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    wait_until(lambda: read_line(clipboard_managers) == "fetched the user's text", 5, "no fetch of the old text")
    shell = terminal("xterm", "-e")
    started = time.monotonic()
    answer = page.invoke("paste_text", {"text": "lost words "})
    assert answer == ["err", "paste not taken: the focused window did not ask for the text, so it was left on the "
                             "clipboard to paste by hand"]
    assert time.monotonic() - started < 10
    assert read_line(clipboard_managers) == "fetched lost words"  # fetched (the line read is stripped), not counted
    assert shell.text() == b"\x16"  # ^V
    assert clipboard() == b"lost words "
    assert "[quorel_lib::clipboard][ERROR] [paste] paste not taken" in program[0].log_text()


# The text is taken by the window's process, not necessarily over its window's X connection, and
# maybe seconds after the keystroke: such a paste succeeds once, and the user's text comes back after it.
@pytest.mark.parametrize("how", [["--second-connection"], ["--slow-paste", "3000"],
                                 ["--second-connection", "--slow-paste", "3000"]],
                         ids=["second-connection", "after-3s", "second-connection-after-3s"])
def test_a_paste_taken_over_another_connection_or_late_succeeds_and_restores(page, target, tmp_path, how):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target(*how)
    assert page.invoke("paste_text", {"text": "dictated "}) == ["ok", None]
    entry.wait_for("dictated ")
    comes_back(b"the user's text")
    assert entry.text() == "dictated "


# The answer does not wait for the restore, so the next paste may come while it still waits: the
# user's content comes back whole after both, and neither transcript is left on the clipboard.
def test_a_paste_right_after_an_answered_one_brings_the_users_content_back(page, target, tmp_path):
    (tmp_path / "uris").write_bytes(f"file://{tmp_path}/one.txt\r\n".encode())
    (tmp_path / "mark").write_bytes(b"")
    owner = Owner("--text", "one.txt", "--data", "text/uri-list", str(tmp_path / "uris"),
                  "--data", "application/x-kde-cutselection", str(tmp_path / "mark"))
    entry = target()
    try:
        before = offered()
        assert page.invoke("paste_text", {"text": "one "}) == ["ok", None]
        assert page.invoke("paste_text", {"text": "two "}) == ["ok", None]
        entry.wait_for("one two ")
        wait_until(lambda: set(offered()) == set(before), 5, "the forms did not come back")
        assert offered() == before
    finally:
        owner.close()


# One form that never comes (no answer, or an incremental transfer that stops) is left out and
# logged; the other forms come back.
def test_forms_that_never_come_are_left_out_and_the_rest_comes_back(program, page, target):
    owner = subprocess.Popen([PASTE_HELPER, "own-by-hand", "kept text"], stdout=subprocess.PIPE, text=True)
    try:
        assert read_line(owner) == "owned"
        entry = target()
        assert page.invoke("paste_text", {"text": "dictated"}) == ["ok", None]
        entry.wait_for("dictated")
        comes_back(b"kept text")
        assert set(offered()) == {"UTF8_STRING"}
        log = program[0].log_text()
        assert "[paste] the clipboard's x-never is left out: its owner did not answer in time" in log
        assert "[paste] the clipboard's x-stops is left out: its owner stopped sending it" in log
    finally:
        owner.kill()
        owner.wait(10)


# Large texts are read for as long as they keep coming, in increments, and come back byte for byte.
@pytest.mark.parametrize("megabytes", [50, 200])
def test_a_large_clipboard_text_comes_back_whole(page, target, tmp_path, megabytes):
    text = tmp_path / "large.txt"
    line = b"".join(bytes([65 + i % 26]) for i in range(99)) + b"\n"
    text.write_bytes(line * (megabytes * 10_000))
    subprocess.run(["xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i", str(text)], check=True, timeout=30)
    entry = target()
    assert page.invoke("paste_text", {"text": "short"}) == ["ok", None]
    entry.wait_for("short", timeout=60)
    wait_until(lambda: b"TEXT" not in clipboard("TARGETS"), 60, "the large text did not come back")
    assert clipboard(timeout=120) == text.read_bytes()


WRITER_PROFILE = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
"""


@pytest.fixture
def writer(tmp_path):
    """LibreOffice Writer on its own X11 backend with a fresh profile, its new document focused. It asks
    for the clipboard over an X connection of its own, and its first paste asks late."""
    profile = tmp_path / "writer"
    (profile / "user").mkdir(parents=True)
    (profile / "user" / "registrymodifications.xcu").write_text(WRITER_PROFILE)
    process = subprocess.Popen(["soffice", f"-env:UserInstallation=file://{profile}", "--norestore", "--nologo",
                                "--writer"], env=dict(os.environ, SAL_USE_VCLPLUGIN="gen"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def focused():
        try:  # xdotool waits while the focus is on no window at all
            return "LibreOffice Writer" in subprocess.run(["xdotool", "getwindowfocus", "getwindowname"],
                                                          capture_output=True, text=True, timeout=5).stdout
        except subprocess.TimeoutExpired:
            return False

    try:
        wait_until(focused, 120, "LibreOffice Writer did not take the focus")
        yield
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(10)


def test_libreoffice_on_its_own_x11_backend_takes_the_paste_once_and_the_clipboard_comes_back(page, writer, tmp_path):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    assert page.invoke("paste_text", {"text": "dictated words"}) == ["ok", None]
    comes_back(b"the user's text")
    # What the document holds now, copied out of it.
    subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+c"], check=True, timeout=10)
    wait_until(lambda: clipboard().strip() == b"dictated words", 20, f"the document holds {clipboard()!r}")
