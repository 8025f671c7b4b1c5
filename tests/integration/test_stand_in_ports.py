"""The stand-ins' ports scripts/test picks for each run, so that runs in several checkouts at once
never share one."""
import os
import socket
import subprocess
import sys

PICK = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "stand-in-ports")


def pick(cache):
    return [int(port) for port in subprocess.run([sys.executable, PICK, str(cache)], check=True, capture_output=True,
                                                 text=True, timeout=30).stdout.split()]


def cache_naming(path, asset, openrouter, callback):
    path.write_text(f"STANDIN_VERSION_URL:STRING=http://127.0.0.1:{asset}/version.json\n"
                    f"STANDIN_OPENROUTER_URL:STRING=http://127.0.0.1:{openrouter}\n"
                    f"STANDIN_OAUTH_CALLBACK_URL:STRING=http://127.0.0.1:{callback}/callback\n")
    return path


def listening(port):
    server = socket.socket()
    server.bind(("127.0.0.1", port))
    server.listen()
    return server


def test_a_run_keeps_its_free_ports_and_takes_others_beside_a_running_suite(tmp_path):
    first = pick(tmp_path / "no-cache")
    assert len(set(first)) == 3
    cache = cache_naming(tmp_path / "CMakeCache.txt", *first)
    assert pick(cache) == first  # still free: the tree needs no rebuild

    # The first run's stand-ins listen now; a second checkout's run, and this tree's own, pick apart.
    servers = [listening(port) for port in first]
    try:
        second = pick(tmp_path / "other-checkout")
        again = pick(cache)
        for ports in (second, again):
            assert len(set(ports)) == 3 and not set(ports) & set(first), (first, ports)
    finally:
        for server in servers:
            server.close()
