"""Loading the recognizer and transcribing through the real program, its page transport and the real
recognition library, on the tiny transducer the build generates (silence -> "", 440 Hz -> "hello")."""
import json
import shutil
import time

from conftest import accept_eula
from desktop import PROGRAM, events, place_tiny_model, record_events

# Sends `seconds` of a sine as raw little-endian float samples at 16 kHz, as the page does after stop_capture.
SEND_TONE = """
const [hertz, seconds, done] = arguments;
const samples = new Float32Array(Math.round(seconds * 16000));
for (let i = 0; i < samples.length; i++) samples[i] = hertz > 0 ? 0.5 * Math.sin(2 * Math.PI * hertz * i / 16000) : 0;
window.__QUOREL__.invoke("transcribe_pcm", samples).then(v => done(["ok", v]), e => done(["err", e]));
"""


def start_with_model(program, tmp_path, prepare=lambda model_dir: None):
    appdata = tmp_path / "appdata"
    model_dir = place_tiny_model(appdata)
    prepare(model_dir)
    _, page = program(env={"LOCALAPPDATA": str(appdata)})
    return page, model_dir


def engine_status(page):
    ok, status = page.invoke("engine_status")
    assert ok == "ok"
    return status


def load_model(page, timeout=20):
    """load_model, waiting out a load the page may have started itself once the licence was accepted."""
    deadline = time.monotonic() + timeout
    while True:
        answer = page.invoke("load_model")
        if answer != ["err", "model load already in progress"] or time.monotonic() > deadline:
            return answer
        time.sleep(0.1)


def test_load_then_transcribe_through_the_page_transport(program, tmp_path):
    page, _ = start_with_model(program, tmp_path)
    accept_eula(page)
    assert load_model(page) == ["ok", None]

    # A second load over the first: both events show the recognizer held meanwhile.
    record_events(page)
    assert page.invoke("load_model") == ["ok", None]
    assert [json.loads(status) for status in events(page, "engine-status-changed")] == [
        {"available": True, "running": True, "loading": True, "loadError": None},
        {"available": True, "running": True, "loading": False, "loadError": None},
    ]
    assert page.run_async(SEND_TONE, 440, 1) == ["ok", {"success": True, "text": "hello ", "message": None, "error": None}]
    assert page.run_async(SEND_TONE, 0, 1) == [
        "ok", {"success": False, "text": None, "message": "No speech detected", "error": None}]
    assert page.invoke("transcribe_pcm", {}) == ["err", "expected raw binary PCM body"]

    # A recording at the capture cap is taken whole; one byte more is refused for its length.
    at_cap = page.run_async(SEND_TONE, 440, 390, timeout=120)
    assert at_cap[0] == "ok" and at_cap[1]["success"] and "hello" in at_cap[1]["text"], at_cap
    assert page.run_async(
        "const done = arguments[0];"
        "window.__QUOREL__.invoke('transcribe_pcm', new Uint8Array(390 * 16000 * 4 + 1)).then(done, done);"
    ) == "pcm byte length 24960001 is not a multiple of 4"


def test_a_broken_model_is_refused_and_the_program_lives_on(program, tmp_path):
    # Without its blank token this table makes the library end the process inside create.
    def break_tokens(model_dir):
        (model_dir / "tokens.txt").write_text("\u2581hello 0\n\u2581world 1\n<unk> 2\n", encoding="utf-8")

    page, model_dir = start_with_model(program, tmp_path, break_tokens)
    error = "model files rejected: tokens.txt: has no <blk> token"
    accept_eula(page)
    assert load_model(page) == ["err", error]
    assert engine_status(page) == {"available": True, "running": False, "loading": False, "loadError": error}
    assert page.run_async(SEND_TONE, 440, 1) == ["err", "model not loaded"]

    shutil.rmtree(model_dir)
    assert page.invoke("load_model") == ["err", "missing model file: " + str(model_dir / "encoder.int8.onnx")]
    assert page.invoke("get_platform") == ["ok", "linux"]


def test_a_recognition_library_that_cannot_be_loaded_is_a_load_error_and_the_program_lives_on(program, tmp_path):
    # The program starts without the library; the first load looks for it beside the program file.
    for name, place, says in (
            ("missing", lambda library: None, "cannot open shared object file: No such file or directory"),
            ("not a library", lambda library: library.write_bytes(b"\x93" * 5000), "invalid ELF header")):
        folder = tmp_path / name
        folder.mkdir()
        binary = folder / "quorel"
        shutil.copy2(PROGRAM, binary)
        library = folder / "libsherpa-onnx-c-api.so"
        place(library)
        appdata = tmp_path / name / "appdata"
        place_tiny_model(appdata)
        _, page = program(binary=str(binary), env={"LOCALAPPDATA": str(appdata)}, name=name)
        accept_eula(page)
        answer = load_model(page)
        assert answer[0] == "err", name
        assert answer[1].startswith(f"speech recognition library {library} cannot be used: "), answer
        assert says in answer[1], answer
        assert engine_status(page) == {"available": True, "running": False, "loading": False, "loadError": answer[1]}
        assert page.run_async(SEND_TONE, 440, 1) == ["err", "model not loaded"]
        assert page.invoke("get_platform") == ["ok", "linux"]
        page.close()
