"""Recording through the real program and its page, from the session's virtual microphone "ci_mic",
which hears whatever is played into the sink "ci_speaker"."""
import base64
import json
import math
import struct
import subprocess

import pytest

from conftest import accept_eula
from desktop import forget_eula_acceptance, play

# Calls a command whose answer is raw bytes and hands them back as base64.
RAW_INVOKE = (
    "const [cmd, args, done] = arguments;"
    "window.__QUOREL__.invoke(cmd, args).then(v => {"
    "  const b = new Uint8Array(v); let s = '';"
    "  for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode.apply(null, b.subarray(i, i + 32768));"
    "  done(['ok', btoa(s)]);"
    "}, e => done(['err', String(e)]));")

SENTENCE = "Quorel records what you say into the microphone"


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=30, check=True).stdout.strip()


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """A spoken sentence as 16 kHz mono 16-bit WAV, the sink's own format, and its samples."""
    folder = tmp_path_factory.mktemp("speech")
    spoken, wav = folder / "spoken.wav", folder / "speech.wav"
    run("espeak-ng", "-w", str(spoken), SENTENCE)
    run("sox", str(spoken), "-r", "16000", "-c", "1", "-b", "16", str(wav))
    data = wav.read_bytes()
    at = 12
    while data[at:at + 4] != b"data":
        at += 8 + struct.unpack_from("<I", data, at + 4)[0]
    size = struct.unpack_from("<I", data, at + 4)[0]
    samples = [v / 32768.0 for v in struct.unpack_from(f"<{size // 2}h", data, at + 8)]
    return wav, samples


@pytest.fixture
def page(program):
    return accept_eula(program()[1])


def stop_samples(page):
    status, data = page.run_async(RAW_INVOKE, "stop_capture", None)
    assert status == "ok", data
    raw = base64.b64decode(data)
    assert len(raw) % 4 == 0
    return list(struct.unpack(f"<{len(raw) // 4}f", raw))


def record(page, wav, args=None):
    assert page.invoke("start_capture", args) == ["ok", None]
    play(wav)
    return stop_samples(page)


def correlation(captured, reference):
    """Normalised correlation after aligning the first clearly audible sample of each."""
    def onset(xs):
        return next(i for i, x in enumerate(xs) if abs(x) > 0.02)
    shift = onset(captured) - onset(reference)
    best = 0.0
    for lag in range(max(0, shift - 40), shift + 41):
        pairs = list(zip(captured[lag:], reference))
        cross = sum(c * r for c, r in pairs)
        energy = math.sqrt(sum(c * c for c, _ in pairs) * sum(r * r for _, r in pairs))
        if energy:
            best = max(best, cross / energy)
    return best


class Source:
    """A second virtual microphone on the same sink, for one test."""

    def __init__(self, name, description):
        self.index = run("pactl", "load-module", "module-remap-source", "master=ci_speaker.monitor",
                         f"source_name={name}", f"source_properties=\"device.description='{description}'\"")

    def unload(self):
        if self.index:
            subprocess.run(["pactl", "unload-module", self.index], timeout=30)
            self.index = None


def test_start_is_gated_by_the_eula(program):
    forget_eula_acceptance()
    _, page = program()
    assert page.invoke("start_capture") == ["err", "EULA not accepted"]


def test_recording_matches_the_played_speech(page, speech):
    wav, reference = speech
    samples = record(page, wav)
    assert len(samples) >= len(reference)
    assert correlation(samples, reference) > 0.99
    # The stream stays open between recordings; the second one is just as faithful.
    assert correlation(record(page, wav, {"deviceId": "pulse:ci_mic"}), reference) > 0.99


def test_device_list_has_the_microphone_and_no_monitors(page):
    # As the page received it: WebDriver's own serialisation would not keep the key order.
    text = page.run_async("const [done] = arguments;"
                          "window.__QUOREL__.invoke('list_audio_devices').then(v => done(JSON.stringify(v)));")
    devices = json.loads(text)
    assert {"id": "pulse:ci_mic", "label": "CI Microphone", "isDefault": True} in devices
    assert all(list(d) == ["id", "label", "isDefault"] for d in devices)
    assert not [d for d in devices if d["id"].endswith(".monitor")]
    assert sum(d["isDefault"] for d in devices) == 1


def test_removed_device_is_rebuilt_and_its_stale_id_falls_back(program, speech):
    started, page = program()
    accept_eula(page)
    wav, reference = speech
    second = Source("ci_mic_second", "CI Second Mic")
    try:
        status, devices = page.invoke("list_audio_devices")
        assert {"id": "pulse:ci_mic_second", "label": "CI Second Mic", "isDefault": False} in devices
        assert page.invoke("start_capture", {"deviceId": "pulse:ci_mic_second"}) == ["ok", None]
        second.unload()
        started.wait_for_log("[quorel_lib::audio][WARN] [audio] stream lost, rebuilding on next start: ")
        stop_samples(page)
        assert "pulse:ci_mic_second" not in [d["id"] for d in page.invoke("list_audio_devices")[1]]
        samples = record(page, wav, {"deviceId": "pulse:ci_mic_second"})
        started.wait_for_log("[quorel_lib::audio][INFO] [audio] rebuilding stream (rebuild flag was set)")
        assert correlation(samples, reference) > 0.99
    finally:
        second.unload()


def test_without_a_microphone_start_names_the_problem(page):
    try:
        run("pactl", "set-default-source", "ci_speaker.monitor")  # a monitor is no microphone
        assert page.invoke("start_capture") == ["err", "no default input device"]
        assert all(not d["isDefault"] for d in page.invoke("list_audio_devices")[1])
    finally:
        run("pactl", "set-default-source", "ci_mic")
    assert page.invoke("start_capture") == ["ok", None]
    assert page.invoke("cancel_capture") == ["ok", None]
    assert stop_samples(page) == []
