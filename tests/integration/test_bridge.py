"""What the real program takes from its page and its settings file: calls from its own page only,
every input within its bound, and a setting that could not be saved never kept."""
import json
import shutil

# Calls the bridge the way the page's transport does, but with bodies built in the page, so that
# megabytes need not travel through WebDriver; answers [status, JSON answer].
FETCH = """
const call = (command, body, type = 'application/json') =>
  fetch('quorel://localhost/ipc/' + command, {method: 'POST', headers: {'Content-Type': type}, body})
    .then(async r => [r.status, await r.json()]);
"""


def settings_folder(run):
    return run.settings_file.parent


def test_a_data_worker_started_by_the_page_is_refused(program):
    run, page = program()
    worker_answers = page.run_async(
        "const done = arguments[0];"
        "const source = `" + FETCH + """
          const attempt = (command, body) => call(command, body).catch(e => 'refused: ' + e);
          Promise.all([attempt('set_enhancer_enabled', '{"enabled":true}'), attempt('get_version', '{}')])
            .then(answers => postMessage(answers));`;
        const worker = new Worker('data:text/javascript,' + encodeURIComponent(source));
        worker.onmessage = e => done(e.data);
        worker.onerror = e => done('worker failed: ' + e.message);""")
    # The worker's origin is opaque: whatever it learns, it is never the core's answer.
    assert isinstance(worker_answers, list), worker_answers
    for answer in worker_answers:
        assert answer == [403, "the IPC bridge is only open to the application's page"] or \
            str(answer).startswith("refused: "), worker_answers
    assert page.invoke("is_enhancer_enabled") == ["ok", False]
    assert "enhancerEnabled" not in json.loads(run.settings_file.read_text())
    assert page.invoke("get_version") == ["ok", "2.4.0"]


def test_oversized_and_deeply_nested_inputs_are_refused_while_the_window_answers(program):
    _, page = program()
    text_limit = "invalid args `{key}` for command `{command}`: a text of {size} bytes is longer than the limit of {limit} bytes"
    # [command, body expression, content type, expected status, expected answer]
    cases = [
        ["paste_text", "'{\"text\":\"' + 'a'.repeat(1 << 20) + '\"}'", "application/json",
         400, "request body: larger than the limit of 1048576 bytes"],
        ["transcribe_pcm", "new Uint8Array(25600004)", "application/octet-stream",
         400, "request body: larger than the limit of 25600000 bytes"],
        # The argument object is the first level.
        ["update_hotkey", "'{\"hotkey\":' + '['.repeat(64) + ']'.repeat(64) + '}'", "application/json",
         400, "invalid JSON body: nested deeper than 64 levels"],
        ["update_hotkey", "'{\"hotkey\":' + '['.repeat(63) + ']'.repeat(63) + '}'", "application/json",
         400, "invalid args `hotkey` for command `update_hotkey`: invalid type: sequence, expected a string"],
        ["update_hotkey", "JSON.stringify({hotkey: 'F'.repeat(1025)})", "application/json",
         400, text_limit.format(key="hotkey", command="update_hotkey", size=1025, limit=1024)],
        ["set_enhancer_model", "JSON.stringify({model: 'm'.repeat(1025)})", "application/json",
         400, text_limit.format(key="model", command="set_enhancer_model", size=1025, limit=1024)],
        ["open_url", "JSON.stringify({url: 'https://' + 'u'.repeat(8185)})", "application/json",
         400, text_limit.format(key="url", command="open_url", size=8193, limit=8192)],
        ["start_capture", "JSON.stringify({deviceId: 'd'.repeat(4097)})", "application/json",
         400, text_limit.format(key="deviceId", command="start_capture", size=4097, limit=4096)],
        ["set_window_mode", "JSON.stringify({mode: 'p'.repeat(65)})", "application/json",
         400, text_limit.format(key="mode", command="set_window_mode", size=65, limit=64)],
        ["paste_text", "JSON.stringify({text: 't'.repeat(262145)})", "application/json",
         400, text_limit.format(key="text", command="paste_text", size=262145, limit=262144)],
        ["set_window_mode", "JSON.stringify({mode: 'q'.repeat(64)})", "application/json",
         400, "invalid args `mode` for command `set_window_mode`: unknown variant `" + "q" * 64 + "`, expected one of `pill`, `settings`, `error`"],
        # Texts quote at most the first hundred characters of what was sent.
        ["set_auto_start", "JSON.stringify({enabled: 'e'.repeat(5000)})", "application/json",
         400, "invalid args `enabled` for command `set_auto_start`: invalid type: string \"" + "e" * 100 +
         "\u2026\", expected a boolean"],
        ["y" * 5000, "'{}'", "application/json", 400, "command " + "y" * 100 + "\u2026 not found"],
        ["get_version", "'{}'", "text/" + "z" * 300, 400, "unsupported request content type: text/" + "z" * 95 + "\u2026"],
    ]
    answers = page.run_async(
        "const [cases, done] = arguments;" + FETCH +
        "const version = () => window.__QUOREL__.invoke('get_version', {});"
        "const calls = [];"
        "for (const [command, body, type] of cases) { calls.push(call(command, eval(body), type)); calls.push(version()); }"
        "Promise.all(calls).then(done, e => done('failed: ' + e));", cases, timeout=60)
    assert isinstance(answers, list), answers
    for (command, _, _, status, text), answer, version in zip(cases, answers[0::2], answers[1::2]):
        assert answer == [status, text], command[:40]
        assert version == "2.4.0"

    # An unterminated text of any length is quoted in part in the reader's message.
    status, message = page.run_async(
        "const done = arguments[0];" + FETCH + "call('open_url', '{\"url\":\"' + 'x'.repeat(100000)).then(done);")
    assert status == 400 and message.startswith("invalid JSON body: "), message
    assert message.endswith("x" * 99 + "\u2026'") and "x" * 100 not in message, message
    assert page.invoke("get_version") == ["ok", "2.4.0"]


