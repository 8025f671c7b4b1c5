#!/usr/bin/python3
"""Writes the C++ sources that carry the built page, and apart from it the application configuration and
the licence agreement, inside the executable. The page has a source of its own, so that an edit of the
page rebuilds one object that only the programs serving it link.
Usage: embed_assets.py page OUT.cpp DIST_DIR
       embed_assets.py config OUT.cpp CONFIG.json EULA.md"""
import os
import sys

import brotli

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".map": "application/json",
    ".json": "application/json",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
}


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def byte_rows(data):
    for start in range(0, len(data), 24):
        yield "  " + ",".join(str(b) for b in data[start:start + 24]) + ","


def cpp_bytes(data):
    """Adjacent string literals, one per line of the text, holding exactly these bytes: a raw
    literal would not do, as the compiler reads a CR LF in the source as one line break."""
    pieces = []
    for line in data.splitlines(keepends=True):
        out = []
        for b in line:
            c = chr(b)
            if c in '"\\':
                out.append("\\" + c)
            elif 0x20 <= b < 0x7F:
                out.append(c)
            else:
                out.append("\\%03o" % b)
        pieces.append('  "' + "".join(out) + '"')
    return "\n".join(pieces) if pieces else '""'


def write_source(out_path, lines):
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out_path)


def page(out_path, dist_dir):
    assets = []
    for root, _, files in os.walk(dist_dir):
        for name in sorted(files):
            full = os.path.join(root, name)
            key = "/" + os.path.relpath(full, dist_dir).replace(os.sep, "/")
            ext = os.path.splitext(name)[1].lower()
            if ext not in CONTENT_TYPES:
                sys.exit(f"embed_assets: no content type for {key}")
            with open(full, "rb") as f:
                assets.append((key, CONTENT_TYPES[ext], brotli.compress(f.read(), quality=9)))
    assets.sort()
    lines = ['#include "shell/embedded.h"', "", "namespace quorel::shell::embedded {", "namespace {"]
    for i, (_, _, data) in enumerate(assets):
        lines.append(f"const unsigned char asset_{i}[] = {{")
        lines.extend(byte_rows(data))
        lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const EmbeddedAsset assets[] = {")
    for i, (key, ctype, data) in enumerate(assets):
        lines.append(f"  {{{cpp_string(key)}, {cpp_string(ctype)}, asset_{i}, {len(data)}}},")
    lines.append("};")
    lines.append(f"const std::size_t asset_count = {len(assets)};")
    lines.append("")
    lines.append("}  // namespace quorel::shell::embedded")
    write_source(out_path, lines)


def config(out_path, config_path, eula_path):
    with open(config_path, "rb") as f:
        text = f.read().decode("utf-8")
    with open(eula_path, "rb") as f:
        eula = f.read()
    lines = ['#include "shell/embedded.h"', "", "namespace quorel::shell::embedded {", ""]
    lines.append(f"const std::string_view app_config_json = R\"QUOREL({text})QUOREL\";")
    lines.append("const std::string_view eula_markdown{")
    lines.append(cpp_bytes(eula) + ",")
    lines.append(f"  {len(eula)}}};")
    lines.append("")
    lines.append("}  // namespace quorel::shell::embedded")
    write_source(out_path, lines)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "page":
        page(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "config":
        config(*sys.argv[2:])
    else:
        sys.exit(__doc__)
