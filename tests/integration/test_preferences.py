"""Start at login and the opening of web pages, through the real program, its autostart entry and
GIO's choice of the default browser."""
import os
import shutil

import pytest
from conftest import BUILD, PROGRAM
from desktop import install_default_handler, wait_until

ENTRY = "com.quorel.app.desktop"


def exec_arguments(entry_text):
    """The Exec key's arguments as a desktop session reads them: string escapes, then %%, then the
    double-quoted arguments with their backslash escapes."""
    value = next(line[5:] for line in entry_text.splitlines() if line.startswith("Exec="))
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(value[i + 1], value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, current, quoted, started, i = [], "", False, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if c == "%":
            assert unescaped[i + 1] == "%", f"a field code in {value!r}"
            current, started, i = current + "%", True, i + 2
            continue
        if quoted and c == "\\":
            assert unescaped[i + 1] in '"`$\\', f"a stray escape in {value!r}"
            current, i = current + unescaped[i + 1], i + 2
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                args.append(current)
            current, started = "", False
        else:
            assert quoted or c not in "\\\"'`$<>~|&;*?#()", f"an unquoted special character in {value!r}"
            current, started = current + c, True
        i += 1
    assert not quoted
    if started:
        args.append(current)
    return args


def installed_copy(root):
    """The program and its two libraries in a folder whose name has a space and double quotes."""
    folder = root / 'my "apps" dir'
    folder.mkdir(parents=True)
    shutil.copy2(PROGRAM, folder / "quorel")
    for library in ("libsherpa-onnx-c-api.so", "libonnxruntime.so"):
        os.symlink(os.path.join(BUILD, library), folder / library)
    return folder / "quorel"


def test_start_at_login_entry_runs_the_installed_program(program, tmp_path):
    installed = installed_copy(tmp_path)
    run, page = program(binary=str(installed))
    entry = run.home / ".config" / "autostart" / ENTRY
    assert page.invoke("get_auto_start") == ["ok", False]
    assert page.invoke("set_auto_start", {"enabled": True}) == ["ok", {"success": True, "error": None}]
    text = entry.read_text()
    assert "\nType=Application\n" in text and "\nName=Quorel\n" in text
    assert exec_arguments(text) == [str(installed)]
    # Installed nowhere, the program puts its picture where desktops look icons up by name.
    assert "\nIcon=com.quorel.app\n" in text
    icon = run.home / ".local/share/icons/hicolor/32x32/apps/com.quorel.app.png"
    assert icon.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert page.invoke("get_auto_start") == ["ok", True]

    assert page.invoke("set_auto_start", {"enabled": False}) == ["ok", {"success": True, "error": None}]
    assert not entry.exists()
    assert page.invoke("get_auto_start") == ["ok", False]


def install_browser(home, record):
    """A stand-in browser that writes each address it is given on a line of `record`, made the
    default for web addresses and for every other kind of address open_url must refuse."""
    install_default_handler(home, f"printf '%s\\n' \"$1\" >> '{record}'",
                            ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
                             "x-scheme-handler/ftp", "x-scheme-handler/javascript", "x-scheme-handler/file",
                             "text/plain", "inode/directory"])


def launched(record, count):
    wait_until(lambda: record.exists() and len(record.read_text().splitlines()) >= count,
               message=f"the browser got fewer than {count} addresses")
    return record.read_text().splitlines()


# The program sets these for its own web engine only; a browser it starts must not run without its
# GPU or its script compilers because of them. What the user set is theirs and is handed on.
@pytest.mark.parametrize("users_own, handed_on", [(None, "unset unset"), ("1", "1 unset")])
def test_a_started_browser_gets_the_users_environment(program, tmp_path, users_own, handed_on):
    record = tmp_path / "environment.txt"
    _, page = program(lambda run: install_default_handler(
        run.home, f"echo \"${{WEBKIT_DISABLE_DMABUF_RENDERER-unset}} ${{JSC_useJIT-unset}}\" >> '{record}'",
        ["x-scheme-handler/http", "x-scheme-handler/https"]), env={"WEBKIT_DISABLE_DMABUF_RENDERER": users_own})
    assert page.invoke("open_url", {"url": "https://example.com/"}) == ["ok", None]
    assert launched(record, 1) == [handed_on]


def test_open_url_hands_the_trimmed_address_to_the_default_browser(program, tmp_path):
    record = tmp_path / "opened.txt"
    _, page = program(lambda run: install_browser(run.home, record))
    refusal = ["err", "refusing to open a non-http(s) URL"]
    for address in ["file:///etc/passwd", "mailto:someone@example.com", "ftp://example.com/", "example.com"]:
        assert page.invoke("open_url", {"url": address}) == refusal, address

    assert page.invoke("open_url", {"url": "  HTTPS://Example.COM/Path?Q=A  "}) == ["ok", None]
    assert launched(record, 1) == ["HTTPS://Example.COM/Path?Q=A"]
    assert page.invoke("open_url", {"url": "\u00a0http://example.com/b\u3000"}) == ["ok", None]
    # The refused addresses, asked for first, never reached the browser.
    assert launched(record, 2) == ["HTTPS://Example.COM/Path?Q=A", "http://example.com/b"]