def test_a_settings_file_nested_too_deeply_is_set_aside(program):
    deep = '{"enhancerEnabled":true,"deep":' + "[" * 10000 + "]" * 10000 + "}"

    def prepare(run):
        settings_folder(run).mkdir(parents=True)
        run.settings_file.write_text(deep)

    run, page = program(prepare)
    assert page.invoke("is_enhancer_enabled") == ["ok", False]
    assert (settings_folder(run) / "config.json.invalid").read_text() == deep
    assert page.invoke("set_enhancer_enabled", {"enabled": True}) == ["ok", None]
    saved = json.loads(run.settings_file.read_text())
    assert saved["enhancerEnabled"] is True and "deep" not in saved
    assert run.settings_file.stat().st_size < 1000


def test_a_setting_that_cannot_be_saved_is_reported_and_not_kept(program):
    run, page = program()
    before = run.settings_file.read_bytes()
    # The save's temporary file cannot be made: the same failure as a read-only folder, also for root.
    blocker = settings_folder(run) / "config.json.tmp"
    blocker.mkdir()

    ok, overlay = page.invoke("set_always_show_overlay", {"enabled": False})
    assert ok == "ok" and overlay["success"] is False and overlay["error"], overlay
    error = overlay["error"]
    for command, args in [("set_auto_update_enabled", {"enabled": False}), ("set_enhancer_enabled", {"enabled": True}),
                          ("set_enhancer_model", {"model": "vendor/model"}),
                          ("set_vocabulary", {"entries": [{"heard": ["quorrel"], "write": "Quorel"}]}),
                          ("save_pill_position", {"x": 5, "y": 6})]:
        assert page.invoke(command, args) == ["err", error], command
    assert page.invoke("update_hotkey", {"hotkey": "Ctrl+Alt+P"}) == [
        "ok", {"success": False, "hotkey": None, "error": f'Could not save "Ctrl+Alt+P" in {settings_folder(run)}: {error}'}]

    for command, value in [("get_always_show_overlay", True), ("get_auto_update_enabled", True),
                           ("is_enhancer_enabled", False), ("get_enhancer_model", None), ("get_vocabulary", []),
                           ("get_current_hotkey", "`")]:
        assert page.invoke(command) == ["ok", value], command
    assert run.settings_file.read_bytes() == before

    # Nothing of the refused changes comes back with the next save that works.
    shutil.rmtree(blocker)
    assert page.invoke("set_enhancer_model", {"model": "vendor/model"}) == ["ok", None]
    assert json.loads(run.settings_file.read_text()) == dict(json.loads(before), enhancerModel="vendor/model")
