"""The web-view shell and its bridge, driven from the real page through WebDriver, with a command
table of the test's own."""
import subprocess
import time

import pytest

from conftest import SHELL_HOST


@pytest.fixture
def page(driver, launch):
    run = launch(SHELL_HOST)
    session = driver.start(str(run.wrapper), settled=False)
    yield session
    session.close()
    assert run.exit_code() == 0


def test_calls_come_back_as_json_raw_bytes_and_rejections(page):
    assert page.invoke("echo", {"a": [1, "é", None], "b": {"c": True}}) == ["ok", {"a": [1, "é", None], "b": {"c": True}}]
    raw = page.run_async(
        "const done = arguments[0];"
        "const big = new Uint8Array([9, 0, 1, 2, 255, 128, 9]);"
        "const view = new Uint8Array(big.buffer, 1, 5);"  # only the view's bytes travel
        "window.__QUOREL__.invoke('echo_raw', view).then(b => done([b instanceof ArrayBuffer, Array.from(new Uint8Array(b))]));")
    assert raw == [True, [0, 1, 2, 255, 128]]
    assert page.invoke("fail", {"text": "nope \"quoted\""}) == ["err", 'nope "quoted"']
    assert page.invoke("echo_raw", {"x": 1}) == ["err", "echo_raw takes a raw body"]
    assert page.invoke("no_such_command") == ["err", "command no_such_command not found"]
    assert page.invoke("later") == ["ok", "from a task"]


# Echoes `bytes` bytes of a pattern as a raw body and checks every byte of the answer in the page;
# answers [the answer's length, the first byte that differs or -1].
ECHO_LARGE = """
const [bytes, done] = arguments;
const body = new Uint8Array(bytes);
for (let i = 0; i < bytes; i++) body[i] = (i * 7 + (i >> 12)) & 255;
window.__QUOREL__.invoke('echo_raw', body).then(answer => {
  const got = new Uint8Array(answer);
  let differs = got.length === bytes ? -1 : 0;
  for (let i = 0; i < got.length && differs < 0; i++) if (got[i] !== body[i]) differs = i;
  done([got.length, differs]);
}, e => done(String(e)));
"""


# A recording at the capture cap, the body limit itself, and the edges of the reader's first step.
@pytest.mark.parametrize("length", [390 * 16000 * 4, 25600000, 65536, 65537])
def test_raw_bodies_travel_both_ways_whole(page, length):
    assert page.run_async(ECHO_LARGE, length, timeout=60) == [length, -1]


def test_a_raw_body_past_the_limit_is_refused(page):
    assert page.run_async(ECHO_LARGE, 25600001, timeout=60) == "request body: larger than the limit of 25600000 bytes"


def test_events_reach_the_page_with_their_payload_intact(page):
    page.run("window.__seen = []; const orig = window.__QUOREL__.emit;"
             "window.__QUOREL__.emit = (e, p) => { window.__seen.push([e, p]); return orig(e, p); };")
    hostile = "');window.__pwned=1;//\"</script><script>window.__pwned=2</script>"
    assert page.invoke("emit", {"event": "show-settings", "payload": {"text": hostile}})[0] == "ok"
    page.wait_until("return window.__seen.length >= 1")
    event, payload = page.run("return window.__seen[0]")
    assert event == "show-settings"
    assert payload == '{"text":"%s"}' % hostile.replace('"', '\\"')
    assert page.run("return window.__pwned === undefined")


def test_page_cannot_leave_its_origin_or_use_other_shell_operations(page):
    answer = page.run_async(
        "const done = arguments[0];"
        "fetch('quorel://localhost/shell/hide', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})"
        ".then(async r => done([r.status, await r.json()]));")
    assert answer == [400, "shell operation hide is not allowed"]
    page.run("window.location.href = 'data:text/html,<p>elsewhere</p>'")
    time.sleep(1)
    assert page.url().startswith("quorel://localhost/")
    assert page.run("return !!window.__QUOREL__")


def test_window_moves_are_reported_in_physical_pixels(page):
    page.run("window.__moves = []; const orig = window.__QUOREL__.emit;"
             "window.__QUOREL__.emit = (e, p) => { if (e === 'quorel://window-moved') window.__moves.push(JSON.parse(p)); return orig(e, p); };")
    wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Quorel$"],
                         capture_output=True, text=True, timeout=10).stdout.split()[-1]
    subprocess.run(["xdotool", "windowmove", wid, "321", "123"], check=True)
    moves = page.wait_until("return window.__moves.length && window.__moves")
    assert {"x": 321, "y": 123} in moves
