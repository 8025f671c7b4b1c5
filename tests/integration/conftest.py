import os
import stat
import subprocess
import time

import pytest

from webdriver import Driver

BUILD = os.path.abspath(os.environ.get("QUOREL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
PROGRAM = os.path.join(BUILD, "quorel")
SHELL_HOST = os.path.join(BUILD, "quorel_shell_host")


@pytest.fixture(scope="session")
def driver():
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        pytest.fail("integration tests run inside scripts/with-session")
    d = Driver()
    yield d
    d.stop()


class Launch:
    """A program started through a wrapper that gives it its own folders and keeps its exit code."""

    def __init__(self, root, binary, env=None):
        self.root = root
        self.home = root / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.exit_file = root / "exit-code"
        self.wrapper = root / "launch.sh"
        settings = {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
        }
        settings.update(env or {})
        lines = ["#!/bin/sh"]
        for key, value in settings.items():
            lines.append(f"unset {key}" if value is None else f"export {key}='{value}'")
        lines.append(f"'{binary}' \"$@\"")
        lines.append(f"echo $? > '{self.exit_file}'")
        self.wrapper.write_text("\n".join(lines) + "\n")
        self.wrapper.chmod(self.wrapper.stat().st_mode | stat.S_IEXEC)

    def exit_code(self, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.exit_file.exists() and self.exit_file.read_text().strip():
                return int(self.exit_file.read_text())
            time.sleep(0.1)
        raise AssertionError("the program did not end")


@pytest.fixture
def launch(tmp_path):
    return lambda binary=PROGRAM, env=None, name="run": Launch(tmp_path / name, binary, env)


def x_windows_named(name):
    """Top-level client windows whose WM_NAME is exactly `name`, as (id, width, height)."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    found = []
    for line in tree.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[1] == f'"{name}":':
            size = next(p for p in parts if "x" in p and "+" in p)
            w, h = size.split("+")[0].split("x")
            found.append((parts[0], int(w), int(h)))
    return found


@pytest.fixture
def eula_accepted(driver, tmp_path_factory):
    """The session's keyring holds an acceptance of the current EULA, so the page starts as the pill."""
    run = Launch(tmp_path_factory.mktemp("accept"), PROGRAM)
    page = driver.start(str(run.wrapper), settled=False)
    assert page.invoke("accept_eula") == ["ok", None]
    page.close()
    run.exit_code()
