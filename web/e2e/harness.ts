// The built page in Debian's Chromium, served over HTTP from 127.0.0.1, with the core played by a
// fetch stand-in for quorel:// that the page's own transport calls.

import { readFile } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, inject } from "vitest";

const CHROMIUM = process.env.QUOREL_CHROMIUM ?? "/usr/bin/chromium";

// Playwright itself starts Chromium with a fresh temporary profile (--user-data-dir) and removes it.
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".map": "application/json",
  ".png": "image/png",
};

/** What the fake core answers to one call of a command. */
export type Reply =
  | { ok: unknown }
  | { err: string }
  /** A raw answer: these samples as little-endian 32-bit floats. */
  | { floats: number[] }
  /** The call waits until the test releases it. */
  | { hold: true };

interface Call {
  command: string;
  /** The JSON argument object, or { floats } for a raw body. */
  args: unknown;
}

/** Per command: one answer for every call, or a list used in turn (its last one then stays). */
export type Answers = Record<string, Reply | Reply[]>;

const ACCEPTED = { accepted: true, currentHash: "0".repeat(64), text: "Accepted terms." };

const BASE_ANSWERS: Answers = {
  get_platform: { ok: "linux" },
  get_eula_status: { ok: ACCEPTED },
  get_always_show_overlay: { ok: true },
};

interface Served {
  url: string;
  close(): Promise<void>;
}

async function serve(dir: string): Promise<Served> {
  const server: Server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    try {
      if (path.includes("..")) throw new Error("outside");
      const body = await readFile(join(dir, path === "/" ? "index.html" : path));
      response.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    // The page styles its scroll bars; the web view shows them.
    ignoreDefaultArgs: ["--hide-scrollbars"],
    timeout: 30_000,
  });
}

// Runs in the page before its own script. Serialised by Playwright: it must not use anything from
// this module.
function installFakeCore(answers: Answers) {
  type Held = { command: string; resolve: (reply: Reply) => void };
  const calls: Call[] = [];
  const held: Held[] = [];
  const queues: Record<string, Reply[]> = {};
  for (const [command, reply] of Object.entries(answers)) queues[command] = Array.isArray(reply) ? [...reply] : [reply];

  const next = (command: string): Reply => {
    const queue = queues[command];
    if (!queue || queue.length === 0) return { ok: null };
    return queue.length > 1 ? queue.shift()! : queue[0];
  };
  const respond = (reply: Reply): Response => {
    if ("err" in reply) {
      return new Response(JSON.stringify(reply.err), { status: 400, headers: { "Content-Type": "application/json" } });
    }
    if ("floats" in reply) {
      return new Response(new Float32Array(reply.floats).buffer, {
        headers: { "Content-Type": "application/octet-stream" },
      });
    }
    return new Response(JSON.stringify("ok" in reply ? reply.ok : null), {
      headers: { "Content-Type": "application/json" },
    });
  };

  const pageFetch = window.fetch.bind(window);
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = input instanceof Request ? input.url : String(input);
    if (!url.startsWith("quorel://localhost/")) return pageFetch(input, init);
    const path = url.slice("quorel://localhost/".length);
    const command = path.startsWith("ipc/") ? path.slice(4) : path;
    const body = init?.body;
    let args: unknown = null;
    if (typeof body === "string") args = JSON.parse(body);
    else if (body instanceof Uint8Array) {
      // slice() copies exactly the view's bytes, from offset 0.
      args = { floats: Array.from(new Float32Array((body as Uint8Array).slice().buffer)) };
    }
    calls.push({ command, args });
    let reply = next(command);
    if ("hold" in reply) reply = await new Promise<Reply>((resolve) => held.push({ command, resolve }));
    return respond(reply);
  };

  Object.assign(window, {
    __core: {
      calls,
      answer(command: string, reply: Reply | Reply[]) {
        queues[command] = Array.isArray(reply) ? [...reply] : [reply];
      },
      release(command: string, reply: Reply) {
        const index = held.findIndex((h) => h.command === command);
        if (index < 0) return false;
        held.splice(index, 1)[0].resolve(reply);
        return true;
      },
    },
  });
}

interface CoreInPage {
  calls: Call[];
  answer(command: string, reply: Reply | Reply[]): void;
  release(command: string, reply: Reply): boolean;
}

declare global {
  interface Window {
    __core: CoreInPage;
  }
}

/** The page, opened on the served build with the fake core installed. */
export class PageUnderTest {
  constructor(
    readonly page: Page,
    private readonly base: string,
  ) {}

