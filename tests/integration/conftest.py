import os
import subprocess

import pytest

from desktop import BUILD, PROGRAM, Launch, x_windows_named  # noqa: F401 -- re-exported to the test modules
from desktop import Terminal, record_events, secret, xkb_group
from webdriver import driver  # noqa: F401 -- the fixture, shared with the end-to-end tests

SHELL_HOST = os.path.join(BUILD, "quorel_shell_host")


@pytest.fixture
def launch(tmp_path):
    return lambda binary=PROGRAM, env=None, name="run": Launch(tmp_path / name, binary, env)


@pytest.fixture
def program(driver, launch):
    """Starts the program, after `prepare(run)` when given, with `launch`'s arguments; answers the run
    and its page, which records the events it receives. Whatever is still open is closed at the end."""
    started = []

    def start(prepare=None, **launch_arguments):
        run = launch(**launch_arguments)
        if prepare:
            prepare(run)
        page = driver.start(str(run.wrapper))
        started.append((run, page))
        record_events(page)
        return run, page

    yield start
    for run, page in started:
        page.close()
        run.exit_code()


def accept_eula(page):
    assert page.invoke("accept_eula") == ["ok", None]
    return page


# The acceptance record this fixture last had the program write. Each record carries the moment of its
# acceptance, so while the keyring still holds exactly this one, no test has forgotten, replaced or
# spoilt it since, and the program need not start again to accept.
_written_acceptance = {}


@pytest.fixture
def eula_accepted(driver, tmp_path_factory):
    """The session's keyring holds an acceptance of the current EULA, so the page starts as the pill."""
    if _written_acceptance and secret("eula_acceptance") == _written_acceptance["record"]:
        return
    run = Launch(tmp_path_factory.mktemp("accept"), PROGRAM)
    page = driver.start(str(run.wrapper), settled=False)
    accept_eula(page)
    page.close()
    run.exit_code()
    _written_acceptance["record"] = secret("eula_acceptance")


@pytest.fixture
def layout():
    """Sets the keyboard layouts with setxkbmap's arguments and locks `group`; us again afterwards."""
    def use(*setxkbmap_args, group=0):
        subprocess.run(["setxkbmap", *setxkbmap_args], check=True, timeout=10)
        assert xkb_group(lock=group) == group

    yield use
    subprocess.run(["setxkbmap", "us"], check=True, timeout=10)


@pytest.fixture
def terminal(tmp_path):
    """Opens terminals (see Terminal), each closed at the end."""
    opened = []

    def open_terminal(*command, window_class=None):
        opened.append(Terminal(tmp_path, command, window_class))
        return opened[-1]

    yield open_terminal
    for t in opened:
        t.close()
