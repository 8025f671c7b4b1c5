"""The real program on desktops whose keyring is locked, dies, or is missing: every credential command
answers within its bound and says what happened, while the window, the shortcut and other commands
go on. Each test runs the program on a session bus of its own, with gnome-keyring in the state it
needs; the recipes are those of the desktop matrix notes."""
import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

from desktop import (PROGRAM, build_setting, panel_size, place_tiny_model, record_events, wait_for_events,
                     wait_until, xdotool)
from test_oauth import install_browser, openrouter  # noqa: F401 -- the fixture

# The stand-in build waits seconds, not minutes, for an unlock prompt, so a test can wait it out.
PROMPT_SECONDS = int(build_setting("KEYRING_PROMPT_SECONDS") or 0)
CALL_SECONDS = 5  # what one exchange with the service gets
LOCKED = "Your keyring is locked: unlock it, then try again"
NO_SERVICE = "No keyring service is running: install gnome-keyring or KWallet, then restart Quorel"
PROMPTER = "org.gnome.keyring.SystemPrompter"
EULA = os.path.join(os.path.dirname(__file__), "..", "..", "config", "EULA.md")


def acceptance_record():
    """What the program stores when the current licence text is accepted."""
    with open(EULA, "rb") as text:
        digest = hashlib.sha256(text.read()).hexdigest()
    return json.dumps({"hash": digest, "accepted_at_unix": 1, "app_version": "2.4.0"}, separators=(",", ":"))

# A bus that activates nothing: no Secret Service, no prompter.
BARE_BUS = os.path.join(os.path.dirname(__file__), "..", "fixtures", "bare-session-bus.conf")


class KeyringSession:
    """A session bus of its own; gnome-keyring on it when asked, keeping its files under `root`.
    Every process started here is stopped by its PID."""

    def __init__(self, root, activation):
        self.root = root
        home = root / "keyring-home"
        runtime = root / "run"
        for folder in (home, runtime):
            folder.mkdir(parents=True)
        runtime.chmod(0o700)
        self.address = f"unix:path={root / 'bus'}"
        self.env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                        XDG_CONFIG_HOME=str(home / ".config"), XDG_RUNTIME_DIR=str(runtime),
                        DBUS_SESSION_BUS_ADDRESS=self.address)
        if activation:  # the desktop's own service files: the keyring and its prompter start on demand
            command = ["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={self.address}"]
        else:
            config = root / "bus.conf"
            with open(BARE_BUS) as bare:
                config.write_text(bare.read().replace("@ADDRESS@", self.address))
            command = ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"]
        self.bus = subprocess.Popen(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: (root / "bus").exists(), message="the session bus did not start")
        self.keyring = None

    def owned(self, name="org.freedesktop.secrets"):
        reply = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                name], env=self.env, capture_output=True, text=True, timeout=10)
        return "true" in reply.stdout

    def start_keyring(self, password=None):
        command = ["gnome-keyring-daemon", "--foreground", "--components=secrets"]
        if password is not None:
            command.append("--unlock")
        self.keyring = subprocess.Popen(command, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if password is not None:
            self.keyring.stdin.write(password.encode())
        self.keyring.stdin.close()
        wait_until(self.owned, message="gnome-keyring did not take the bus name")

    def kill_keyring(self):
        self.keyring.send_signal(signal.SIGKILL)
        self.keyring.wait(10)
        wait_until(lambda: not self.owned(), message="the bus name outlived the keyring")

    def store(self, name, value):
        # With the schema name the program's own items carry, or its searches would pass them by.
        subprocess.run(["secret-tool", "store", "--label", name, "xdg:schema", "com.quorel.app.Secret", "service", "Quorel",
                        "username", name],
                       input=value, text=True, env=self.env, check=True, timeout=10)

    def lookup(self, name):
        """The program's value under `name`, or None; only while the keyring runs."""
        found = subprocess.run(["secret-tool", "lookup", "service", "Quorel", "username", name],
                               capture_output=True, text=True, env=self.env, timeout=10)
        return found.stdout if found.returncode == 0 else None

    def owner_pid(self):
        """The process that owns the Secret Service's name now (the desktop matrix notes' recipe)."""
        reply = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                "org.freedesktop.secrets"], env=self.env, capture_output=True, text=True, timeout=10)
        return int(reply.stdout.strip().strip("(),").split()[-1])

    def lock_with(self, *names, values=None):
        """The user's login keyring holding `names`, then locked: a read or write now needs a prompt."""
        self.start_keyring("quorel-test")
        for name in names:
            self.store(name, (values or {}).get(name, f"{name} value"))
        self.keyring.terminate()
        self.keyring.wait(10)
        wait_until(lambda: not self.owned(), message="the bus name outlived the keyring")
        self.start_keyring()

    def close(self):
        for process in (self.keyring, self.bus):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()


