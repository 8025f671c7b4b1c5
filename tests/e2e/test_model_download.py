"""A new user gets the speech model from the settings panel, or puts its files in the model folder by
hand. scripts/publish-model turned the tiny model into the six files of a model host (build/model-host,
made by scripts/test); a server of the test's own on 127.0.0.1 serves them, keeps a log of what was
asked for, and plays a host that stalls or sends too much. The stand-in program (build/standin) is
configured with the script's settings and starts from a fresh HOME each time."""
import http.server
import json
import os
import re
import select
import shutil
import subprocess
import threading
import time

import pytest

from desktop import (BUILD, MODEL_SUB_PATH, PROGRAM, TINY_MODEL, Launch, Target, build_setting, events,
                     place_tiny_model, record_events, wait_for_events, wait_for_window)
from user import play, press, start_recording, wait_for_state, wait_until_running

UPLOAD = os.path.join(BUILD, "model-host", "upload")
SIX = ["tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx.part1", "encoder.int8.onnx.part2",
       "encoder.int8.onnx.part3"]
FOUR = ["decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"]

BASE_URL = build_setting("QUOREL_MODEL_BASE_URL") or ""
HOST = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/model", BASE_URL)
pytestmark = pytest.mark.skipif(HOST is None or not os.path.isdir(UPLOAD),
                                reason=f"{PROGRAM} does not download from a model host on 127.0.0.1 ({BASE_URL!r})")

ENGINE = "document.querySelector('[data-testid=engine]')"
SETTINGS = "[...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')"
DOWNLOAD_BUTTON = "[...document.querySelectorAll('button')].find(b => b.textContent.startsWith('Download Model ('))"
# How much the oversized host sends at most if nothing stops it.
FLOOD = 50_000_000


def click(page, words):
    page.run(f"[...document.querySelectorAll('button')].find(b => b.textContent === {words!r}).click()")


class Files(http.server.BaseHTTPRequestHandler):
    """The six files under /model, as the build's address says, each played as its `behaviour` says:
    served whole (the default), "hold" until released, "stall" after half of it until the client goes,
    or "oversize": an endless body without a length."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.split("?", 1)[0].rsplit("/", 1)[-1]
        if not self.path.startswith("/model/") or name not in SIX:
            self.send_error(404)
            return
        host = self.server
        host.requests.append(name)
        behaviour = host.behaviour.get(name)
        with open(os.path.join(UPLOAD, name), "rb") as source:
            body = source.read()
        if behaviour == "hold":
            host.release.wait(60)
        if behaviour == "oversize":
            self.send_response(200)
            self.end_headers()
            block = b"x" * 65536
            try:
                while host.sent < FLOOD:
                    self.wfile.write(block)
                    host.sent += len(block)
            except OSError:
                pass  # the client hung up, as it should
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if behaviour == "stall":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            host.stalled.set()
            self.wait_for_hang_up(30)
            return
        self.wfile.write(body)

    def wait_for_hang_up(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.01)
            try:
                if readable and not self.connection.recv(1):
                    break
            except OSError:
                break
        self.server.hung_up_at = time.monotonic()
        self.server.hung_up.set()


@pytest.fixture
def model_host():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(HOST.group(1))), Files)
    server.daemon_threads = True
    server.requests = []
    server.behaviour = {}
    server.release = threading.Event()
    server.stalled = threading.Event()
    server.hung_up = threading.Event()
    server.hung_up_at = None
    server.sent = 0
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.release.set()
    server.shutdown()
    server.server_close()


class Program:
    """The program with a model folder of its own, its licence accepted, its pill shown."""

    def __init__(self, driver, root):
        accepting = Launch(root / "accept", PROGRAM)
        page = driver.start(str(accepting.wrapper), settled=False)
        assert page.invoke("accept_eula") == ["ok", None]
        page.close()
        accepting.exit_code()
        self.appdata = root / "appdata"
        self.folder = self.appdata / MODEL_SUB_PATH
        self.run = Launch(root / "program", PROGRAM, env={"LOCALAPPDATA": str(self.appdata)})
        self.driver = driver
        self.page = None

    def start(self):
        self.page = self.driver.start(str(self.run.wrapper))
        self.page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
        return self.page

    def open_settings(self):
        """As a second launch opens them."""
        assert subprocess.run([str(self.run.wrapper)], capture_output=True, timeout=30).returncode == 0
        self.run.exit_file.unlink()  # the second launch's; the first program still runs
        self.page.wait_until(f"return {SETTINGS} && !!{ENGINE}")

    def download(self):
        """Started, its settings opened, and the download button pressed."""
        page = self.start()
        self.open_settings()
        page.wait_until(f"return {ENGINE}.dataset.form === 'download'")
        page.run(f"{DOWNLOAD_BUTTON}.click()")
        return page

    def toast(self, heading, timeout=10):
        """The body of the toast once its heading is `heading` and its body is fitted to the toast's window:
        measured while the window still has the pill's size, a long body is cut to nothing but the mark."""
        self.page.wait_until("return document.querySelector('[data-testid=toast-heading]')?.textContent === "
                             f"{heading!r} && !document.querySelector('[data-testid=toast-body]')"
                             ".textContent.startsWith('…')", timeout)
        return self.page.run("return document.querySelector('[data-testid=toast-body]').textContent")

    def press_for_toast(self, heading):
        """Presses the shortcut until the toast says `heading`, and answers its body: a press before the
        page listens for the shortcut goes unheard."""
        deadline = time.monotonic() + 20
        while True:
            press()
            try:
                return self.toast(heading, timeout=3)
            except AssertionError:
                if time.monotonic() > deadline:
                    raise

    def stop(self):
        self.page.close()
        self.page = None
        assert self.run.exit_code() == 0
        self.run.exit_file.unlink()


