"""A small WebDriver client for WebKitWebDriver, enough to start the program, run script in its
page and take screenshots."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from desktop import Shot, check_stand_in_build, geometry, wait_for_window


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(RuntimeError):
    pass


class Session:
    def __init__(self, base, session_id):
        self.base = base
        self.id = session_id

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"{self.base}/session/{self.id}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"null").get("value")
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.read().decode(errors="replace")) from None

    def run(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args, timeout=20):
        """Runs `script` with a last argument `done`, which it calls with the result."""
        self._call("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 10)

    def invoke(self, command, args=None):
        """Calls a command through the page's own transport; answers ("ok", value) or ("err", value)."""
        return self.run_async(
            "const [cmd, args, done] = arguments;"
            "window.__QUOREL__.invoke(cmd, args).then(v => done(['ok', v]), e => done(['err', e]));",
            command, args)

    def url(self):
        return self._call("GET", "/url")

    def screenshot(self, path):
        """Saves the page's window as the X server shows it: WebDriver cannot take a screenshot of a web
        view that draws without the GPU."""
        # The page's size is read again on each try: a window whose picture is being renewed is a few
        # pixels shorter for a frame, and a size read then names no window a moment later.
        deadline = time.monotonic() + 10
        while True:
            size = self.run("return [window.innerWidth, window.innerHeight].map(n => Math.round(n * devicePixelRatio))")
            try:
                wid = wait_for_window(*size, timeout=0.5)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        Shot(geometry(wid)[0], margin=0).save(path)

    def wait_until(self, script, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.run(script)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for: {script}")

    def close(self):
        try:
            self._call("DELETE", "", timeout=10)
        except (WebDriverError, OSError):
            pass


class Driver:
    """One WebKitWebDriver process; each session starts the program anew."""

    def __init__(self):
        self.port = free_port()
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(f"{self.base}/status", timeout=2):
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("WebKitWebDriver did not start")

    def start(self, binary, args=(), timeout=30, settled=True):
        capabilities = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(binary), "args": ["--automation", *args]}}}}
        request = urllib.request.Request(f"{self.base}/session", data=json.dumps(capabilities).encode(),
                                         method="POST", headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                value = json.loads(response.read())["value"]
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.read().decode(errors="replace")) from None
        session = Session(self.base, value["sessionId"])
        session.wait_until("return document.readyState === 'complete' && !!window.__QUOREL__")
        if settled:
            # The page places its window once it knows the EULA status; a test's own window commands
            # must come after that.
            session.wait_until("return performance.getEntriesByName('quorel:first-window-mode').length > 0")
        return session

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()


@pytest.fixture(scope="session")
def driver():
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        pytest.fail("the tests that start the program run inside scripts/with-session")
    check_stand_in_build()
    d = Driver()
    yield d
    d.stop()
