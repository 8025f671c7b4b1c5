import os

import pytest

from desktop import BUILD, PROGRAM, Launch, x_windows_named  # noqa: F401 -- re-exported to the test modules
from webdriver import Driver

SHELL_HOST = os.path.join(BUILD, "quorel_shell_host")


@pytest.fixture(scope="session")
def driver():
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        pytest.fail("integration tests run inside scripts/with-session")
    d = Driver()
    yield d
    d.stop()


@pytest.fixture
def launch(tmp_path):
    return lambda binary=PROGRAM, env=None, name="run": Launch(tmp_path / name, binary, env)


@pytest.fixture
def eula_accepted(driver, tmp_path_factory):
    """The session's keyring holds an acceptance of the current EULA, so the page starts as the pill."""
    run = Launch(tmp_path_factory.mktemp("accept"), PROGRAM)
    page = driver.start(str(run.wrapper), settled=False)
    assert page.invoke("accept_eula") == ["ok", None]
    page.close()
    run.exit_code()
