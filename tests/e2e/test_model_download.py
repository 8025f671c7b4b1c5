"""A new user gets the speech model from the settings panel. scripts/publish-model turned the tiny model
into the six files of a model host (build/model-host, made by scripts/test), a server on 127.0.0.1
serves them, and the program of QUOREL_STANDIN_BUILD, configured with the script's settings, downloads
them when the user clicks "Download", shows the progress, and loads the model by itself even though
the user closed the panel meanwhile; a dictation then pastes."""
import http.server
import json
import os
import re
import subprocess
import threading

import pytest

from desktop import (BUILD, MODEL_SUB_PATH, PROGRAM, STANDIN_BUILD, Launch, Target, build_setting, events,
                     record_events, wait_for_events, wait_for_window)
from user import play, press, start_recording, wait_until_running

UPLOAD = os.path.join(BUILD, "model-host", "upload")
SIX = ["tokens.txt", "decoder.int8.onnx", "joiner.int8.onnx", "encoder.int8.onnx.part1", "encoder.int8.onnx.part2",
       "encoder.int8.onnx.part3"]

BASE_URL = build_setting("QUOREL_MODEL_BASE_URL") or ""
HOST = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/model", BASE_URL)
pytestmark = pytest.mark.skipif(HOST is None or not os.path.isdir(UPLOAD),
                                reason=f"{STANDIN_BUILD} does not download from a model host on 127.0.0.1 ({BASE_URL!r})")

ENGINE = "document.querySelector('[data-testid=engine]')"
SETTINGS = "[...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')"


def click(page, words):
    page.run(f"[...document.querySelectorAll('button')].find(b => b.textContent === {words!r}).click()")


class Files(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def translate_path(self, path):
        # Served under /model, as the build's address says.
        name = path.split("?", 1)[0].rsplit("/", 1)[-1]
        return os.path.join(UPLOAD, name) if path.startswith("/model/") and name in SIX else "/nonexistent"

    def do_GET(self):
        self.server.requests.append(self.path)
        if self.path.endswith("/encoder.int8.onnx.part3"):
            # Held, so the user sees the download under way and closes the panel meanwhile.
            self.server.release.wait(60)
        super().do_GET()


@pytest.fixture
def model_host():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(HOST.group(1))), Files)
    server.requests = []
    server.release = threading.Event()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.release.set()
    server.shutdown()
    server.server_close()


def test_download_from_the_panel_then_dictate(driver, model_host, tones, tmp_path):
    accepting = Launch(tmp_path / "accept", PROGRAM)
    page = driver.start(str(accepting.wrapper), settled=False)
    assert page.invoke("accept_eula") == ["ok", None]
    page.close()
    accepting.exit_code()

    appdata = tmp_path / "appdata"
    run = Launch(tmp_path / "program", PROGRAM, env={"LOCALAPPDATA": str(appdata)})
    page = driver.start(str(run.wrapper))
    target = None
    try:
        page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
        record_events(page)
        assert subprocess.run([str(run.wrapper)], capture_output=True, timeout=30).returncode == 0
        run.exit_file.unlink()  # the second launch's; the first program still runs
        page.wait_until(f"return {SETTINGS} && {ENGINE}?.dataset.form === 'download'")
        click(page, "Download Model (~680MB)")

        # Five files are in; the sixth is held. The panel shows how far it got.
        page.wait_until(f"return {ENGINE}.dataset.form === 'progress' && {ENGINE}.textContent.includes('Downloading model...')")
        progress = [json.loads(event) for event in wait_for_events(page, "download-progress", 5)]
        total = sum(os.path.getsize(os.path.join(UPLOAD, name)) for name in SIX)
        assert {event["type"] for event in progress} == {"progress"}
        assert all(event["total_bytes"] == total for event in progress)
        last = progress[-1]["percentage"]
        assert 0 < last < 100
        page.wait_until(f"return document.querySelector('[data-testid=download-fill]').style.width === '{last}%'")

        # The user closes the panel; nothing on the page is left to hear "complete".
        click(page, "Close")
        page.wait_until(f"return !{SETTINGS}")
        model_host.release.set()
        wait_until_running(page)
        assert [json.loads(event)["type"] for event in events(page, "download-progress")][-2:] == ["installing", "complete"]
        folder = appdata / MODEL_SUB_PATH
        assert sorted(os.listdir(folder)) == ["decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"]
        assert sorted(path.rsplit("/", 1)[1] for path in model_host.requests) == sorted(SIX)

        # A text entry of another program takes the focus, and the user dictates into it.
        wait_for_window(96, 96)
        target = Target(tmp_path)
        start_recording(page)
        play(tones[0])
        play(tones[1])
        press()
        target.wait_for("hello world ")
    finally:
        page.close()
        if target is not None:
            target.close()
    assert run.exit_code() == 0