@pytest.fixture
def keyring_session(tmp_path):
    sessions = []

    def make(activation=True):
        sessions.append(KeyringSession(tmp_path / f"keyring-{len(sessions)}", activation))
        return sessions[-1]

    yield make
    for session in sessions:
        session.close()


@pytest.fixture
def start_on(driver, launch):
    """Starts the program on `session`'s bus without waiting for its licence status, which may be
    what the test is about; answers the run and its page, recording events."""
    started = []

    def start(session):
        run = launch(env={"DBUS_SESSION_BUS_ADDRESS": session.address}, name=f"run-{len(started)}")
        page = driver.start(str(run.wrapper), settled=False)
        record_events(page)
        started.append((run, page))
        return run, page

    yield start
    for run, page in started:
        page.close()
        run.exit_code(timeout=30)


def send_all(page, commands):
    """Starts every command at once; their answers and how long each took are collected in the page."""
    page.run("window.__answers = {}; const t0 = performance.now();"
             "for (const c of arguments[0]) window.__QUOREL__.invoke(c, {}).then("
             "  v => window.__answers[c] = ['ok', v, (performance.now() - t0) / 1000],"
             "  e => window.__answers[c] = ['err', e, (performance.now() - t0) / 1000]);", commands)


def answers(page, count, timeout):
    page.wait_until(f"return Object.keys(window.__answers).length >= {count}", timeout=timeout)
    return page.run("return window.__answers")


def responsive_meanwhile(page, shortcut=True):
    """Another command, one that runs on a worker, and the dictation shortcut are answered while the
    credential calls wait. The shortcut is left out while an unlock prompt is up: the desktop's
    prompt holds the keyboard until it is answered or sent away."""
    started = time.monotonic()
    assert page.invoke("get_version") == ["ok", "2.4.0"]
    page.invoke("load_model")  # whatever it answers: that it answers now is what counts
    if shortcut:
        xdotool("key", "grave")
        wait_for_events(page, "hotkey-pressed", 1)
    assert time.monotonic() - started < 5


CREDENTIAL_COMMANDS = ["get_eula_status", "accept_eula", "enhancer_has_api_key", "enhancer_clear_api_key", "start_capture"]


def test_without_a_secret_service_everything_answers_at_once_and_the_gate_says_what_to_install(keyring_session, start_on):
    session = keyring_session(activation=False)
    _, page = start_on(session)
    # The gate, once the window has its panel size, shows why inside what can be seen. The page may
    # place the pill before the licence's status arrives, so its first placement is not the gate's.
    width, height = panel_size()
    page.wait_until(f"return innerWidth === {width} && innerHeight === {height}", timeout=15)
    shown = page.run("const a = document.querySelector('[role=alert]'), r = a.getBoundingClientRect();"
                     "return [a.textContent, r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,"
                     " [r.top, r.left, r.bottom, r.right, innerWidth, innerHeight]]")
    assert shown[:2] == [NO_SERVICE, True], shown

    for _ in range(2):  # the second round is as quick: nothing waits for a service that is not there
        send_all(page, CREDENTIAL_COMMANDS)
        got = answers(page, len(CREDENTIAL_COMMANDS), timeout=10)
        assert got["get_eula_status"][1]["accepted"] is False
        assert got["get_eula_status"][1]["storageError"] == NO_SERVICE
        assert got["enhancer_has_api_key"][:2] == ["ok", False]
        for command in ("accept_eula", "enhancer_clear_api_key", "start_capture"):
            assert got[command][:2] == ["err", NO_SERVICE], command
        assert all(seconds < 2 for *_, seconds in got.values()), got


@pytest.mark.skipif(not 2 * CALL_SECONDS <= PROMPT_SECONDS <= 30,
                    reason=f"{PROGRAM}: KEYRING_PROMPT_SECONDS ({PROMPT_SECONDS}) is not a short stand-in")
