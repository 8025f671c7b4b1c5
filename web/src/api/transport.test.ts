import { afterEach, describe, expect, it, vi } from "vitest";
import { emit, invoke, listen, startDragging, type UnlistenFn } from "./transport";

function answer(status: number, contentType: string, body: BodyInit): Response {
  return new Response(body, { status, headers: { "Content-Type": contentType } });
}

function mockFetch(response: Response | Error) {
  const fetch = vi.fn<typeof globalThis.fetch>(async () => {
    if (response instanceof Error) throw response;
    return response;
  });
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

function sent(fetch: ReturnType<typeof mockFetch>) {
  expect(fetch).toHaveBeenCalledTimes(1);
  const [url, init] = fetch.mock.calls[0];
  return { url, init: init!, contentType: (init!.headers as Record<string, string>)["Content-Type"] };
}

describe("requests", () => {
  it.each([
    ["an argument object", { deviceId: null, n: 2 }, '{"deviceId":null,"n":2}'],
    ["no argument", undefined, "{}"],
  ])("sends %s as JSON", async (_, args, body) => {
    const fetch = mockFetch(answer(200, "application/json", "null"));
    await invoke("start_capture", args);
    const { url, init, contentType } = sent(fetch);
    expect(url).toBe("quorel://localhost/ipc/start_capture");
    expect(init.method).toBe("POST");
    expect(contentType).toBe("application/json");
    expect(init.body).toBe(body);
  });

  it("sends exactly a typed array's own bytes, without copying, when it windows a larger buffer", async () => {
    const buffer = new ArrayBuffer(32);
    new Float32Array(buffer).set([1, 2, 3, 4, 5, 6, 7, 8]);
    const samples = new Float32Array(buffer, 8, 3); // 3, 4, 5
    const fetch = mockFetch(answer(200, "application/json", "null"));

    await invoke("transcribe_pcm", samples);

    const { init, contentType } = sent(fetch);
    expect(contentType).toBe("application/octet-stream");
    const body = init.body as Uint8Array;
    expect(body).toBeInstanceOf(Uint8Array);
    expect(body.buffer).toBe(buffer);
    expect([body.byteOffset, body.byteLength]).toEqual([8, 12]);
    expect(Array.from(new Float32Array(body.buffer, body.byteOffset, 3))).toEqual([3, 4, 5]);
  });

  it("sends a bare ArrayBuffer raw, whole", async () => {
    const buffer = new Uint8Array([0x7b, 0x7d, 0, 1]).buffer; // starts like "{}" on purpose
    const fetch = mockFetch(answer(200, "application/json", "null"));
    await invoke("transcribe_pcm", buffer);
    const { init, contentType } = sent(fetch);
    expect(contentType).toBe("application/octet-stream");
    expect(Array.from(init.body as Uint8Array)).toEqual([0x7b, 0x7d, 0, 1]);
  });

  it("starts a window drag through the shell path", async () => {
    const fetch = mockFetch(answer(200, "application/json", "null"));
    await expect(startDragging()).resolves.toBeUndefined();
    expect(sent(fetch).url).toBe("quorel://localhost/shell/start_dragging");
  });
});

describe("answers", () => {
  it.each([
    ["a JSON record", "application/json", '{"a":[1,"x"]}', { a: [1, "x"] }],
    ["JSON null", "application/json", "null", null],
    ["JSON with a charset parameter", "application/json; charset=utf-8", '"0.1.0"', "0.1.0"],
  ])("resolves with %s decoded", async (_, type, body, value) => {
    mockFetch(answer(200, type, body));
    await expect(invoke("x")).resolves.toEqual(value);
  });

  it("resolves with the raw bytes as an ArrayBuffer", async () => {
    const samples = new Float32Array([0.5, -0.25]);
    mockFetch(answer(200, "application/octet-stream", samples.slice().buffer));
    const result = await invoke<ArrayBuffer>("stop_capture");
    expect(result).toBeInstanceOf(ArrayBuffer);
    expect(Array.from(new Float32Array(result))).toEqual([0.5, -0.25]);
  });

  it("rejects a failed command with the core's text as a plain string", async () => {
    mockFetch(answer(400, "application/json", JSON.stringify("EULA not accepted")));
    const rejection = await invoke("paste_text", { text: "hi" }).catch((e: unknown) => e);
    expect(rejection).toBe("EULA not accepted");
  });

  it("rejects with the fetch error itself when the request cannot be made", async () => {
    const failure = new TypeError("Load failed");
    mockFetch(failure);
    await expect(invoke("get_version")).rejects.toBe(failure);
  });

  it.each([
    ["an empty JSON body", answer(200, "application/json", ""), SyntaxError],
    ["another status", answer(500, "application/json", "null"), /get_version.*500/],
    ["an unknown content type", answer(200, "text/html", "<p>"), /get_version.*text\/html/],
  ])("rejects %s", async (_, response, expected) => {
    mockFetch(response);
    const rejection = await invoke("get_version").catch((e: unknown) => e);
    if (expected instanceof RegExp) expect(rejection).toMatch(expected);
    else expect(rejection).toBeInstanceOf(expected);
  });
});

describe("events", () => {
  const stops: UnlistenFn[] = [];
  afterEach(() => stops.splice(0).forEach((stop) => stop()));
  const on = async (event: string, handler: Parameters<typeof listen>[1]) => {
    const stop = await listen(event, handler);
    stops.push(stop);
    return stop;
  };

  it("is reachable by the core as window.__QUOREL__", () => {
    expect(window.__QUOREL__.emit).toBe(emit);
    expect(window.__QUOREL__.invoke).toBe(invoke);
  });

  it("delivers the parsed payload to every listener of that event only", async () => {
    const progress = vi.fn();
    const other = vi.fn();
    await on("download-progress", progress);
    await on("engine-status-changed", other);

    emit("download-progress", '{"type":"progress","percentage":40}');

    expect(progress).toHaveBeenCalledExactlyOnceWith({
      event: "download-progress",
      payload: { type: "progress", percentage: 40 },
    });
    expect(other).not.toHaveBeenCalled();
  });

  it("never throws back to the core: a failing handler is logged and the others still run", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    await on("show-settings", () => {
      throw new Error("boom");
    });
    await on("show-settings", after);

    expect(() => emit("show-settings", "null")).not.toThrow();
    expect(after).toHaveBeenCalledOnce();
    expect(consoleError).toHaveBeenCalledOnce();

    expect(() => emit("show-settings", "{not json")).not.toThrow();
    expect(after).toHaveBeenCalledOnce();
    expect(consoleError).toHaveBeenCalledTimes(2);
  });

  it("stops delivering to a listener after its unlisten, leaving the others", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = await on("hotkey-pressed", first);
    await on("hotkey-pressed", second);

    stopFirst();
    emit("hotkey-pressed", '"Ctrl+Space"');

    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
  });

  it("treats the same function listened twice as two registrations", async () => {
    const handler = vi.fn();
    const stop = await on("cancel-recording", handler);
    await on("cancel-recording", handler);
    stop();
    emit("cancel-recording", "null");
    expect(handler).toHaveBeenCalledOnce();
  });

  it("skips a listener that an earlier one removed during the same delivery", async () => {
    const second = vi.fn();
    let stopSecond: UnlistenFn = () => {};
    await on("capture-cap-reached", () => stopSecond());
    stopSecond = await on("capture-cap-reached", second);
    emit("capture-cap-reached", "null");
    expect(second).not.toHaveBeenCalled();
  });
});
