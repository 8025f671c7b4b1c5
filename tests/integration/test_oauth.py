"""OpenRouter sign-in through the real program: the desktop's default browser, the callback server and
the session's keyring. OpenRouter is played by a server on 127.0.0.1, where the program the suites run
(desktop.PROGRAM) has its OPENROUTER_URL, and OAUTH_CALLBACK_URL points at the callback server."""
import base64
import hashlib
import http.server
import json
import threading
import urllib.parse

import pytest

from desktop import REMOTE_ADDRESSES, forget_secret, install_default_handler, secret


class OpenRouter(http.server.ThreadingHTTPServer):
    """The sign-in page issues a code bound to the challenge; the exchange wants the matching verifier."""

    def __init__(self, port):
        self.challenges = {}
        self.exchanges = []
        self.before_answer = lambda: None  # a test's fault, just before the key is handed out
        super().__init__(("127.0.0.1", port), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path != "/auth" or query.get("code_challenge_method") != ["S256"]:
            self.send_error(404)
            return
        code = f"code-{len(self.server.challenges) + 1}"
        self.server.challenges[code] = query["code_challenge"][0]
        self.send_response(302)
        self.send_header("Location", query["callback_url"][0] + "?code=" + code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.server.exchanges.append(body)
        self.server.before_answer()
        digest = hashlib.sha256(body["code_verifier"].encode()).digest()
        challenge = base64.urlsafe_b64encode(digest).rstrip(b"=").decode()
        good = self.path == "/api/v1/auth/keys" and self.server.challenges.get(body["code"]) == challenge
        answer = json.dumps({"key": "sk-or-test-1", "user_id": "u"} if good else {"error": "bad verifier"}).encode()
        self.send_response(200 if good else 403)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


@pytest.fixture
def openrouter():
    server = OpenRouter(REMOTE_ADDRESSES["OPENROUTER_URL"])
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()


def install_browser(home, log):
    """Makes a script that fetches the address, following redirects, the desktop's web browser."""
    install_default_handler(home, f"exec curl -sS -L --max-time 20 -o /dev/null \"$1\" >>'{log}' 2>&1",
                            ["x-scheme-handler/http", "x-scheme-handler/https"])


def test_sign_in_through_the_default_browser_stores_the_key(program, eula_accepted, openrouter, tmp_path):
    forget_secret("openrouter_api_key")
    _, page = program(lambda run: install_browser(run.home, tmp_path / "browser.log"))
    assert page.invoke("enhancer_has_api_key") == ["ok", False]
    assert page.invoke("initiate_openrouter_oauth") == ["ok", None]
    assert secret("openrouter_api_key") == "sk-or-test-1"
    assert page.invoke("enhancer_has_api_key") == ["ok", True]
    assert [list(body) for body in openrouter.exchanges] == [["code", "code_challenge_method", "code_verifier"]]

    assert page.invoke("enhancer_clear_api_key") == ["ok", None]
    assert secret("openrouter_api_key") is None
    assert page.invoke("enhancer_has_api_key") == ["ok", False]
