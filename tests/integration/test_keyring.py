"""The real program on desktops whose keyring is locked, dies, or is missing: every credential command
answers within its bound and says what happened, while the window, the shortcut and other commands
go on. Each test runs the program on a session bus of its own, with gnome-keyring in the state it
needs; the recipes are those of the desktop matrix notes."""
import os
import signal
import subprocess
import time

import pytest

from desktop import STANDIN_BUILD, build_setting, panel_size, record_events, wait_for_events, wait_until, xdotool

# The stand-in build waits seconds, not minutes, for an unlock prompt, so a test can wait it out.
PROMPT_SECONDS = int(build_setting("KEYRING_PROMPT_SECONDS") or 0)
CALL_SECONDS = 5  # what one exchange with the service gets
NOT_ANSWERED = "the keyring is locked and its unlock prompt was not answered within " + (
    f"{PROMPT_SECONDS // 60} minutes" if PROMPT_SECONDS % 60 == 0 else f"{PROMPT_SECONDS} seconds")
NO_SERVICE = "no Secret Service is running on the session bus and none can be started; install gnome-keyring or KWallet"
STORAGE = "Couldn't access platform storage: "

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

    def lock_with(self, *names):
        """The user's login keyring holding `names`, then locked: a read or write now needs a prompt."""
        self.start_keyring("quorel-test")
        for name in names:
            self.store(name, f"{name} value")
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


def responsive_meanwhile(page):
    """Another command, one that runs on a worker, and the dictation shortcut are answered while the
    credential calls wait."""
    started = time.monotonic()
    assert page.invoke("get_version") == ["ok", "2.4.0"]
    page.invoke("load_model")  # whatever it answers: that it answers now is what counts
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
    assert shown[:2] == [STORAGE + NO_SERVICE, True], shown

    for _ in range(2):  # the second round is as quick: nothing waits for a service that is not there
        send_all(page, CREDENTIAL_COMMANDS)
        got = answers(page, len(CREDENTIAL_COMMANDS), timeout=10)
        assert got["get_eula_status"][1]["accepted"] is False
        assert got["get_eula_status"][1]["storageError"] == STORAGE + NO_SERVICE
        assert got["enhancer_has_api_key"][:2] == ["ok", False]
        for command in ("accept_eula", "enhancer_clear_api_key", "start_capture"):
            assert got[command][:2] == ["err", STORAGE + NO_SERVICE], command
        assert all(seconds < 2 for *_, seconds in got.values()), got


@pytest.mark.skipif(not 2 * CALL_SECONDS <= PROMPT_SECONDS <= 30,
                    reason=f"{STANDIN_BUILD}: KEYRING_PROMPT_SECONDS ({PROMPT_SECONDS}) is not a short stand-in")
def test_a_locked_keyring_whose_unlock_prompt_nobody_answers(keyring_session, start_on):
    session = keyring_session()
    session.lock_with("eula_acceptance", "openrouter_api_key")
    _, page = start_on(session)
    send_all(page, CREDENTIAL_COMMANDS)
    # More keyring reads waiting at once than the program has workers: none of them holds one.
    crowd = os.cpu_count() + 2
    page.run("window.__crowd = 0; for (let i = 0; i < arguments[0]; i++)"
             "  window.__QUOREL__.invoke('enhancer_has_api_key', {}).finally(() => window.__crowd++);", crowd)
    responsive_meanwhile(page)
    got = answers(page, len(CREDENTIAL_COMMANDS), timeout=PROMPT_SECONDS + 30)
    assert got["get_eula_status"][1]["accepted"] is False
    assert got["get_eula_status"][1]["storageError"] == STORAGE + NOT_ANSWERED, got
    assert got["enhancer_has_api_key"][:2] == ["ok", False]
    for command in ("accept_eula", "enhancer_clear_api_key", "start_capture"):
        assert got[command][:2] == ["err", STORAGE + NOT_ANSWERED], command
    # A person had the whole prompt time, far longer than an exchange gets, and nobody waited much longer.
    assert all(PROMPT_SECONDS - 1 < seconds < PROMPT_SECONDS + CALL_SECONDS for *_, seconds in got.values()), got
    page.wait_until(f"return window.__crowd === {crowd}", timeout=CALL_SECONDS)
    responsive_meanwhile(page)


def test_the_keyring_killed_while_a_store_waits_for_its_unlock_prompt(keyring_session, start_on):
    session = keyring_session()
    session.lock_with()
    _, page = start_on(session)
    send_all(page, ["accept_eula"])
    wait_until(lambda: session.owned("org.gnome.keyring.SystemPrompter"), timeout=15,
               message="the store did not bring up the unlock prompt")
    session.kill_keyring()
    got = answers(page, 1, timeout=15)
    assert got["accept_eula"][:2] == ["err", STORAGE + "the Secret Service stopped while the keyring asked to be unlocked"]
    assert got["accept_eula"][2] < 10
    responsive_meanwhile(page)
