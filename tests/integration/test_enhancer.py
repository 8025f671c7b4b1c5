"""The language-model enhancer on the road of a dictation: transcribe_pcm through the real program, the
tiny model, the session's keyring and a stand-in of OpenRouter's chat endpoint on 127.0.0.1."""
import json
import subprocess

import pytest

from conftest import accept_eula
from desktop import REMOTE_ADDRESSES, StandIn, forget_secret
from test_engine import SEND_TONE, load_model, start_with_model

KEY = "sk-or-test-enhance"
VOCABULARY = [{"heard": ["hello", "howdy"], "write": "Greetings"}]


def chat_answer(content):
    return json.dumps({"choices": [{"message": {"content": content}, "finish_reason": "stop"}]}).encode()


@pytest.fixture
def stored_key():
    # Under the program's own schema, as its credential store writes it.
    subprocess.run(["secret-tool", "store", "--label=Quorel test key", "xdg:schema", "com.quorel.app.Secret",
                    "service", "Quorel", "username", "openrouter_api_key"], input=KEY, text=True, check=True,
                   timeout=10)
    yield
    forget_secret("openrouter_api_key")


def enhancing_page(program, tmp_path):
    page, _ = start_with_model(program, tmp_path)
    accept_eula(page)
    assert page.invoke("enhancer_has_api_key") == ["ok", True]
    assert page.invoke("set_enhancer_enabled", {"enabled": True}) == ["ok", None]
    assert page.invoke("set_vocabulary", {"entries": VOCABULARY}) == ["ok", None]
    assert load_model(page) == ["ok", None]
    return page


@pytest.mark.usefixtures("stored_key")
def test_the_enhancers_text_comes_back_with_the_vocabulary_applied_to_it(program, tmp_path):
    server = StandIn(REMOTE_ADDRESSES["OPENROUTER_URL"], lambda method, path, body: (
        200, "application/json", chat_answer("  howdy there \n")))
    try:
        page = enhancing_page(program, tmp_path)
        assert page.run_async(SEND_TONE, 440, 1) == [
            "ok", {"success": True, "text": "Greetings there ", "message": None, "error": None}]
    finally:
        server.close()

    [(method, path, headers, body)] = server.requests
    assert (method, path) == ("POST", "/api/v1/chat/completions")
    assert headers["Authorization"] == f"Bearer {KEY}"
    assert headers["X-Title"] == "Quorel"
    request = json.loads(body)
    assert list(request) == ["max_tokens", "messages", "model", "temperature"]
    assert request["model"] == "google/gemini-3.1-flash-lite"
    system, user = request["messages"]
    assert system["role"] == "system"
    assert system["content"].endswith('\n- "Greetings" (misheard as: "hello", "howdy")')
    # The enhancer gets what was heard; the vocabulary is applied to its answer, not before it.
    assert user == {"content": user["content"], "role": "user"} and user["content"].strip() == "hello"


@pytest.mark.usefixtures("stored_key")
def test_a_failed_enhancement_falls_back_to_the_transcript(program, tmp_path):
    server = StandIn(REMOTE_ADDRESSES["OPENROUTER_URL"], lambda method, path, body: (
        500, "application/json", b'{"error":{"message":"upstream down"}}'))
    try:
        page = enhancing_page(program, tmp_path)
        assert page.run_async(SEND_TONE, 440, 1) == [
            "ok", {"success": True, "text": "Greetings ", "message": None, "error": None}]
        assert len(server.requests) == 1
    finally:
        server.close()