def test_a_locked_keyring_whose_unlock_prompt_nobody_answers(keyring_session, start_on):
    session = keyring_session()
    session.lock_with("eula_acceptance", "openrouter_api_key")
    _, page = start_on(session)
    send_all(page, CREDENTIAL_COMMANDS)
    # More keyring reads at once than the program has workers: none of them waits for the prompt.
    crowd = os.cpu_count() + 2
    page.run("window.__crowd = 0; for (let i = 0; i < arguments[0]; i++)"
             "  window.__QUOREL__.invoke('enhancer_has_api_key', {}).finally(() => window.__crowd++);", crowd)
    page.wait_until(f"return window.__crowd === {crowd}", timeout=CALL_SECONDS)
    responsive_meanwhile(page, shortcut=False)
    got = answers(page, len(CREDENTIAL_COMMANDS), timeout=PROMPT_SECONDS + 30)
    # Reads never wait for a person: the status (the record is there, behind the lock), the key and
    # the licence check of a dictation answer at once, while the prompt is up.
    assert got["get_eula_status"][1]["accepted"] is False
    assert got["get_eula_status"][1]["keyringLocked"] is True
    assert got["get_eula_status"][1]["storageError"] == LOCKED, got
    assert got["enhancer_has_api_key"][:2] == ["ok", False]
    assert got["start_capture"][:2] == ["err", LOCKED]
    assert all(got[c][2] < CALL_SECONDS for c in ("get_eula_status", "enhancer_has_api_key", "start_capture")), got
    # A store and a delete wait for the person: the whole prompt time, and not much longer.
    for command in ("accept_eula", "enhancer_clear_api_key"):
        assert got[command][:2] == ["err", LOCKED], command
        assert PROMPT_SECONDS - 1 < got[command][2] < PROMPT_SECONDS + CALL_SECONDS, got
    responsive_meanwhile(page, shortcut=False)


def test_a_keyring_locked_at_start_shows_the_pill_at_once_and_a_press_says_to_unlock_it(keyring_session, launch, driver,
                                                                                         tmp_path):
    session = keyring_session()
    session.lock_with("eula_acceptance", values={"eula_acceptance": acceptance_record()})
    appdata = tmp_path / "appdata"
    place_tiny_model(appdata)
    run = launch(env={"DBUS_SESSION_BUS_ADDRESS": session.address, "LOCALAPPDATA": str(appdata)})
    page = driver.start(str(run.wrapper))
    try:
        # Within the usual start's wait, with nobody answering the prompt that is up beside it.
        page.wait_until("return !!document.querySelector('[data-testid=status-pill]')", timeout=10)
        wait_until(prompt_shown, message="no unlock prompt is up")
        page.wait_until("return document.querySelector('[data-model-loaded]')?.dataset.modelLoaded === 'true'", timeout=30)
        # The prompt holds the keyboard while it is up: the person sends it away, then presses.
        xdotool("key", "Escape")
        wait_until(lambda: not prompt_shown(), timeout=15, message="the prompt stayed")
        xdotool("key", "grave")
        page.wait_until("return document.querySelector('[data-testid=toast-heading]')?.textContent === 'Keyring locked'",
                        timeout=15)
        assert LOCKED in page.run("return document.body.textContent")
        wait_until(prompt_shown, message="the press did not bring the unlock prompt up again")
    finally:
        page.close()
        run.exit_code(timeout=30)


