// The bridge to the native core. Only api/index.ts may import this module; everything else goes
// through api.
//
// Commands are POSTs to the core's quorel:// scheme handler. Events come the other way: the core calls
// window.__QUOREL__.emit(event, payloadJson) with the payload as a function argument.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: BridgeEvent<T>) => void;

export type UnlistenFn = () => void;

/** A JSON argument object, or raw bytes sent as the request body unchanged. */
export type InvokeArgs = Record<string, unknown> | ArrayBuffer | ArrayBufferView;

export interface PhysicalPosition {
  x: number;
  y: number;
}

declare global {
  interface Window {
    __QUOREL__: {
      emit: (event: string, payloadJson: string) => void;
      invoke: typeof invoke;
    };
  }
}

const ORIGIN = "quorel://localhost";
const WINDOW_MOVED = "quorel://window-moved";

function isRaw(args: unknown): args is ArrayBuffer | ArrayBufferView {
  return args instanceof ArrayBuffer || ArrayBuffer.isView(args);
}

function requestFor(args: InvokeArgs | undefined): RequestInit {
  if (isRaw(args)) {
    // A view over the caller's own bytes: a recording is megabytes, and a typed array that windows a
    // larger buffer must send only its own part.
    const bytes =
      args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    return {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body: bytes as Uint8Array<ArrayBuffer>,
    };
  }
  return {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args ?? {}),
  };
}

function mediaType(response: Response): string {
  return (response.headers.get("Content-Type") ?? "").split(";")[0].trim().toLowerCase();
}

async function answerOf(what: string, response: Response): Promise<unknown> {
  if (response.status === 400) {
    // The core's failures are JSON strings; callers take the rejection value itself as the text.
    const text = await response.text();
    let error: unknown;
    try {
      error = JSON.parse(text);
    } catch {
      error = text;
    }
    throw error;
  }
  if (response.status !== 200) {
    throw `${what}: the core answered with HTTP status ${response.status}`;
  }
  const type = mediaType(response);
  if (type === "application/octet-stream") return response.arrayBuffer();
  if (type === "application/json") return JSON.parse(await response.text());
  throw `${what}: the core answered with unexpected content type "${type}"`;
}

async function post(path: string, args?: InvokeArgs): Promise<unknown> {
  const response = await fetch(`${ORIGIN}/${path}`, requestFor(args));
  return answerOf(path, response);
}

/** Runs a core command. Rejects with the core's error text (a string) when the command fails. */
let firstInvokeMarked = false;

export function invoke<T = unknown>(command: string, args?: InvokeArgs): Promise<T> {
  // A user-timing mark, so start-up can be measured from outside without instrumenting the core.
  if (!firstInvokeMarked) {
    firstInvokeMarked = true;
    performance.mark("quorel:first-invoke");
  }
  return post(`ipc/${command}`, args) as Promise<T>;
}

/** Asks the shell to move the window with the mouse button that is down. */
export async function startDragging(): Promise<void> {
  await post("shell/start_dragging");
}

// One entry per listen call, so the same function registered twice is removed once per unlisten.
interface Registration {
  handler: EventHandler<unknown>;
}

const listeners = new Map<string, Set<Registration>>();

export function listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let registrations = listeners.get(event);
  if (!registrations) {
    registrations = new Set();
    listeners.set(event, registrations);
  }
  const registration: Registration = { handler: handler as EventHandler<unknown> };
  registrations.add(registration);
  const unlisten = () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(registration);
    if (current.size === 0) listeners.delete(event);
  };
  return Promise.resolve(unlisten);
}

/** The current window's moved notification; the position is the outer one in physical pixels. */
export function listenWindowMoved(handler: EventHandler<PhysicalPosition>): Promise<UnlistenFn> {
  return listen(WINDOW_MOVED, handler);
}

// Called by the core. It must never throw back into the core's script call, so every failure ends
// here as a console error.
export function emit(event: string, payloadJson: string): void {
  try {
    const registrations = listeners.get(event);
    if (!registrations || registrations.size === 0) return;
    const payload: unknown = JSON.parse(payloadJson);
    // A handler may unlisten others or listen anew while this delivery runs: the snapshot keeps new
    // registrations out of it, the membership check keeps removed ones out.
    for (const registration of [...registrations]) {
      if (!registrations.has(registration)) continue;
      try {
        registration.handler({ event, payload });
      } catch (error) {
        console.error(`quorel: a listener of "${event}" failed:`, error);
      }
    }
  } catch (error) {
    console.error(`quorel: could not deliver event "${event}":`, error);
  }
}

window.__QUOREL__ = { emit, invoke };
