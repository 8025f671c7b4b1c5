"""EULA acceptance through the real program, its page and the session's Secret Service."""
import json
import subprocess


def stored_record():
    result = subprocess.run(["secret-tool", "lookup", "service", "Quorel", "username", "eula_acceptance"],
                            capture_output=True, text=True, timeout=10)
    return result.stdout if result.returncode == 0 else None


def test_acceptance_is_recorded_in_the_keyring_and_reported(driver, launch):
    subprocess.run(["secret-tool", "clear", "service", "Quorel", "username", "eula_acceptance"], timeout=10)
    run = launch()
    page = driver.start(str(run.wrapper))
    try:
        ok, status = page.invoke("get_eula_status")
        assert ok == "ok" and status["accepted"] is False
        assert len(status["currentHash"]) == 64
        assert status["text"].startswith("# ") and "\r\n" in status["text"]

        assert page.invoke("accept_eula") == ["ok", None]
        record = stored_record()
        assert record is not None and "\n" not in record.strip()
        assert list(json.loads(record)) == ["hash", "accepted_at_unix", "app_version"]
        assert json.loads(record)["hash"] == status["currentHash"]
        assert json.loads(record)["app_version"] == "2.4.0"
        assert page.invoke("get_eula_status")[1]["accepted"] is True
    finally:
        page.close()
        run.exit_code()