def prompt_shown():
    """Whether the desktop's unlock prompt is on screen."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "gcr-prompter"],
                           capture_output=True, text=True, timeout=10)
    return found.stdout.strip() != ""


def test_a_first_start_on_a_locked_keyring_shows_the_gate_and_i_agree_asks_again_after_a_dismissed_prompt(
        keyring_session, start_on):
    session = keyring_session()
    session.lock_with()
    _, page = start_on(session)
    width, height = panel_size()
    page.wait_until(f"return innerWidth === {width} && innerHeight === {height}", timeout=15)
    assert page.invoke("get_eula_status")[1]["accepted"] is False
    for _ in range(2):
        send_all(page, ["accept_eula"])
        wait_until(prompt_shown, timeout=15, message="I Agree did not ask to unlock the keyring")
        xdotool("key", "Escape")
        got = answers(page, 1, timeout=PROMPT_SECONDS + CALL_SECONDS)
        assert got["accept_eula"][:2] == ["err", LOCKED]
        wait_until(lambda: not prompt_shown(), timeout=15, message="the prompt stayed")


def stop(pid):
    os.kill(pid, signal.SIGSTOP)


def resume(pid):
    os.kill(pid, signal.SIGCONT)


def test_a_stall_during_a_dictations_licence_read_refuses_nothing(keyring_session, start_on):
    session = keyring_session()
    session.start_keyring("quorel-test")
    _, page = start_on(session)
    assert page.invoke("accept_eula") == ["ok", None]
    daemon = session.owner_pid()
    stop(daemon)
    try:
        started = time.monotonic()
        assert page.invoke("start_capture") == ["ok", None]
        # The known acceptance stands: the recording started within the second it waits, not the
        # exchange's five.
        assert time.monotonic() - started < CALL_SECONDS - 1
        page.invoke("stop_capture")
        assert page.invoke("get_eula_status")[1]["accepted"] is True
    finally:
        resume(daemon)
    wait_until(lambda: session.lookup("eula_acceptance") is not None, message="the keyring did not answer again")
    time.sleep(1)  # a dictation one second after the keyring answers again
    assert page.invoke("start_capture") == ["ok", None]
    page.invoke("stop_capture")
    assert page.invoke("enhancer_has_api_key") == ["ok", False]


def test_an_acceptance_stored_during_a_stall_is_kept_and_stored_once_the_keyring_answers(keyring_session, start_on):
    session = keyring_session()
    session.start_keyring("quorel-test")
    _, page = start_on(session)
    daemon = session.owner_pid()
    stop(daemon)
    try:
        assert page.invoke("accept_eula") == ["ok", None]
        assert page.invoke("start_capture") == ["ok", None]
        page.invoke("stop_capture")
    finally:
        resume(daemon)
    wait_until(lambda: session.lookup("eula_acceptance") is not None, timeout=15, message="the acceptance was not stored")
    assert json.loads(session.lookup("eula_acceptance"))["hash"] == json.loads(acceptance_record())["hash"]


def test_a_sign_in_key_stored_during_a_stall_is_kept_until_the_keyring_takes_it(keyring_session, launch, driver,
                                                                               openrouter, tmp_path):
    session = keyring_session()
    session.start_keyring("quorel-test")
    run = launch(env={"DBUS_SESSION_BUS_ADDRESS": session.address})
    install_browser(run.home, tmp_path / "browser.log")
    page = driver.start(str(run.wrapper), settled=False)
    try:
        assert page.invoke("accept_eula") == ["ok", None]
        daemon = session.owner_pid()
        # The keyring stalls just as OpenRouter hands out the key.
        openrouter.before_answer = lambda: stop(daemon)
        try:
            assert page.invoke("initiate_openrouter_oauth") == ["ok", None]
            assert page.invoke("enhancer_api_key_saving") == ["ok", {"saving": True, "error": None}]
            assert page.invoke("enhancer_has_api_key") == ["ok", True]
        finally:
            resume(daemon)
        wait_until(lambda: page.invoke("enhancer_api_key_saving") == ["ok", {"saving": False, "error": None}], timeout=20,
                   message="the kept key was not stored")
        assert session.lookup("openrouter_api_key") == "sk-or-test-1"
    finally:
        page.close()
        run.exit_code(timeout=30)


def test_a_keyring_killed_and_started_again_locked_keeps_the_acceptance_of_the_run(keyring_session, start_on):
    session = keyring_session()
    session.start_keyring("quorel-test")
    _, page = start_on(session)
    assert page.invoke("accept_eula") == ["ok", None]
    session.kill_keyring()
    # The next read starts a fresh daemon from its service file, locked.
    assert page.invoke("start_capture") == ["ok", None]
    page.invoke("stop_capture")
    assert session.owned()
    status = page.invoke("get_eula_status")[1]
    assert status["accepted"] is True and status["storageError"] is None


def test_the_keyring_killed_while_a_store_waits_for_its_unlock_prompt(keyring_session, start_on):
    session = keyring_session()
    session.lock_with()
    _, page = start_on(session)
    send_all(page, ["accept_eula"])
    wait_until(lambda: session.owned(PROMPTER), timeout=15,
               message="the store did not bring up the unlock prompt")
    session.kill_keyring()
    got = answers(page, 1, timeout=15)
    assert got["accept_eula"][:2] == ["err", LOCKED], got
    assert got["accept_eula"][2] < 10
    responsive_meanwhile(page)
