"""What the integration and end-to-end tests share: the program launched with folders of its own,
its log and model folder, its X window, the stand-ins of other desktop programs (a focused text
entry, another program's clipboard content), and speech the tiny model hears, played into the
virtual microphone."""
import ctypes
import http.server
import json
import math
import os
import pathlib
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import wave

import numpy

BUILD = os.path.abspath(os.environ.get("QUOREL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
# The program the suites run: the tree's stand-in program (scripts/test builds it), whose every remote
# address is a stand-in on 127.0.0.1, so no test ever reaches the network.
PROGRAM = os.path.join(BUILD, "standin", "quorel")
# The program as scripts/setup builds it, for what only that build shows: it has no model download,
# update or remote-configuration address, so it reaches no network.
SETUP_PROGRAM = os.path.join(BUILD, "quorel")
PASTE_HELPER = os.path.join(BUILD, "quorel_paste_helper")
TINY_MODEL = os.path.join(BUILD, "tiny-model", "tdt")
MODEL_SUB_PATH = os.path.join("parakeet-models", "parakeet-tdt-0.6b-v3")

# The settings and gate window's logical size where the work area has room for it and its 36-pixel gap.
PANEL = (340, 840)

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


def build_setting(name):
    """A build setting of the stand-in program (the tree's cache variable STANDIN_<name>), or None."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
            for line in cache:
                if line.startswith("STANDIN_" + name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def _stand_in_port(name):
    match = re.match(r"http://127\.0\.0\.1:(\d+)(/|$)", build_setting(name) or "")
    return int(match.group(1)) if match else None


# The build settings that name a remote address, each with the port of its stand-in on 127.0.0.1, as
# scripts/test picked them for this run's stand-in build (None where the build names no stand-in).
REMOTE_ADDRESSES = {name: _stand_in_port(name) for name in
                    ("VERSION_URL", "REMOTE_CONFIG_URL", "QUOREL_MODEL_BASE_URL", "OPENROUTER_URL", "OAUTH_CALLBACK_URL")}


def check_stand_in_build():
    """Fails unless PROGRAM exists and every remote address of its build is a stand-in on 127.0.0.1: the
    asset host's three on one port, and the sign-in callback where the program's callback server listens."""
    assert os.path.exists(PROGRAM), f"{PROGRAM} is missing: scripts/test builds it"
    for name, port in REMOTE_ADDRESSES.items():
        assert port, f"{PROGRAM}: {name} ({build_setting(name)!r}) is not a stand-in on 127.0.0.1"
    asset_ports = {REMOTE_ADDRESSES[name] for name in ("VERSION_URL", "REMOTE_CONFIG_URL", "QUOREL_MODEL_BASE_URL")}
    assert len(asset_ports) == 1, f"{PROGRAM}: the asset host's addresses name several ports {asset_ports}"
    assert build_setting("OAUTH_CALLBACK_PORT") == str(REMOTE_ADDRESSES["OAUTH_CALLBACK_URL"]), \
        f"{PROGRAM}: OAUTH_CALLBACK_PORT is not the port of OAUTH_CALLBACK_URL"


class StandIn(http.server.ThreadingHTTPServer):
    """A web server on 127.0.0.1:`port` that keeps every request as (method, path, headers, body) and
    answers each with `answer(method, path, body)` -> (status, content type, body bytes)."""

    def __init__(self, port, answer):
        self.answer = answer
        self.requests = []
        super().__init__(("127.0.0.1", port), _StandInHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class _StandInHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _serve(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.requests.append((self.command, self.path, dict(self.headers), body))
        status, kind, answer = self.server.answer(self.command, self.path, body)
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = _serve


def without_updates(run):
    """Settings that keep the program from the update check and the remote configuration."""
    run.settings_file.parent.mkdir(parents=True, exist_ok=True)
    run.settings_file.write_text('{"auto_update_enabled": false}')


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


def focused(expression):
    """A page script that is true once the page has the keyboard focus and `expression` is its focused
    element."""
    return f"return document.hasFocus() && document.activeElement === {expression}"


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


def shape_extents(wid):
    """The X window's bounding shape as xwininfo gives it ("56x56+20+20"), or None when it says none."""
    out = subprocess.run(["xwininfo", "-id", wid, "-shape"], capture_output=True, text=True, timeout=10).stdout
    extents = re.search(r"Window shape extents:\s+(\S+)", out)
    return extents.group(1) if extents else None


def wait_until_revealed(wid, timeout=10):
    """Until the window, concealed while its page paints a new mode, shows and takes the pointer again."""
    wait_until(lambda: not (shape_extents(wid) or "").startswith("0x0"), timeout, f"window {wid} stayed concealed")


def panel_size():
    """The settings and gate window's size on this screen: shortened to the work area less its gaps."""
    height = work_area()[3]
    return PANEL[0], PANEL[1] if PANEL[1] + 36 <= height else height - 48


def wait_for_panel(timeout=10):
    return wait_for_window(*panel_size(), timeout=timeout)


NO_TRAY_HINT = ("return document.querySelector('[data-testid=toast-heading]')?.textContent === "
                "'No tray icon on this desktop'")


def wait_past_the_no_tray_hint(page):
    """After the gate's acceptance in a session without a tray, as the test sessions are: the hint that
    tells how to reach the settings shows, then gives way to the pill, whose window it answers."""
    page.wait_until(NO_TRAY_HINT)
    return wait_for_window(96, 96, timeout=20)


def record_events(page):
    """From now on the page keeps every event the core delivers, in order, beside handing it on; called
    again, it forgets what it kept so far."""
    page.run("window.__seen = []; if (window.__recording) return; window.__recording = true;"
             "const orig = window.__QUOREL__.emit;"
             "window.__QUOREL__.emit = (e, p) => { window.__seen.push([e, p]); return orig(e, p); };")


def events(page, name):
    return [payload for event, payload in page.run("return window.__seen") if event == name]


def wait_for_events(page, name, count):
    """The events of this name once `count` have come, with any the core had sent along with them: the
    core delivers its events on its main loop in the order it sends them, so all it had sent before a
    later command reached it are with the page once that command's answer is."""
    page.wait_until(f"return window.__seen.filter(e => e[0] === {json.dumps(name)}).length >= {count}")
    assert page.invoke("get_platform")[0] == "ok"
    return events(page, name)


def clipboard(target="UTF8_STRING", timeout=10):
    return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"], capture_output=True,
                          timeout=timeout).stdout


def offer_with_xclip(path, target):
    """xclip takes the clipboard, forks and serves it until another program takes it."""
    subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-i", str(path)], check=True, timeout=10)
    wait_until(lambda: clipboard(target) == path.read_bytes(), 5, "xclip did not take the clipboard")


XKB_USE_CORE_KBD = 0x100


def xkb_group(lock=None):
    """The keyboard's locked group, as XKB reports it; locks `lock` first when given."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XkbGetState.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
    x11.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    assert display
    state = (ctypes.c_ubyte * 32)()  # XkbStateRec: group, locked_group, ...
    try:
        if lock is not None:
            assert x11.XkbLockGroup(display, XKB_USE_CORE_KBD, lock)
            x11.XSync(display, 0)
        assert x11.XkbGetState(display, XKB_USE_CORE_KBD, state) == 0
        return state[1]
    finally:
        x11.XCloseDisplay(display)


def focused_window_class():
    """The WM_CLASS names of the top-level window that has the keyboard focus, in lower case."""
    window = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True, timeout=10).stdout.strip()
    if not window:
        return []
    out = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True, timeout=10).stdout
    return [name.lower() for name in re.findall(r'"([^"]*)"', out)]


class Terminal:
    """A terminal emulator running `cat` in raw mode, which writes what is pasted into a file. It is
    ready once its window, of class `window_class` (by default its program's name), has the focus."""

    def __init__(self, folder, command, window_class=None):
        self.output = folder / "typed"
        script = folder / "cat.sh"
        script.write_text(f"#!/bin/sh\nstty -icanon -echo\nexec cat > '{self.output}'\n")
        script.chmod(0o755)
        self.process = subprocess.Popen([*command, str(script)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        wait_until(self.output.exists, 20, "the terminal did not start its command")
        name = (window_class or os.path.basename(command[0])).lower()
        wait_until(lambda: name in focused_window_class(), 10, f"{name} did not get the focus")

    def text(self):
        return self.output.read_bytes()

    def close(self):
        os.killpg(self.process.pid, signal.SIGTERM)
        self.process.wait(10)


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


# What the tiny model hears as "hello" and as "world".
LOW_HZ = 440
HIGH_HZ = 3000
RATE = 16000  # the virtual microphone's own rate


def write_tone(path, hertz, seconds):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", round(16000 * math.sin(2 * math.pi * hertz * i / RATE)))
                                 for i in range(round(seconds * RATE))))


def play(wav, timeout=10):
    """Plays into the sink the virtual microphone listens to, in real time, and returns once the
    microphone has handed the sound to its end to those that listen, the program among them: another
    listener, taking its blocks as often as the program takes its own, has heard it all."""
    with wave.open(str(wav)) as sound:
        samples = numpy.frombuffer(sound.readframes(sound.getnframes()), "<i2")
    audible = numpy.flatnonzero(samples)
    # Heard from its first audible sample on: the sink is silent, all zeros, before it.
    length = len(samples) - audible[0] if len(audible) else 0
    listener = subprocess.Popen(["parec", "--device=ci_mic", "--raw", "--format=s16le", f"--rate={RATE}",
                                 "--channels=1", "--latency-msec=20"], stdout=subprocess.PIPE)
    try:
        heard = bytearray()

        def hear():
            ready, _, _ = select.select([listener.stdout], [], [], max(0.0, deadline - time.monotonic()))
            assert ready and (block := os.read(listener.stdout.fileno(), 65536)), "the microphone went silent"
            heard.extend(block)

        deadline = time.monotonic() + timeout
        hear()  # listening from before the sound on
        subprocess.run(["paplay", "--device=ci_speaker", str(wav)], check=True, timeout=120)
        deadline = time.monotonic() + timeout
        while True:
            audible = numpy.flatnonzero(numpy.frombuffer(heard[:len(heard) // 2 * 2], "<i2"))
            if len(audible) and len(heard) // 2 - audible[0] >= length:
                return
            hear()
    finally:
        listener.terminate()
        listener.wait(10)


DESK_HELPER = os.path.join(BUILD, "quorel_desk_helper")
BACKDROP = (0x33, 0x66, 0xAA)  # the colour of the desk helper's backdrop window


def screen_size():
    out = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, timeout=10).stdout
    return int(re.search(r"Width:\s+(\d+)", out).group(1)), int(re.search(r"Height:\s+(\d+)", out).group(1))


def work_area():
    """The first desktop's work area as (x, y, width, height) in physical pixels: the whole screen
    under a window manager that keeps no work area (i3), None without a window manager."""
    out = subprocess.run(["xprop", "-root", "_NET_WORKAREA", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                         text=True, timeout=10).stdout
    area = re.search(r"_NET_WORKAREA\(CARDINAL\) = ([\d, ]+)", out)
    if area:
        return tuple(int(n) for n in re.findall(r"\d+", area.group(1))[:4])
    return (0, 0, *screen_size()) if "_NET_SUPPORTING_WM_CHECK(WINDOW)" in out else None


# How each window manager a test can ask for is started, given a folder for its files; those with a
# compositor of their own have it off.
WINDOW_MANAGERS = {
    "openbox": lambda folder: ["openbox", "--sm-disable"],
    "marco": lambda folder: ["marco", "--sm-disable", "--no-composite"],
    "xfwm4": lambda folder: ["xfwm4", "--compositor=off"],
    "i3": lambda folder: ["i3", "-c", _written(folder / "i3.conf", "font pango:monospace 8\n")],
    "bspwm": lambda folder: ["bspwm", "-c", _written(folder / "bspwmrc", "#!/bin/sh\nbspc monitor -d one\n", 0o755)],
    "icewm": lambda folder: ["icewm"],
    "fluxbox": lambda folder: ["fluxbox"],
}


def _written(path, text, mode=0o644):
    path.write_text(text)
    path.chmod(mode)
    return str(path)


class Screen:
    """Another desktop beside the session's: an X server of `size` ("1366x768") with a window manager
    (`wm`, one of WINDOW_MANAGERS), a compositor unless `compositor` is false ("picom" for that one
    instead of xcompmgr), a panel along the top reserving `panel` pixels when given, and a font
    resolution of `dpi` (Xft.dpi) when given. Inside its with-block DISPLAY names it, so the X tools of
    the tests reach it; the program gets it through its launch's environment (`env`). Everything it
    started is stopped at the end."""

    def __init__(self, size, compositor=True, panel=0, wm="openbox", dpi=None):
        self.size = tuple(int(n) for n in size.split("x"))
        self.compositor = compositor
        self.panel = panel
        self.wm = wm
        self.dpi = dpi
        self.processes = []
        self.display = None
        self.saved = None
        self.folder = None

    def start(self, *command, ready=None):
        process = subprocess.Popen(list(command), stdout=subprocess.PIPE if ready else subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, text=True)
        self.processes.append(process)
        if ready:
            assert read_line(process, 30) == ready, f"{command[0]} did not say {ready}"
        return process

    def __enter__(self):
        # It writes its display number to its standard output once it takes clients.
        server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                                   "-nolisten", "tcp", "-noreset"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True)
        self.processes.append(server)
        self.display = ":" + read_line(server, 30)
        self.saved = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.display
        try:
            wait_until(lambda: subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0, 10, "no X server")
            if self.dpi:
                subprocess.run(["xrdb", "-nocpp", "-merge"], input=f"Xft.dpi: {self.dpi}\n", text=True, check=True,
                               timeout=10)
            self.folder = pathlib.Path(tempfile.mkdtemp(prefix="quorel-screen."))
            self.start(*WINDOW_MANAGERS[self.wm](self.folder))
            # Set once the window manager runs; fluxbox keeps a strip of it for its own toolbar.
            wait_until(lambda: work_area() is not None, 10, f"{self.wm} did not start")
            if self.compositor:
                self.start_compositor()
            if self.panel:
                self.start(DESK_HELPER, "panel", str(self.panel), ready="reserved")
                wait_until(lambda: work_area() == (0, self.panel, self.size[0], self.size[1] - self.panel), 10,
                           f"the panel reserved nothing: {work_area()}")
        except BaseException:
            self.__exit__()
            raise
        return self

    def start_compositor(self):
        self.start(*(["picom", "--backend", "xrender"] if self.compositor == "picom" else ["xcompmgr"]))

    @property
    def env(self):
        return {"DISPLAY": self.display}

    def __exit__(self, *_):
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(5)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        if self.saved is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.saved


class Shot:
    """The screen as the compositor shows it, cut around a window's place (x, y, width, height) with a
    margin, so its transparent parts show what lies behind them. Pixels are addressed from the
    window's corner; the margin has negative coordinates."""

    def __init__(self, place, margin=24):
        x, y, w, h = place
        self.left, self.top = max(0, x - margin), max(0, y - margin)
        self.dx, self.dy = x - self.left, y - self.top
        self.width = w + (x - self.left) + margin
        self.ppm = subprocess.run(["import", "-silent", "-window", "root", "-crop",
                                   f"{self.width}x{h + (y - self.top) + margin}+{self.left}+{self.top}", "+repage",
                                   "-depth", "8", "ppm:-"], check=True, capture_output=True, timeout=30).stdout
        magic, size, depth, self.pixels = self.ppm.split(b"\n", 3)
        assert magic == b"P6" and int(size.split()[0]) == self.width and depth == b"255", self.ppm[:20]

    def pixel(self, x, y):
        at = 3 * ((y + self.dy) * self.width + x + self.dx)
        return tuple(self.pixels[at:at + 3])

    def save(self, path):
        subprocess.run(["convert", "ppm:-", f"png:{path}"], input=self.ppm, check=True, timeout=30)


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class ScreenGrabber:
    """Reads the screen's pixels as the compositor shows them, straight from the X server: fast enough to
    see each frame of a change that takes a few tens of milliseconds."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        assert self.display, "no X display"
        self.root = self.x11.XDefaultRootWindow(self.display)

    def grab(self, x, y, width, height):
        """The area as it is now: a function of (x, y) within it to (r, g, b)."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        assert image, "XGetImage failed"
        try:
            img = image.contents
            assert img.bits_per_pixel == 32, img.bits_per_pixel
            raw, stride = ctypes.string_at(img.data, img.bytes_per_line * height), img.bytes_per_line
        finally:
            self.x11.XFree(ctypes.cast(image.contents.data, ctypes.c_void_p))
            self.x11.XFree(ctypes.cast(image, ctypes.c_void_p))
        return lambda px, py: (raw[py * stride + 4 * px + 2], raw[py * stride + 4 * px + 1], raw[py * stride + 4 * px])

    def picture(self, place):
        """The area (x, y, width, height) as it is now, as an array of rows of (r, g, b)."""
        x, y, width, height = place
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        assert image, "XGetImage failed"
        try:
            img = image.contents
            assert img.bits_per_pixel == 32, img.bits_per_pixel
            raw = numpy.frombuffer(ctypes.string_at(img.data, img.bytes_per_line * height), numpy.uint8)
            rows = raw.reshape(height, img.bytes_per_line // 4, 4)[:, :width]
        finally:
            self.x11.XFree(ctypes.cast(image.contents.data, ctypes.c_void_p))
            self.x11.XFree(ctypes.cast(image, ctypes.c_void_p))
        return rows[:, :, 2::-1].copy()  # BGRX to RGB

    def close(self):
        self.x11.XCloseDisplay(self.display)


def differing_pixels(seen, fresh, tolerance=16):
    """How many pixels of two pictures differ by more than `tolerance` in some channel; pictures of
    different sizes differ everywhere."""
    if seen.shape != fresh.shape:
        return max(seen.size, fresh.size) // 3
    return int((numpy.abs(seen.astype(int) - fresh.astype(int)).max(axis=2) > tolerance).sum())


def save_picture(picture, path):
    height, width, _ = picture.shape
    subprocess.run(["convert", "ppm:-", f"png:{path}"], input=b"P6\n%d %d\n255\n" % (width, height) + picture.tobytes(),
                   check=True, timeout=30)