  async open(answers: Answers = {}): Promise<this> {
    await this.page.addInitScript(installFakeCore, { ...BASE_ANSWERS, ...answers });
    await this.page.goto(`${this.base}/index.html`);
    await this.page.waitForFunction(() => !!window.__QUOREL__ && !!window.__core);
    return this;
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.page.evaluate(([e, p]) => window.__QUOREL__.emit(e as string, JSON.stringify(p)), [event, payload]);
  }

  calls(...only: string[]): Promise<Call[]> {
    return this.page.evaluate(
      (names) => window.__core.calls.filter((c) => names.length === 0 || names.includes(c.command)),
      only,
    );
  }

  async sent(command: string): Promise<unknown[]> {
    return (await this.calls(command)).map((c) => c.args);
  }

  async waitForCalls(command: string, count = 1): Promise<unknown[]> {
    await this.page.waitForFunction(
      ([name, n]) => window.__core.calls.filter((c) => c.command === name).length >= (n as number),
      [command, count],
    );
    return this.sent(command);
  }

  answer(command: string, reply: Reply | Reply[]): Promise<void> {
    return this.page.evaluate(([c, s]) => window.__core.answer(c as string, s as Reply), [command, reply] as const);
  }

  /** Answers a held call; waits for the call first. */
  async release(command: string, reply: Reply): Promise<void> {
    await this.page.waitForFunction(
      ([c, s]) => window.__core.release(c as string, s as Reply),
      [command, reply] as const,
    );
  }

  /**
   * Stops the fake clock the page was opened with: from here on its time moves only as the test says.
   * Installed, Playwright's clock goes on with real time, so a timer the test counts out would also
   * run by however long the machine takes between two steps.
   */
  async pauseClock(): Promise<void> {
    // The page's time runs with the real one since the install: a minute ahead is ahead of it.
    await this.page.clock.pauseAt(Date.now() + 60_000);
  }

  appState(): Promise<string | null> {
    return this.page.evaluate(() => document.querySelector("[data-app-state]")?.getAttribute("data-app-state") ?? null);
  }

  async waitForState(state: string): Promise<void> {
    await this.page.waitForFunction(
      (s) => document.querySelector("[data-app-state]")?.getAttribute("data-app-state") === s,
      state,
    );
  }

  /** The computed value of `color` (a palette colour mixed with transparency as Tailwind does) in this browser. */
  colour(css: string): Promise<string> {
    return this.page.evaluate((value) => {
      const probe = document.createElement("div");
      probe.style.color = value;
      document.body.append(probe);
      const computed = getComputedStyle(probe).color;
      probe.remove();
      return computed;
    }, css);
  }

  async shot(name: string): Promise<void> {
    const dir = process.env.QUOREL_E2E_SHOTS;
    if (dir) await this.page.screenshot({ path: join(dir, `${name}.png`), omitBackground: true });
  }
}

/**
 * One served build and one Chromium for the calling test file, and a fresh window for each test
 * that is closed after it, so that no test sees another's page.
 */
export function browserSuite() {
  let served: Served;
  let browser: Browser;
  let context: BrowserContext | undefined;

  beforeAll(async () => {
    served = await serve(inject("distDir"));
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  const closePage = async () => {
    await context?.close();
    context = undefined;
  };
  afterEach(closePage);

  /**
   * The page in a window of this size; `errors` gathers what the page throws uncaught. Requests for
   * files matching `files.unreachable` fail, as a file the page cannot fetch does; those matching
   * `files.slow` are answered half a second late. With `clock`, the page runs on Playwright's fake
   * clock, which goes with real time until the test pauses it (`pauseClock`).
   */
  const openPage = async (
    viewport: { width: number; height: number },
    answers: Answers = {},
    clock = false,
    files: { unreachable?: string; slow?: string } = {},
  ) => {
    context = await browser.newContext({ viewport });
    const page = await context.newPage();
    if (files.unreachable) await page.route(files.unreachable, (route) => route.abort());
    if (files.slow) {
      await page.route(files.slow, async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        await route.continue();
      });
    }
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    if (clock) await page.clock.install();
    const p = await new PageUnderTest(page, served.url).open(answers);
    return Object.assign(p, { errors });
  };

  return { openPage, closePage };
}

/** Tailwind's mix of a palette colour with transparency. */
export const mix = (oklch: string, percent: number) => `color-mix(in oklab, ${oklch} ${percent}%, transparent)`;

export const PALETTE = {
  zinc300: "oklch(87.1% .006 286.286)",
  zinc700: "oklch(37% .013 285.805)",
  zinc800: "oklch(27.4% .006 286.033)",
  zinc900: "oklch(21% .006 285.885)",
  red400: "oklch(70.4% .191 22.216)",
  red500: "oklch(63.7% .237 25.331)",
  violet600: "oklch(54.1% .281 293.009)",
  amber300: "oklch(87.9% .169 91.605)",
};
