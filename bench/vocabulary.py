#!/usr/bin/python3
"""The vocabulary editor with a full list, beside its floor: the time from the click on "Vocabulary" in
the settings panel to the first frame painted after the editor is shown with 200 entries of 10
spellings, and from the click on "Add" with one entry typed (199 entries before) to the first frame
painted after the new row is in and the fields are empty again. The real program under WebDriver, its
settings opened by a second launch as a user does.

The floor is the same DOM work in a blank page: build/quorel_floor loads a page with the program's own
stylesheet in a window of the panel's size, holding the settings panel as the program drew it; it puts
in the editor as the program drew it (the same elements, built with the DOM's calls, as React builds
them), then appends the new row and empties the two fields, each timed to the first frame painted
after it, as in the program. Program and floor take turns in each round of the same run, and every
round is printed. Runs inside scripts/with-session, optionally under load:
  scripts/with-session bench/vocabulary.py [ROUNDS] [--load N]
--load N runs N busy workers (stress-ng, stopping by themselves) for the whole run."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import BUILD, PROGRAM, Launch  # noqa: E402
from webdriver import Driver  # noqa: E402

FLOOR = os.path.join(BUILD, "quorel_floor")
ENTRIES = 200
SPELLINGS = 10
FLOOR_REPEATS = 3

EDITOR = "document.querySelector('[data-testid=vocabulary]')"
ROWS = f"{EDITOR}?.querySelectorAll('ul > li').length ?? 0"
# A save that has lasted 100 ms disables the rows' buttons until its answer.
SAVING = f"{EDITOR}.querySelector('li > button:disabled')"
PANEL_TITLE = "[...document.querySelectorAll('h1')].some(h => h.textContent === 'Quorel Settings')"

# Runs `action`, then resolves with the milliseconds until the first frame painted after `done()` holds.
# The page is watched for every change (and once per task, for changes that are only properties).
TIMED = """
const timed = (action, done) => new Promise((resolve) => {
  const start = performance.now();
  let over = false;
  const check = () => {
    if (over || !done()) return;
    over = true;
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
  };
  const observer = new MutationObserver(check);
  observer.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
  const poll = () => { check(); if (!over) setTimeout(poll, 1); };
  action();
  check();
  poll();
});
"""

# A node as a plain tree, for the floor to build again with the DOM's calls.
DESCRIBE = """
const describe = (node) => node.nodeType === Node.TEXT_NODE ? node.data : {
  ns: node.namespaceURI, tag: node.localName,
  attrs: [...node.attributes].map((a) => [a.name, a.value]),
  children: [...node.childNodes].filter((c) => c.nodeType === Node.ELEMENT_NODE || c.nodeType === Node.TEXT_NODE)
    .map(describe),
};
"""

SET_FIELDS = """
const set = (label, value) => {
  const input = document.querySelector(`${arguments[0]} input[aria-label="${label}"]`);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', {bubbles: true}));
};
"""

FLOOR_PAGE = """<!doctype html><html class="%(html_class)s"><head><meta charset="utf-8"><style>%(css)s</style></head>
<body class="%(body_class)s"><div id="root"></div><script>
const panel = %(panel)s, editor = %(editor)s, row = %(row)s;
const build = (node) => {
  if (typeof node === 'string') return document.createTextNode(node);
  const element = document.createElementNS(node.ns, node.tag);
  for (const [name, value] of node.attrs) element.setAttribute(name, value);
  for (const child of node.children) element.appendChild(build(child));
  return element;
};
const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
const root = document.getElementById('root');
const timed = async (action) => {
  const start = performance.now();
  action();
  await frame();
  return performance.now() - start;
};
(async () => {
  const results = [];
  for (let repeat = 0; repeat < %(repeats)d; ++repeat) {
    root.replaceChildren(build(panel));
    await frame();
    const open = await timed(() => root.replaceChildren(build(editor)));
    // The list as it stands before the add: one row less, and the entry typed into the fields.
    const list = root.querySelector('ul');
    list.lastElementChild.remove();
    const fields = root.querySelectorAll('input');
    fields[0].value = 'added one, added two';
    fields[1].value = 'Added';
    await frame();
    const add = await timed(() => {
      list.appendChild(build(row));
      for (const field of fields) field.value = '';
    });
    results.push({open, add});
  }
  document.title = JSON.stringify(results);
})();
</script></body></html>
"""


def vocabulary(count):
    return [{"heard": [f"entry {i} spelling {j}" for j in range(SPELLINGS)], "write": f"Entry {i}"}
            for i in range(count)]


def open_settings(run, page):
    subprocess.run([str(run.wrapper)], check=True, capture_output=True, timeout=30)
    run.exit_file.unlink()  # the second launch's; the first program still runs
    page.wait_until(f"return {PANEL_TITLE} && !!document.querySelector('[data-testid=engine]')")


def program_round(run, page, capture):
    """One opening of the editor with the full list and one add; the page's own clock."""
    ok, answer = page.invoke("set_vocabulary", {"entries": vocabulary(ENTRIES)})
    assert ok == "ok", answer
    open_settings(run, page)
    if capture is not None:
        capture["panel"] = page.run(DESCRIBE + "return describe(document.getElementById('root').firstElementChild)")
    opened = page.run_async(TIMED + f"""
const done = arguments[arguments.length - 1];
const button = [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Vocabulary'));
timed(() => button.click(), () => ({ROWS}) === {ENTRIES}).then(done);""")
    if capture is not None:
        capture["editor"] = page.run(DESCRIBE + "return describe(document.getElementById('root').firstElementChild)")
        capture["size"] = page.run("return [window.innerWidth, window.innerHeight]")
    # One entry less, then the add that brings the list back to its limit.
    page.run(f"{EDITOR}.querySelectorAll('ul > li')[{ENTRIES - 1}].querySelector('button[aria-label^=Remove]').click()")
    page.wait_until(f"return ({ROWS}) === {ENTRIES - 1} && !{SAVING}")
    page.run(SET_FIELDS + "set('Heard as', 'added one, added two'); set('Write as', 'Added');",
             "[data-testid=vocabulary]")
    added = page.run_async(TIMED + f"""
const done = arguments[arguments.length - 1];
const button = [...{EDITOR}.querySelectorAll('button')].find((b) => b.textContent === 'Add');
const fields = [...{EDITOR}.querySelectorAll('input')];
timed(() => button.click(), () => ({ROWS}) === {ENTRIES} && fields.every((f) => f.value === '')
  && !{SAVING}).then(done);""")
    # The core's part of the add: the same list sent again, as the page sends it.
    saved = page.run_async(f"""
const done = arguments[arguments.length - 1];
const start = performance.now();
window.__QUOREL__.invoke('set_vocabulary', {{entries: {json.dumps(vocabulary(ENTRIES))}}})
  .then(() => done(performance.now() - start), (e) => done(-1));""")
    if capture is not None:
        capture["row"] = page.run(DESCRIBE + f"return describe({EDITOR}.querySelectorAll('ul > li')[{ENTRIES - 1}])")
    page.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    page.wait_until(f"return {PANEL_TITLE}")
    page.run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    page.wait_until(f"return !{PANEL_TITLE}")
    return {"open": opened, "add": added, "save call": saved}


