"""The settings panel in the real window: opened by a second launch of the program, it lists the session's virtual microphone as the core reports it and keeps the choice for dictation."""
import subprocess

from desktop import wait_for_window

TITLE = "[...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')"
SELECT = "document.querySelector('select[aria-label=Microphone]')"


def test_show_settings_opens_the_panel_with_the_virtual_microphone(program, eula_accepted, tmp_path):
    run, page = program()
    page.wait_until("return !!document.querySelector('[data-testid=status-pill]')")
    ok, devices = page.invoke("list_audio_devices")
    assert ok == "ok"
    mic = next(d for d in devices if d["id"] == "pulse:ci_mic")

    second = subprocess.run([str(run.wrapper)], capture_output=True, timeout=30)
    assert second.returncode == 0
    run.exit_file.unlink()  # the second launch's; the first program still runs
    page.wait_until(f"return {TITLE}")
    wait_for_window(340, 840)
    page.wait_until("return window.innerWidth === 340 && window.innerHeight === 840")
    options = page.run(f"return [...{SELECT}.options].map(o => [o.value, o.textContent])")
    assert options[0] == ["", "Default"]
    assert [mic["id"], mic["label"]] in options
    assert page.run(f"return {SELECT}.selectedOptions[0].textContent") == "Default"
    page.screenshot(tmp_path / "settings.png")

    page.run(f"const s = {SELECT}; s.value = {mic['id']!r}; s.dispatchEvent(new Event('change', {{bubbles: true}}));")
    assert page.run("return localStorage.getItem('selectedMicId')") == mic["id"]
