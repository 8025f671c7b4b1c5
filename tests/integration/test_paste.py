"""Pasting through the real program: its clipboard owner on the X display, XTest's Ctrl+V into a real
GTK text entry that has the focus, and the user's clipboard content coming back afterwards."""
import os
import struct
import subprocess
import threading
import time
import zlib

import pytest

from conftest import accept_eula
from desktop import PROGRAM, Launch, Owner, Target, clipboard, forget_eula_acceptance, wait_until


def offer_with_xclip(path, target):
    """xclip takes the clipboard, forks and serves it until another program takes it."""
    subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i", str(path)], check=True, timeout=10)
    wait_until(lambda: clipboard(target) == path.read_bytes(), 5, "xclip did not take the clipboard")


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
    assert clipboard() == b"the user's text"
    # The second snapshot holds what the first one put back.
    assert page.invoke("paste_text", {"text": "Again."}) == ["ok", None]
    entry.wait_for("Hello there, ünïcode. Again.")
    assert clipboard() == b"the user's text"


@pytest.mark.parametrize("size", [(7, 3), (1200, 1200)], ids=["small", "large-incr"])
def test_an_image_comes_back_byte_for_byte_and_alone(page, target, tmp_path, size):
    image = tmp_path / "image.png"
    image.write_bytes(png(*size))
    offer_with_xclip(image, "image/png")
    entry = target()
    assert page.invoke("paste_text", {"text": "caption"}) == ["ok", None]
    entry.wait_for("caption")
    assert clipboard("image/png", timeout=20) == image.read_bytes()
    assert b"UTF8_STRING" not in clipboard("TARGETS")


def test_a_file_list_comes_back_resolved_beside_the_transcript(page, target, tmp_path):
    (tmp_path / "real dir").mkdir()
    (tmp_path / "real dir" / "one é.txt").write_text("1")
    (tmp_path / "two.txt").write_text("2")
    (tmp_path / "link").symlink_to(tmp_path / "real dir")
    listed = tmp_path / "list"
    listed.write_bytes((tmp_path / "link" / "one é.txt").as_uri().encode() + b"\r\n"
                       + (tmp_path / "gone.txt").as_uri().encode() + b"\r\n"
                       + (tmp_path / "two.txt").as_uri().encode() + b"\r\n")
    offer_with_xclip(listed, "text/uri-list")
    entry = target()
    assert page.invoke("paste_text", {"text": "files"}) == ["ok", None]
    entry.wait_for("files")
    one = (tmp_path / "real dir" / "one é.txt").as_uri()
    two = (tmp_path / "two.txt").as_uri()
    assert clipboard("text/uri-list").decode() == f"{one}\r\n{two}\r\n"
    assert clipboard("x-special/gnome-copied-files").decode() == f"copy\n{one}\n{two}"
    assert clipboard() == b"files"


def test_html_comes_back_with_its_text_and_a_secret_keeps_its_mark(page, target, tmp_path):
    html = tmp_path / "fragment.html"
    html.write_text("<b>bold</b> words")
    owner = Owner("--text", "bold words", "--data", "text/html", str(html))
    entry = target()
    try:
        assert page.invoke("paste_text", {"text": "one "}) == ["ok", None]
        entry.wait_for("one ")
        assert clipboard("text/html") == b"<b>bold</b> words"
        assert clipboard() == b"bold words"
    finally:
        owner.close()

    (tmp_path / "hint").write_text("secret")
    owner = Owner("--text", "hunter2", "--data", "x-kde-passwordManagerHint", str(tmp_path / "hint"))
    try:
        assert page.invoke("paste_text", {"text": "two"}) == ["ok", None]
        entry.wait_for("one two")
        assert clipboard() == b"hunter2"
        assert clipboard("x-kde-passwordManagerHint") == b"secret"
    finally:
        owner.close()


def test_the_old_text_comes_back_only_after_a_slow_target_has_fetched_the_paste(page, target, tmp_path):
    (tmp_path / "old").write_text("the user's text")
    offer_with_xclip(tmp_path / "old", "UTF8_STRING")
    entry = target("--slow-paste", "900")
    assert page.invoke("paste_text", {"text": "dictated"}) == ["ok", None]
    entry.wait_for("dictated")
    assert clipboard() == b"the user's text"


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
    assert clipboard() == b"old"
    # Read back, it ends at the NUL and so never equals the text: nothing is restored.
    assert page.invoke("paste_text", {"text": "a\u0000b"}) == ["ok", None]
    assert clipboard() == b"a\x00b"
    assert entry.text() in ("a", "ab", "a\x00b")


def test_ctrl_v_waits_until_the_user_lets_go_of_shift(page, target, tmp_path):
    entry = target()
    subprocess.run(["xdotool", "keydown", "shift"], check=True, timeout=10)
    release = threading.Timer(0.6, lambda: subprocess.run(["xdotool", "keyup", "shift"], timeout=10))
    release.start()
    try:
        assert page.invoke("paste_text", {"text": "after shift"}) == ["ok", None]
    finally:
        release.join()
    entry.wait_for("after shift")
