"""EULA acceptance through the real program, its page and the session's Secret Service."""
import json

from desktop import forget_eula_acceptance, secret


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