@pytest.fixture
def program(driver, tmp_path):
    started = Program(driver, tmp_path)
    yield started
    if started.page is not None:
        started.stop()


def dictate(page, tones, tmp_path):
    """Once a toast shown before has gone, a text entry of another program takes the focus, and the user
    dictates into it."""
    wait_for_state(page, "idle", timeout=20)
    wait_for_window(96, 96)
    tmp_path.mkdir(parents=True, exist_ok=True)
    target = Target(tmp_path)
    try:
        start_recording(page)
        play(tones[0])
        play(tones[1])
        press()
        target.wait_for("hello world ")
    finally:
        target.close()


def test_download_from_the_panel_then_dictate(program, model_host, tones, tmp_path):
    model_host.behaviour["encoder.int8.onnx.part3"] = "hold"
    page = program.start()
    record_events(page)
    program.open_settings()
    page.wait_until(f"return {ENGINE}.dataset.form === 'download'")
    # The button gives the build's size, and the folder the files go to is shown beside it.
    total = sum(os.path.getsize(os.path.join(UPLOAD, name)) for name in SIX)
    assert total < 10_000
    assert page.run(f"return {DOWNLOAD_BUTTON}.textContent") == f"Download Model ({total / 1000:.1f} KB)"
    assert str(program.folder) in page.run("return document.querySelector('[data-testid=model-folder]').textContent")
    page.run(f"{DOWNLOAD_BUTTON}.click()")

    # Five files are in; the sixth is held. The panel shows how far it got, in bytes and percent.
    page.wait_until(f"return {ENGINE}.dataset.form === 'progress' && {ENGINE}.textContent.includes('Downloading model...')")
    progress = [json.loads(event) for event in wait_for_events(page, "download-progress", 5)]
    assert {event["type"] for event in progress} == {"progress"}
    assert all(event["total_bytes"] == total for event in progress)
    last = progress[-1]
    assert 0 < last["percentage"] < 100
    page.wait_until(f"return document.querySelector('[data-testid=download-fill]').style.width === '{last['percentage']}%'")
    shown = f"{last['downloaded_bytes'] / 1000:.1f} KB of {total / 1000:.1f} KB ({last['percentage']}%)"
    page.wait_until(f"return document.querySelector('[data-testid=download-bytes]').textContent === {shown!r}")

    # The user closes the panel; nothing on the page is left to hear "complete".
    click(page, "Close")
    page.wait_until(f"return !{SETTINGS}")
    model_host.release.set()
    wait_until_running(page)
    assert [json.loads(event)["type"] for event in events(page, "download-progress")][-2:] == ["installing", "complete"]
    assert sorted(os.listdir(program.folder)) == FOUR
    assert sorted(model_host.requests) == sorted(SIX)
    dictate(page, tones, tmp_path)


def test_files_placed_while_it_runs_lead_to_a_dictation_without_a_restart(program, tones, tmp_path):
    page = program.start()
    program.folder.mkdir(parents=True)
    for name in ["encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"]:
        shutil.copy(os.path.join(TINY_MODEL, name), program.folder)

    # Three of four: the press names the one missing.
    assert program.press_for_toast("Speech model incomplete") == (
        "The model folder lacks decoder.int8.onnx. Open Settings and press Download Model.")

    # The fourth: the next press finds the model complete and loads it, and the one after dictates.
    shutil.copy(os.path.join(TINY_MODEL, "decoder.int8.onnx"), program.folder)
    press()
    program.toast("Speech model still loading")
    wait_until_running(page)
    dictate(page, tones, tmp_path)


