#!/usr/bin/python3
"""Whole-program figures beside their floor: time from process start to the page's first IPC call, to
the pill placed (its window placed by the core, the pill in the page), to the pill painted (the page
asks the core to reveal its window) and to the pill shown (the window revealed, as the X server
tells), then, once idle, memory, threads and CPU use (the program's own
process and, apart, its WebKit helper processes), without a model and with the tiny model loaded.
The floor is the blank WebKitGTK window of build/quorel_floor, drawn and set up as the program's web
views are, started and measured the same way in the same run, alternating with the program. Runs
inside scripts/with-session, and prints every run as well as the medians:
  scripts/with-session bench/startup.py [RUNS] [--program PATH]...
Each --program is started in every run, in turns with the others and the floor (by default the
stand-in build's program), so that two builds can be set side by side in one run."""
import argparse
import ctypes
import os
import select
import threading
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import BUILD, PROGRAM, Launch, place_tiny_model  # noqa: E402
from webdriver import Driver  # noqa: E402

IDLE_SECONDS = 10
FLOOR = os.path.join(BUILD, "quorel_floor")
TICKS = os.sysconf("SC_CLK_TCK")
# The page's own part of the start, from its navigation to the pill shown: what the page and the
# core's answers to it take, without the processes' launch before it.
PAGE_SPAN = "page's start to pill shown, ms"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    """Proportional set size: shared pages count once over all the processes that map them."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def idle_figures(pid):
    """CPU use of a process and all its descendants over the idle span, then their memory and threads
    at its end, once the start-up's later jobs (update check, remote configuration) have run."""
    helpers = children(pid)
    everyone = [pid] + helpers
    before = cpu_ticks(pid), sum(cpu_ticks(p) for p in helpers)
    time.sleep(IDLE_SECONDS)
    after = cpu_ticks(pid), sum(cpu_ticks(p) for p in helpers)
    cpu = [100 * (a - b) / TICKS / IDLE_SECONDS for a, b in zip(after, before)]
    return {
        "resident, program, MiB": rss_kib(pid) / 1024,
        "resident, WebKit helpers, MiB": sum(rss_kib(p) for p in helpers) / 1024,
        "PSS, all processes, MiB": sum(pss_kib(p) for p in everyone) / 1024,
        "threads, program": status_field(pid, "Threads"),
        "idle CPU, program, %": cpu[0],
        "idle CPU, WebKit helpers, %": cpu[1],
    }


