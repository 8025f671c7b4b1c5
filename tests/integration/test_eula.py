"""EULA acceptance through the real program, its page and the session's Secret Service; the gate used
with the keyboard alone."""
import json

import pytest

from desktop import (AGREE, PROGRAM, TEXT_AREA, Launch, Screen, focused, forget_eula_acceptance, secret,
                     wait_for_panel, wait_for_window, xdotool)


def test_acceptance_is_recorded_in_the_keyring_and_reported(program):
    forget_eula_acceptance()
    _, page = program()
    ok, status = page.invoke("get_eula_status")
    assert ok == "ok" and status["accepted"] is False
    assert len(status["currentHash"]) == 64
    assert status["text"].startswith("# ") and "\r\n" in status["text"]

    assert page.invoke("accept_eula") == ["ok", None]
    record = secret("eula_acceptance")
    assert record is not None and "\n" not in record.strip()
    assert list(json.loads(record)) == ["hash", "accepted_at_unix", "app_version"]
    assert json.loads(record)["hash"] == status["currentHash"]
    assert json.loads(record)["app_version"] == "2.4.0"
    assert page.invoke("get_eula_status")[1]["accepted"] is True


def scrolled_to_rest(page):
    """Where the agreement's text stands once it has stopped moving for ten frames: the web view scrolls
    smoothly, and drops a scroll key that comes while it is still moving."""
    return page.run_async(
        f"const [done] = arguments; const area = {TEXT_AREA}; let last = -1, still = 0;"
        "const look = () => { still = area.scrollTop === last ? still + 1 : 0; last = area.scrollTop;"
        " if (still === 10) done(last); else requestAnimationFrame(look); };"
        "requestAnimationFrame(look);")


QUIT = "[...document.querySelectorAll('button')].find(b => b.textContent === 'Quit')"


@pytest.mark.parametrize("wm, accept", [("openbox", "Return"), ("marco", "space"), ("fluxbox", "space"),
                                        ("xfwm4", "Return")])
def test_the_gate_is_used_with_the_keyboard_alone(driver, tmp_path, wm, accept):
    """Every key is a real one, typed through XTest into whatever has the focus: the gate takes it when it
    opens, on its text, so Enter presses nothing; the keys scroll the text to its end, Tab and Shift+Tab
    go between the buttons, and Enter or Space on "I Agree" accepts."""
    forget_eula_acceptance()
    with Screen("1280x800", wm=wm) as screen:
        run = Launch(tmp_path / "program", PROGRAM, env=screen.env)
        page = driver.start(str(run.wrapper))
        try:
            page.wait_until(f"return !!{AGREE}")
            wait_for_panel()
            page.wait_until(focused(TEXT_AREA))
            xdotool("key", "Return")
            for key in ("Next", "space", "Down"):
                before = scrolled_to_rest(page)
                xdotool("key", key)
                assert scrolled_to_rest(page) > before, key
            xdotool("key", "Home")
            assert scrolled_to_rest(page) == 0
            assert page.run(f"return {AGREE}.disabled") is True
            xdotool("key", "End")
            page.wait_until(f"return !{AGREE}.disabled")

            # Round the gate both ways, from one end to the other.
            for key, element in (("Tab", QUIT), ("Tab", AGREE), ("Tab", TEXT_AREA), ("shift+Tab", AGREE),
                                 ("shift+Tab", QUIT), ("Tab", AGREE)):
                xdotool("key", key)
                page.wait_until(focused(element))
            assert secret("eula_acceptance") is None
            xdotool("key", accept)
            # Where the window manager has no tray (all but fluxbox here), a hint comes before the pill.
            wait_for_window(96, 96, timeout=20)
            assert secret("eula_acceptance") is not None
        finally:
            page.close()
            assert run.exit_code() == 0