def test_a_partly_installed_model_fetches_only_the_missing_file(program, model_host, tones, tmp_path):
    place_tiny_model(program.appdata)
    (program.folder / "decoder.int8.onnx").unlink()
    encoder = (program.folder / "encoder.int8.onnx").stat()
    page = program.start()
    program.open_settings()
    page.wait_until(f"return {ENGINE}.dataset.form === 'download'")
    assert "The model folder lacks decoder.int8.onnx: the download fetches only what is missing." in page.run(
        "return document.querySelector('[data-testid=model-folder]').textContent")
    page.run(f"{DOWNLOAD_BUTTON}.click()")
    wait_until_running(page)
    assert model_host.requests == ["decoder.int8.onnx"]
    after = (program.folder / "encoder.int8.onnx").stat()
    assert (after.st_ino, after.st_mtime_ns) == (encoder.st_ino, encoder.st_mtime_ns)
    click(page, "Close")
    page.wait_until(f"return !{SETTINGS}")
    dictate(page, tones, tmp_path)


def test_a_cancel_ends_a_download_the_server_stalls_within_a_second(program, model_host):
    model_host.behaviour["tokens.txt"] = "stall"
    page = program.download()
    assert model_host.stalled.wait(10)
    pressed = time.monotonic()
    click(page, "Cancel")
    assert model_host.hung_up.wait(10)
    assert model_host.hung_up_at - pressed < 1.0
    page.wait_until("return document.querySelector('[data-testid=download-note]')?.textContent === "
                    "'Download cancelled. Press the button above to go on: the files already fetched are kept.'")
    assert page.run("return document.querySelectorAll('[data-testid=engine] p.text-red-400').length") == 0
    assert not list(program.folder.iterdir())

    # Pressed again at once, the download runs: the first has really ended.
    model_host.behaviour.clear()
    page.run(f"{DOWNLOAD_BUTTON}.click()")
    wait_until_running(page)
    assert model_host.requests == ["tokens.txt"] + SIX


def test_an_oversized_file_is_refused(program, model_host):
    model_host.behaviour["tokens.txt"] = "oversize"
    page = program.download()
    expected = os.path.getsize(os.path.join(UPLOAD, "tokens.txt"))
    refusal = (f"The model server sent a larger tokens.txt than this build expects (more than {expected} bytes), so it was "
               "refused. Try the download again later, or put the model's files in the model folder by hand.")
    page.wait_until(f"return {ENGINE}.dataset.form === 'download' && "
                    f"[...{ENGINE}.querySelectorAll('p.text-red-400')].some(p => p.textContent === {refusal!r})")
    # Asked once, and stopped long before the host would have: nothing of it stays on disk.
    assert model_host.requests == ["tokens.txt"]
    assert model_host.sent < FLOOD
    assert not list(program.folder.iterdir())


def test_a_file_truncated_while_it_runs_is_repaired_after_a_restart(program, model_host, tones, tmp_path):
    place_tiny_model(program.appdata)
    page = program.start()
    wait_until_running(page)
    decoder = program.folder / "decoder.int8.onnx"
    decoder.write_bytes(decoder.read_bytes()[:100])
    # The loaded model is in memory: dictation goes on.
    dictate(page, tones, tmp_path / "before")
    program.stop()

    # At the next start it fails to load; the press says where the remedy is, and the repair fetches the one file.
    page = program.start()
    deadline = time.monotonic() + 20
    while not page.invoke("engine_status")[1]["loadError"]:
        assert time.monotonic() < deadline, "the damaged model never failed to load"
        time.sleep(0.1)
    assert program.press_for_toast("Speech model failed to load").startswith("Open Settings and press Repair model. ")
    program.open_settings()
    page.wait_until(f"return {ENGINE}.dataset.form === 'status' && "
                    "[...document.querySelectorAll('button')].some(b => b.textContent === 'Repair model')")
    click(page, "Repair model")
    wait_until_running(page)
    assert model_host.requests == ["decoder.int8.onnx"]
    click(page, "Close")
    page.wait_until(f"return !{SETTINGS}")
    dictate(page, tones, tmp_path / "after")


def test_a_model_folder_it_may_not_open_is_said_so_and_loaded_once_it_may(driver, tmp_path):
    # As root the program would read any folder: without the two overriding capabilities it cannot.
    confined = tmp_path / "confined.sh"
    confined.write_text(f"#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search '{PROGRAM}' \"$@\"\n")
    confined.chmod(0o755)
    program = Program(driver, tmp_path)
    program.run = Launch(tmp_path / "program", confined, env={"LOCALAPPDATA": str(program.appdata)})
    place_tiny_model(program.appdata)
    program.folder.chmod(0)
    try:
        page = program.start()
        assert program.press_for_toast("Model folder unreadable") == (
            "Quorel cannot open the model folder (Permission denied). Check its permissions, then press again.")
        program.open_settings()
        page.wait_until("return document.querySelector('[data-testid=folder-unreadable]')?.textContent === "
                        "'Quorel cannot open this folder (Permission denied). Check its permissions, then open Settings again.'")
        click(page, "Close")
        page.wait_until(f"return !{SETTINGS}")

        program.folder.chmod(0o755)
        press()
        program.toast("Speech model still loading")
        wait_until_running(page)
    finally:
        program.folder.chmod(0o755)
        if program.page is not None:
            program.stop()
