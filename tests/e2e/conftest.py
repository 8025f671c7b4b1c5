import os
import shutil
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))

from desktop import BUILD  # noqa: E402
from user import HIGH_HZ, LOW_HZ, write_tone  # noqa: E402
from webdriver import driver  # noqa: E402,F401 -- the fixture, shared with the integration tests


@pytest.fixture(scope="session")
def tones(tmp_path_factory):
    """One second each of the low and the high tone."""
    folder = tmp_path_factory.mktemp("tones")
    low, high = folder / "low.wav", folder / "high.wav"
    write_tone(low, LOW_HZ, 1)
    write_tone(high, HIGH_HZ, 1)
    return low, high


@pytest.fixture(scope="session")
def artifacts():
    """The screenshots' folder, in the build tree: kept after the run for a person to look at, never
    committed."""
    folder = os.path.join(BUILD, "e2e-artifacts")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder
