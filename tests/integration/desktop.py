"""What the integration and end-to-end tests share: the program launched with folders of its own,
its log and model folder, its X window, and the stand-ins of other desktop programs (a focused text
entry, another program's clipboard content)."""
import json
import os
import re
import select
import shutil
import stat
import subprocess
import time

BUILD = os.path.abspath(os.environ.get("QUOREL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
PROGRAM = os.path.join(BUILD, "quorel")
PASTE_HELPER = os.path.join(BUILD, "quorel_paste_helper")
TINY_MODEL = os.path.join(BUILD, "tiny-model", "tdt")
MODEL_SUB_PATH = os.path.join("parakeet-models", "parakeet-tdt-0.6b-v3")

# The licence gate's parts, as the page renders them.
AGREE = "[...document.querySelectorAll('button')].find(b => b.textContent === 'I Agree')"
TEXT_AREA = "document.querySelector('[data-testid=eula-text]')"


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

    @property
    def settings_file(self):
        return self.home / ".config" / "com.quorel.app" / "config.json"

    @property
    def log_file(self):
        return self.home / ".local/share/com.quorel.app/logs/Quorel.log"

    def log_text(self):
        return self.log_file.read_text() if self.log_file.exists() else ""

    def wait_for_log(self, text, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log_text():
                return
            time.sleep(0.05)
        raise AssertionError(f"not logged: {text}\n{self.log_text()}")


def place_tiny_model(appdata):
    """Puts the generated tiny transducer where a program with LOCALAPPDATA=`appdata` looks for its model."""
    model_dir = appdata / MODEL_SUB_PATH
    shutil.copytree(TINY_MODEL, model_dir)
    return model_dir


def install_default_handler(home, command, kinds):
    """Makes a script that runs the shell `command`, with the address as $1, the default application
    of the desktop under `home` for these URL schemes and MIME types."""
    script = home / "browser.sh"
    script.write_text(f"#!/bin/sh\n{command}\n")
    script.chmod(0o755)
    applications = home / ".local/share/applications"
    applications.mkdir(parents=True, exist_ok=True)
    (applications / "test-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Test Browser\n"
        f"Exec={script} %u\nMimeType={''.join(kind + ';' for kind in kinds)}\n")
    config = home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"{kind}=test-browser.desktop\n" for kind in kinds))


def secret(name):
    """What the session's keyring holds for the program under `name`, or None."""
    result = subprocess.run(["secret-tool", "lookup", "service", "Quorel", "username", name],
                            capture_output=True, text=True, timeout=10)
    return result.stdout if result.returncode == 0 else None


def forget_secret(name):
    subprocess.run(["secret-tool", "clear", "service", "Quorel", "username", name], timeout=10)


def forget_eula_acceptance():
    forget_secret("eula_acceptance")


def wait_until(condition, timeout=10, message="timed out"):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, message
        time.sleep(0.05)


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], check=True, capture_output=True, text=True, timeout=10).stdout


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


def geometry(wid):
    """The X window's (x, y, width, height) on the screen, and whether it is viewable."""
    out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, timeout=10).stdout
    value = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", out).group(1))
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"), value("Width"), value("Height")), \
        "IsViewable" in out


def wait_for_window(width, height, timeout=10):
    """The one Quorel window once it is mapped at this size; fails with what was seen."""
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = x_windows_named("Quorel")
        for wid, w, h in seen:
            if (w, h) == (width, height) and geometry(wid)[1]:
                return wid
        time.sleep(0.1)
    raise AssertionError(f"no viewable {width}x{height} Quorel window; saw {seen}")


def record_events(page):
    """From now on the page keeps every event the core delivers, in order, beside handing it on; called
    again, it forgets what it kept so far."""
    page.run("window.__seen = []; if (window.__recording) return; window.__recording = true;"
             "const orig = window.__QUOREL__.emit;"
             "window.__QUOREL__.emit = (e, p) => { window.__seen.push([e, p]); return orig(e, p); };")


def events(page, name):
    return [payload for event, payload in page.run("return window.__seen") if event == name]


def wait_for_events(page, name, count):
    page.wait_until(f"return window.__seen.filter(e => e[0] === {json.dumps(name)}).length >= {count}")
    time.sleep(0.3)  # anything more would have come by now
    return events(page, name)


def clipboard(target="UTF8_STRING", timeout=10):
    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], capture_output=True,
                          timeout=timeout).stdout


def read_line(process, timeout=10):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    assert ready, "the helper said nothing"
    return process.stdout.readline().strip()


class Owner:
    """Another program's clipboard content, served by the helper."""

    def __init__(self, *args):
        self.process = subprocess.Popen([PASTE_HELPER, "own", *args], stdout=subprocess.PIPE, text=True)
        assert read_line(self.process) == "owned"

    def close(self):
        self.process.kill()
        self.process.wait(10)


class Target:
    """A window with a text entry that has the keyboard focus; it reports the entry's text."""

    def __init__(self, folder, *args):
        self.output = folder / "entry.txt"
        self.process = subprocess.Popen([PASTE_HELPER, "target", str(self.output), *args], stdout=subprocess.PIPE,
                                        text=True)
        assert read_line(self.process) == "focused"

    def text(self):
        return self.output.read_bytes().decode() if self.output.exists() else None

    def wait_for(self, expected, timeout=5):
        deadline = time.monotonic() + timeout
        while self.text() != expected:
            assert time.monotonic() < deadline, f"the entry holds {self.text()!r}, not {expected!r}"
            time.sleep(0.05)

    def close(self):
        self.process.terminate()
        self.process.wait(10)