def cpu_ticks(pid):
    """User and system time so far; the fields after the command name, which may hold spaces."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    found = []
    for child in out:
        found.append(int(child))
        found.extend(children(int(child)))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_gone(pids, timeout=10):
    """Until the processes of a run have all ended: WebKit's helpers outlive their program by a moment,
    and the next start is measured without their teardown beside it."""
    deadline = time.monotonic() + timeout
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)


class RevealWatch:
    """When a window that the program keeps concealed (its bounding shape empty) first shows, in epoch
    milliseconds, as the X server tells: the page's own reveal request is only where the core's way to
    the picture on screen begins. Top-level windows are watched from their creation on, so it runs
    from before the launch to after the reveal."""

    CREATE_NOTIFY = 16
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
    SHAPE_NOTIFY_MASK = 1
    SHAPE_BOUNDING = 0

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xext = ctypes.CDLL("libXext.so.6")
        for name, arguments, result in (
                ("XOpenDisplay", [ctypes.c_char_p], ctypes.c_void_p),
                ("XDefaultRootWindow", [ctypes.c_void_p], ctypes.c_ulong),
                ("XSelectInput", [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long], ctypes.c_int),
                ("XConnectionNumber", [ctypes.c_void_p], ctypes.c_int),
                ("XPending", [ctypes.c_void_p], ctypes.c_int),
                ("XNextEvent", [ctypes.c_void_p, ctypes.c_void_p], ctypes.c_int),
                ("XFlush", [ctypes.c_void_p], ctypes.c_int),
                ("XCloseDisplay", [ctypes.c_void_p], ctypes.c_int)):
            function = getattr(self.x11, name)
            function.argtypes, function.restype = arguments, result
        self.xext.XShapeQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.xext.XShapeSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        self.xext.XShapeQueryExtents.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 10
        # A window gone before it is asked about is no fault of the run; Xlib's own handler would end it.
        self.ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda *_: 0)
        self.x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        self.x11.XSetErrorHandler(ctypes.cast(self.ignore_errors, ctypes.c_void_p))
        self.display = self.x11.XOpenDisplay(None)
        assert self.display, "no X display"
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        assert self.xext.XShapeQueryExtension(self.display, ctypes.byref(event_base), ctypes.byref(error_base))
        self.shape_notify = event_base.value
        self.x11.XSelectInput(self.display, self.x11.XDefaultRootWindow(self.display), self.SUBSTRUCTURE_NOTIFY_MASK)
        self.x11.XFlush(self.display)
        self.concealed = set()
        self.shown_ms = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        event = (ctypes.c_long * 24)()
        words = ctypes.cast(event, ctypes.POINTER(ctypes.c_ulong))
        number = self.x11.XConnectionNumber(self.display)
        while not self.stopping.is_set():
            if not self.x11.XPending(self.display):
                select.select([number], [], [], 0.05)
                continue
            self.x11.XNextEvent(self.display, event)
            kind = ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0]
            if kind == self.CREATE_NOTIFY:
                # XCreateWindowEvent: type, serial, send_event, display, parent, window.
                # Concealed as soon as it is made, maybe before its events were asked for: what its
                # shape is once they have been is read, and every change after comes as an event.
                self.xext.XShapeSelectInput(self.display, words[5], self.SHAPE_NOTIFY_MASK)
                extents = [ctypes.c_int() for _ in range(10)]
                if self.xext.XShapeQueryExtents(self.display, words[5], *map(ctypes.byref, extents)):
                    shaped, width, height = extents[0].value, extents[3].value, extents[4].value
                    if shaped and width * height == 0:
                        self.concealed.add(words[5])
            elif kind == self.shape_notify:
                # XShapeEvent: type, serial, send_event, display, window, then kind and the extents
                # as ints.
                fields = ctypes.cast(ctypes.addressof(event) + 40, ctypes.POINTER(ctypes.c_int))
                window, bounding, empty = words[4], fields[0] == self.SHAPE_BOUNDING, fields[3] * fields[4] == 0
                if bounding and empty:
                    self.concealed.add(window)
                elif bounding and window in self.concealed and self.shown_ms is None:
                    self.shown_ms = time.time_ns() / 1e6

    def wait_shown(self, timeout=30):
        deadline = time.monotonic() + timeout
        while self.shown_ms is None:
            assert time.monotonic() < deadline, "the program's window never showed"
            time.sleep(0.01)
        return self.shown_ms

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.x11.XCloseDisplay(self.display)


def mark_time(page, name):
    """When the page set a user-timing mark, in epoch milliseconds."""
    return page.wait_until(
        f"const e = performance.getEntriesByName('{name}');"
        "return e.length ? performance.timeOrigin + e[0].startTime : 0", timeout=30)


def one_run(driver, root, model, program, idle):
    appdata = root / "appdata"
    if model:
        place_tiny_model(appdata)
    # The wrapper notes its own process id and start, then becomes the program.
    started, pid_file = root / "started", root / "pid"
    wrapper = root / "launch.sh"
    wrapper.write_text(f"""#!/bin/sh
