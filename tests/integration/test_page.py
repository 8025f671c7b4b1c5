"""The real page in the real web view reaches the core: on a first run only the licence gate shows, in
the large window; scrolled to its end and accepted, it gives way to the status pill."""
from desktop import AGREE, TEXT_AREA, forget_eula_acceptance, wait_for_panel, wait_for_window, wait_past_the_no_tray_hint


def test_first_run_gate_is_read_accepted_and_gives_way_to_the_pill(program, tmp_path):
    forget_eula_acceptance()
    _, page = program()
    page.wait_until(f"return !!{AGREE}")
    wait_for_panel()  # the gate asked for the settings window
    ok, status = page.invoke("get_eula_status")
    assert ok == "ok" and status["accepted"] is False
    assert page.run(f"return {TEXT_AREA}.textContent") == status["text"]
    # Nothing of the dictation is there before acceptance.
    assert page.run("return document.querySelector('[data-testid=status-pill]')") is None
    assert page.run(f"return {AGREE}.disabled") is True
    assert page.run("return document.body.textContent.includes('Scroll to the bottom to enable acceptance.')")
    page.screenshot(tmp_path / "gate.png")

    # Scrolled as a user would: the scroll event is what enables the button.
    page.run(f"const area = {TEXT_AREA}; area.scrollTop = area.scrollHeight;")
    page.wait_until(f"return !{AGREE}.disabled")
    page.run(f"{AGREE}.click()")

    wait_past_the_no_tray_hint(page)  # hidden by the acceptance, shown again by the page's switch to the pill
    page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
    assert page.invoke("get_eula_status")[1]["accepted"] is True
    assert page.run("return document.querySelector('[data-app-state]').dataset.appState") == "idle"
    page.screenshot(tmp_path / "pill.png")


def test_an_accepted_agreement_goes_straight_to_the_pill(driver, launch):
    run = launch()
    page = driver.start(str(run.wrapper))
    try:
        assert page.invoke("accept_eula") == ["ok", None]
        page.close()
        assert run.exit_code() == 0
        run.exit_file.unlink()

        page = driver.start(str(run.wrapper))
        page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
        assert page.run(f"return !!{AGREE}") is False
        wait_for_window(96, 96)
    finally:
        page.close()
        run.exit_code()
