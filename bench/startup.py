#!/usr/bin/python3
"""Whole-program figures: time from process start to the page's first IPC call, and resident memory
once idle (the program's own process and, apart, its WebKit helper processes). Runs inside
scripts/with-session:  scripts/with-session bench/startup.py [RUNS]"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from webdriver import Driver  # noqa: E402

BUILD = os.path.abspath(os.environ.get("QUOREL_BUILD", os.path.join(os.path.dirname(__file__), "..", "build")))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def children(pid):
    out = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    found = []
    for child in out:
        found.append(int(child))
        found.extend(children(int(child)))
    return found


def one_run(driver, root):
    home = os.path.join(root, "home")
    os.makedirs(home, exist_ok=True)
    wrapper = os.path.join(root, "launch.sh")
    with open(wrapper, "w") as f:
        f.write(f"""#!/bin/sh
export HOME='{home}' XDG_CONFIG_HOME='{home}/.config' XDG_DATA_HOME='{home}/.local/share'
echo $$ > '{root}/pid'
date +%s%N > '{root}/started'
exec '{BUILD}/quorel' "$@"
""")
    os.chmod(wrapper, 0o755)
    page = driver.start(wrapper)
    try:
        first_call = page.wait_until(
            "const e = performance.getEntriesByName('quorel:first-invoke');"
            "return e.length ? performance.timeOrigin + e[0].startTime : 0")
        started_ms = int(open(os.path.join(root, "started")).read()) / 1e6
        pid = int(open(os.path.join(root, "pid")).read())
        time.sleep(3)
        own = rss_kib(pid)
        helpers = sum(rss_kib(p) for p in children(pid))
        return first_call - started_ms, own, helpers
    finally:
        page.close()
        time.sleep(0.5)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    driver = Driver()
    try:
        results = []
        for i in range(runs):
            with tempfile.TemporaryDirectory() as root:
                results.append(one_run(driver, root))
    finally:
        driver.stop()
    first = [r[0] for r in results]
    print(f"start to first IPC call: median {statistics.median(first):.0f} ms (min {min(first):.0f}, max {max(first):.0f}, {runs} runs)")
    print(f"resident once idle: program {statistics.median([r[1] for r in results]) / 1024:.1f} MiB, "
          f"WebKit helpers {statistics.median([r[2] for r in results]) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
