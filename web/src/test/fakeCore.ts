// The core's side of the bridge for tests: answers the page's fetch calls to quorel:// and emits
// events the way the core does, through window.__QUOREL__.emit.

import { vi } from "vitest";

export type Answer =
  | { ok: unknown }
  | { err: string }
  | { raw: ArrayBuffer | ArrayBufferView }
  /** The request itself fails, as fetch does when the bridge is gone. */
  | { broken: Error };

export interface Call {
  command: string;
  /** The parsed JSON argument object, or the raw body's bytes. */
  args: unknown;
  /** A raw body's bytes as they were when sent: fetch copies them then, and the page may let them go. */
  bytes?: Uint8Array;
}

type Responder = (args: unknown) => Answer | Promise<Answer>;

export interface Held {
  release(answer: Answer): Promise<void>;
}

export class FakeCore {
  readonly calls: Call[] = [];
  private readonly standing = new Map<string, Responder>();
  private readonly queued = new Map<string, Responder[]>();

  constructor(answers: Record<string, Answer> = {}) {
    for (const [command, answer] of Object.entries(answers)) this.answer(command, answer);
  }

  /** The answer to every later call of `command`. */
  answer(command: string, answer: Answer | Responder): this {
    this.standing.set(command, typeof answer === "function" ? answer : () => answer);
    return this;
  }

  /** The answer to the next call of `command` only. */
  once(command: string, answer: Answer | Responder): this {
    const queue = this.queued.get(command) ?? [];
    queue.push(typeof answer === "function" ? answer : () => answer);
    this.queued.set(command, queue);
    return this;
  }

  /** Keeps the next call of `command` waiting until the test releases it. */
  hold(command: string): Held {
    let release!: (answer: Answer) => void;
    const pending = new Promise<Answer>((resolve) => (release = resolve));
    this.once(command, () => pending);
    return {
      release: async (answer) => {
        release(answer);
        await Promise.resolve();
      },
    };
  }

  /** The argument objects of every call of `command`, in order. */
  sent(command: string): unknown[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  /** The raw bodies of every call of `command` as they were sent, in order. */
  sentBytes(command: string): Uint8Array[] {
    return this.calls.filter((call) => call.command === command && call.bytes).map((call) => call.bytes!);
  }

  /** The commands in the order the page sent them, optionally only those named. */
  commands(...only: string[]): string[] {
    return this.calls.map((call) => call.command).filter((c) => only.length === 0 || only.includes(c));
  }

  emit(event: string, payload: unknown = null): void {
    window.__QUOREL__.emit(event, JSON.stringify(payload));
  }

  install(): this {
    vi.stubGlobal("fetch", (input: RequestInfo | URL, init?: RequestInit) => this.serve(String(input), init));
    return this;
  }

  private async serve(url: string, init?: RequestInit): Promise<Response> {
    const path = url.replace(/^quorel:\/\/localhost\//, "");
    const command = path.startsWith("ipc/") ? path.slice(4) : path;
    const body = init?.body;
    const args = typeof body === "string" ? JSON.parse(body) : body;
    const bytes = ArrayBuffer.isView(body)
      ? new Uint8Array(body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength))
      : undefined;
    this.calls.push({ command, args, bytes });
    const responder = this.queued.get(command)?.shift() ?? this.standing.get(command) ?? (() => ({ ok: null }));
    const answer = await responder(args);
    if ("broken" in answer) throw answer.broken;
    if ("err" in answer) return json(400, answer.err);
    if ("raw" in answer) {
      return new Response(answer.raw as BodyInit, {
        status: 200,
        headers: { "Content-Type": "application/octet-stream" },
      });
    }
    return json(200, answer.ok);
  }
}

function json(status: number, value: unknown): Response {
  return new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });
}