def floor_round(page_file, size):
    floor = subprocess.Popen([FLOOR, "--page", str(page_file), str(size[0]), str(size[1])],
                             stdout=subprocess.PIPE, text=True)
    try:
        line = ""
        deadline = time.monotonic() + 60
        while not line.startswith("[") and time.monotonic() < deadline:
            line = floor.stdout.readline()
        runs = json.loads(line)
        return {name: statistics.median(r[name] for r in runs) for name in ("open", "add")}
    finally:
        floor.terminate()
        floor.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rounds", type=int, nargs="?", default=5)
    parser.add_argument("--load", type=int, default=0, help="busy workers beside the run")
    options = parser.parse_args()
    load = None
    if options.load:
        # Bounded: the workers stop by themselves even if this script is killed.
        load = subprocess.Popen(["stress-ng", "--cpu", str(options.load), "--timeout", "900s", "--quiet"])
    driver = Driver()
    results = []
    try:
        with tempfile.TemporaryDirectory() as root:
            root = Path(root)
            # The session's keyring then holds the acceptance: the program below starts as the pill.
            accept = Launch(root / "accept", PROGRAM)
            page = driver.start(str(accept.wrapper), settled=False)
            ok, answer = page.invoke("accept_eula")
            assert ok == "ok", answer
            page.close()
            accept.exit_code()
            run = Launch(root / "program", PROGRAM)
            page = driver.start(str(run.wrapper))
            page.wait_until("return !!document.querySelector('[data-testid=status-pill]')", timeout=30)
            # The first round draws what the floor's page holds: the panel, the editor and the new row.
            capture = {}
            first = program_round(run, page, capture)
            css = page.run("return [...document.styleSheets].flatMap((s) => [...s.cssRules]).map((r) => r.cssText).join('\\n')")
            size = capture["size"]
            classes = page.run("return [document.documentElement.className, document.body.className]")
            page_file = root / "floor.html"
            page_file.write_text(FLOOR_PAGE % {
                "html_class": classes[0], "body_class": classes[1], "css": css.replace("</", "<\\/"),
                "panel": json.dumps(capture["panel"]), "editor": json.dumps(capture["editor"]),
                "row": json.dumps(capture["row"]), "repeats": FLOOR_REPEATS})
            print(f"window {size[0]}x{size[1]}; ms from the click to the first frame painted after; "
                  f"floor: median of {FLOOR_REPEATS} in one start of the blank page", flush=True)
            print(f"round 0 (not counted) program open {first['open']:.1f} add {first['add']:.1f}", flush=True)
            for number in range(1, options.rounds + 1):
                floor = floor_round(page_file, size)
                program = program_round(run, page, None)
                results.append((program, floor))
                print(f"round {number}: load {os.getloadavg()[0]:.1f}  open {program['open']:.1f} against "
                      f"{floor['open']:.1f} ({program['open'] / floor['open']:.1f}x)  add {program['add']:.1f} against "
                      f"{floor['add']:.1f} ({program['add'] / floor['add']:.1f}x), of which the save call {program['save call']:.1f}",
                      flush=True)
            page.close()
            run.exit_code()
    finally:
        driver.stop()
        if load is not None:
            load.terminate()
            load.wait(timeout=10)
    for name in ("open", "add"):
        ours = [p[name] for p, _ in results]
        floors = [f[name] for _, f in results]
        ratios = [p[name] / f[name] for p, f in results]
        print(f"{name}: program {statistics.median(ours):.1f} ms ({min(ours):.1f}-{max(ours):.1f}), floor "
              f"{statistics.median(floors):.1f} ms ({min(floors):.1f}-{max(floors):.1f}), ratio "
              f"{statistics.median(ratios):.1f}x ({min(ratios):.1f}-{max(ratios):.1f})")


if __name__ == "__main__":
    main()