export HOME='{root}/home' XDG_CONFIG_HOME='{root}/home/.config' XDG_DATA_HOME='{root}/home/.local/share'
export LOCALAPPDATA='{appdata}'
echo $$ > '{pid_file}'
date +%s%N > '{started}'
exec '{program}' "$@"
""")
    wrapper.chmod(0o755)
    watch = RevealWatch()
    everyone = []
    try:
        page = driver.start(str(wrapper))
    except BaseException:
        watch.close()
        raise
    try:
        first_call = mark_time(page, "quorel:first-invoke")
        pill = mark_time(page, "quorel:first-window-mode")
        painted = mark_time(page, "quorel:first-reveal")
        shown = watch.wait_shown()
        navigation = page.run("return performance.timeOrigin")
        if model:
            page.wait_until("return document.querySelector('[data-model-loaded=true]') !== null", timeout=30)
        started_ms = int(started.read_text()) / 1e6
        pid = int(pid_file.read_text())
        figures = {}
        if idle:
            time.sleep(3)
            figures = idle_figures(pid)
        everyone = [pid] + children(pid)
        return {
            "start to first IPC call, ms": first_call - started_ms,
            "start to pill placed, ms": pill - started_ms,
            "start to pill painted, ms": painted - started_ms,
            "start to pill shown, ms": shown - started_ms,
            PAGE_SPAN: shown - navigation,
            **figures,
        }
    finally:
        watch.close()
        page.close()
        wait_gone(everyone)
        time.sleep(0.5)


def floor_run(root, idle):
    """The blank window: start to its page's script, then the same idle figures."""
    home = root / "home"
    env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"))
    started_ms = time.time_ns() / 1e6
    floor = subprocess.Popen([FLOOR], env=env, stdout=subprocess.PIPE, text=True)
    everyone = [floor.pid]
    try:
        script = float(floor.stdout.readline())
        figures = {}
        if idle:
            time.sleep(3)
            figures = idle_figures(floor.pid)
        everyone += children(floor.pid)
        return {"start to page script, ms": script - started_ms, **figures}
    finally:
        floor.terminate()
        floor.wait(timeout=10)
        wait_gone(everyone)


def report(title, results):
    print(title)
    for figure in results[0]:
        values = [r[figure] for r in results]
        print(f"  {figure:<32} {statistics.median(values):8.1f}   ({min(values):.1f}-{max(values):.1f})")


def print_run(number, floor, programs):
    script = floor["start to page script, ms"]
    parts = [f"run {number}: load {os.getloadavg()[0]:.1f}, floor {script:.0f}"]
    for label, result in programs:
        parts.append(f"{label}: first call {result['start to first IPC call, ms'] - script:+.0f}, "
                     f"placed {result['start to pill placed, ms'] - script:+.0f}, "
                     f"painted {result['start to pill painted, ms'] - script:+.0f}, "
                     f"shown {result['start to pill shown, ms'] - script:+.0f} "
                     f"(page {result[PAGE_SPAN]:.0f})")
    print("; ".join(parts), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", type=int, nargs="?", default=5)
    parser.add_argument("--start-only", action="store_true", help="the start-up's marks only, no idle figures")
    parser.add_argument("--program", action="append", help="a program to start in turns (default: the stand-in build's)")
    options = parser.parse_args()
    runs = options.runs
    idle = not options.start_only
    programs = options.program or [PROGRAM]
    driver = Driver()
    try:
        with tempfile.TemporaryDirectory() as root:
            # The session's keyring then holds the acceptance: every start below is the pill's.
            accept = Launch(Path(root), PROGRAM)
            page = driver.start(str(accept.wrapper), settled=False)
            page.invoke("accept_eula")
            page.close()
            accept.exit_code()
        floors = []
        results = {(program, model): [] for program in programs for model in (False, True)}
        print("ms after the floor's page script, per run:", flush=True)
        for number in range(1, runs + 1):
            with tempfile.TemporaryDirectory() as root:
                floors.append(floor_run(Path(root), idle))
            this_run = []
            for (program, model), found in results.items():
                with tempfile.TemporaryDirectory() as root:
                    found.append(one_run(driver, Path(root), model, program, idle))
                label = (program if len(programs) > 1 else "program") + (", tiny model" if model else ", no model")
                this_run.append((label, found[-1]))
            print_run(number, floors[-1], this_run)
    finally:
        driver.stop()
    print(f"median of {runs} runs (min-max)" + (f"; idle CPU over {IDLE_SECONDS} s from 3 s after the page was ready, "
                                                "memory at its end:" if idle else ":"))
    report("floor (blank WebKitGTK window):", floors)
    for (program, model), found in results.items():
        name = program if len(programs) > 1 else "program"
        report(f"{name} ({'tiny model loaded' if model else 'no model'}):", found)


if __name__ == "__main__":
    main()
