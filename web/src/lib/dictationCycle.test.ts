import { describe, expect, it } from "vitest";
import { type CycleEffect, type CycleEvent, type CycleState, INITIAL_CYCLE, QUICK_STOP_MS, step } from "./dictationCycle";
import { CAPTURE_CAP_HINT_KEY, HOTKEY_HOLD_HINT_KEY, QUICK_TAP_HINT_KEY } from "./errorMessages";

const SPOKEN = 1_000;
const SAMPLES = new Float32Array([0.25, -0.5]);
const READY: CycleState = { ...INITIAL_CYCLE, modelLoaded: true };

/** An event at a time; outcomes of the core are of the generation the state has when they arrive. */
type Timed = [number, CycleEvent | ((state: CycleState) => CycleEvent)];

const press: CycleEvent = { type: "press" };
const hold: CycleEvent = { type: "longPress" };
const cap: CycleEvent = { type: "capReached" };
const started = (s: CycleState): CycleEvent => ({ type: "started", gen: s.gen, start: s.start });
const captured = (samples: Float32Array) => (s: CycleState): CycleEvent => ({ type: "captured", gen: s.gen, samples });
const transcribed = (text: string | null, message: string | null = null) => (s: CycleState): CycleEvent => ({
  type: "transcribed",
  gen: s.gen,
  result: { success: text !== null, text, message, error: null },
});
const pasted = (ok: boolean, error: string | null = null) => (s: CycleState): CycleEvent => ({ type: "pasted", gen: s.gen, ok, error });

/** A press at 0 whose recording has started. */
const RECORDING: Timed[] = [
  [0, press],
  [10, started],
];
/** What follows a stop: the samples, transcribed and pasted. */
const TO_PASTED: Timed[] = [
  [SPOKEN, captured(SAMPLES)],
  [SPOKEN, transcribed("x")],
  [SPOKEN, pasted(true)],
];

/** A dictation up to the paste's answer: pressed at 0, recording, stopped at SPOKEN, transcribed. */
const UP_TO_PASTE: Timed[] = [
  [0, press],
  [10, started],
  [SPOKEN, press],
  [SPOKEN, captured(SAMPLES)],
  [SPOKEN, transcribed("hello ")],
];

function run(events: Timed[], from: CycleState = READY) {
  let state = from;
  let last: CycleEffect[] = [];
  for (const [now, event] of events) {
    const next = step(state, typeof event === "function" ? event(state) : event, now);
    state = next.state;
    last = next.effects;
  }
  return { state, last };
}

describe("dictation cycle", () => {
  it.each<[string, Timed[], Partial<CycleState>, CycleEffect[]]>([
    ["a press starts a recording", [[0, press]], { phase: "starting", start: 1, startedAt: 0 }, [{ type: "startCapture", gen: 0, start: 1 }]],
    ["the start's answer makes it recording", [[0, press], [10, started]], { phase: "recording" }, []],
    ["the next press stops it", [[0, press], [10, started], [SPOKEN, press]], { phase: "processing", quickStop: false }, [{ type: "stopCapture", gen: 0 }]],
    ["a press while starting stops it, and the late start's answer keeps it stopped", [[0, press], [SPOKEN, press], [SPOKEN, started]], { phase: "processing" }, []],
    ["the samples are transcribed", UP_TO_PASTE.slice(0, 4), { phase: "processing" }, [{ type: "transcribe", gen: 0, samples: SAMPLES }]],
    ["the transcript is pasted", UP_TO_PASTE, { phase: "pasting" }, [{ type: "paste", gen: 0, text: "hello " }]],
    ["a paste's answer ends the cycle", [...UP_TO_PASTE, [SPOKEN, pasted(true)]], { phase: "idle", errorMsg: "" }, []],
    [
      "a cancel goes back to idle and drops both hints",
      [[0, hold], [0, press], [10, { type: "cancel" }]],
      { phase: "idle", capHint: false, holdHint: false },
      [{ type: "cancelCapture" }],
    ],
    [
      "a start's answer after a cancel and a new press stays quiet",
      [[0, press], [5, { type: "cancel" }], [10, press], [20, () => ({ type: "started", gen: 0, start: 1 })]],
      { phase: "starting", start: 2 },
      [],
    ],
    ["a cancel while transcribing changes nothing", [...UP_TO_PASTE.slice(0, 3), [SPOKEN, { type: "cancel" }]], { phase: "processing" }, []],
  ])("%s", (_, events, state, effects) => {
    const out = run(events);
    expect(out.state).toMatchObject(state);
    expect(out.last).toEqual(effects);
  });

  it("asks why no model runs instead of starting, and toasts the answer", () => {
    expect(run([[0, press]], INITIAL_CYCLE)).toEqual({ state: INITIAL_CYCLE, last: [{ type: "checkModel" }] });
    const out = run([[0, press], [1, { type: "toast", text: "No model" }]], INITIAL_CYCLE);
    expect(out.state).toMatchObject({ phase: "error", errorMsg: "No model", gen: 1 });
    expect(out.last).toEqual([{ type: "armToastTimer" }]);
  });

  describe("a press while the last recording is transcribed or pasted", () => {
    it.each<[string, number, boolean]>([
      ["one press queues the next recording", 1, true],
      ["a second press takes it back", 2, false],
      ["a third queues it again", 3, true],
    ])("%s", (_, presses, queued) => {
      for (const upTo of [3, UP_TO_PASTE.length]) {
        const events: Timed[] = [...UP_TO_PASTE.slice(0, upTo), ...Array.from({ length: presses }, (): Timed => [SPOKEN + 50, press])];
        expect(run(events).state).toMatchObject({ phase: upTo === 3 ? "processing" : "pasting", queued });
      }
    });

    it("starts the queued recording once the paste is answered, before the hold hint, which waits for the next paste", () => {
      const events: Timed[] = [
        [0, hold],
        ...UP_TO_PASTE,
        [SPOKEN + 50, press],
        [SPOKEN + 100, pasted(true)],
      ];
      const out = run(events);
      expect(out.state).toMatchObject({ phase: "starting", queued: false, holdHint: true, startedAt: SPOKEN + 100, start: 2 });
      expect(out.last).toEqual([{ type: "startCapture", gen: 0, start: 2 }]);
      const next = run([[3_000, started], [4_000, press], ...TO_PASTED], out.state);
      expect(next.state).toMatchObject({ phase: "error", errorMsg: HOTKEY_HOLD_HINT_KEY, holdHint: false });
    });

    it("drops the cap hint of the recording before when the queued one starts", () => {
      const events: Timed[] = [...RECORDING, [SPOKEN, cap], ...TO_PASTED.slice(0, 2), [SPOKEN, press], TO_PASTED[2]];
      expect(run(events).state).toMatchObject({ phase: "starting", capHint: false });
    });

    it.each<[string, Timed, string]>([
      ["a failed paste", [SPOKEN, pasted(false, "xdotool: no display")], "xdotool: no display"],
      ["a paste refused without a text", [SPOKEN, pasted(false)], "Paste failed"],
      ["the watchdog", [SPOKEN, { type: "deadline" }], "transcription timed out"],
      ["a failure of the stop path", [SPOKEN, (s) => ({ type: "failed", gen: s.gen, text: "core gone" })], "core gone"],
    ])("shows %s's toast first, and takes the queued press back", (_, failure, text) => {
      const out = run([...UP_TO_PASTE, [SPOKEN, press], failure]);
      expect(out.state).toMatchObject({ phase: "error", errorMsg: text, queued: false, gen: 1 });
      expect(out.last).toEqual([{ type: "armToastTimer" }]);
      // The press that dismisses the toast starts the next recording.
      const after = run([[SPOKEN * 3, press]], out.state);
      expect(after.state).toMatchObject({ phase: "starting", errorMsg: "" });
      expect(after.last).toEqual([{ type: "clearToastTimer" }, { type: "startCapture", gen: 1, start: 2 }]);
    });
  });

  describe("hints", () => {
    const silent = new Float32Array();
    it.each<[string, number, Array<Timed[1]>, string]>([
      ["a quick tap that brought no samples", QUICK_STOP_MS - 1, [captured(silent)], QUICK_TAP_HINT_KEY],
      ["a quick tap that brought no speech", QUICK_STOP_MS - 1, [captured(SAMPLES), transcribed(null, "No speech detected")], QUICK_TAP_HINT_KEY],
      ["a spoken recording with no samples", QUICK_STOP_MS, [captured(silent)], "No audio captured"],
      ["a spoken recording with no speech", SPOKEN, [captured(SAMPLES), transcribed(null)], "No speech detected"],
      ["a spoken recording the core found silent", SPOKEN, [captured(SAMPLES), transcribed(null, "Only silence")], "Only silence"],
    ])("%s", (_, stopAt, outcomes, text) => {
      const events: Timed[] = [...RECORDING, [stopAt, press], ...outcomes.map((e): Timed => [stopAt, e])];
      expect(run(events).state).toMatchObject({ phase: "error", errorMsg: text });
    });

    it.each<[string, Timed[], Partial<CycleState>]>([
      ["the cap hint follows the paste of the capped recording", [...RECORDING, [SPOKEN, cap]], { errorMsg: CAPTURE_CAP_HINT_KEY, holdHint: false }],
      ["a hold while recording stops it, and its hint follows the paste", [...RECORDING, [SPOKEN, hold]], { errorMsg: HOTKEY_HOLD_HINT_KEY }],
      ["a hold while idle waits for the next paste", [[0, hold], ...RECORDING, [SPOKEN, press]], { errorMsg: HOTKEY_HOLD_HINT_KEY }],
      ["the cap hint wins over the hold hint, and drops it", [[0, hold], ...RECORDING, [SPOKEN, cap]], { errorMsg: CAPTURE_CAP_HINT_KEY, holdHint: false }],
    ])("%s", (_, toStop, state) => {
      const out = run([...toStop, ...TO_PASTED]);
      expect(out.state).toMatchObject({ phase: "error", capHint: false, ...state });
    });

    it("loses a queued cap hint to a real toast, and keeps a queued hold hint", () => {
      const events: Timed[] = [[0, hold], ...RECORDING, [SPOKEN, cap], [SPOKEN, (s) => ({ type: "failed", gen: s.gen, text: "boom" })]];
      expect(run(events).state).toMatchObject({ phase: "error", errorMsg: "boom", capHint: false, holdHint: true });
    });

    it("ignores the cap and a hold's stop when nothing is recorded", () => {
      expect(run([[0, cap]]).state).toEqual(READY);
      expect(run([[0, hold]]).state).toEqual({ ...READY, holdHint: true });
    });
  });

  it("ignores whatever comes back from a stop path a toast has abandoned", () => {
    const toPasting = run(UP_TO_PASTE);
    const timedOut = run([[SPOKEN, { type: "deadline" }]], toPasting.state);
    expect(timedOut.state).toMatchObject({ phase: "error", gen: 1 });
    for (const late of [pasted(true), pasted(false), transcribed("late"), captured(SAMPLES)]) {
      expect(step(timedOut.state, late(toPasting.state), SPOKEN)).toEqual({ state: timedOut.state, effects: [] });
    }
  });

  it.each<[string, Timed[], Partial<CycleState>]>([
    ["a notice shows while idle", [[0, { type: "notice", text: "settings set aside" }]], { phase: "error", errorMsg: "settings set aside" }],
    ["a notice waits for no recording", [[0, press], [0, { type: "notice", text: "n" }]], { phase: "starting", errorMsg: "" }],
    ["a failure shows whatever the cycle does", [[0, press], [0, { type: "toast", text: "mic gone" }]], { phase: "error", errorMsg: "mic gone" }],
    ["the watchdog is quiet outside processing and pasting", [...RECORDING, [20, { type: "deadline" }]], { phase: "recording" }],
    ["a toast ends after its time", [[0, { type: "toast", text: "t" }], [1, { type: "toastExpired" }]], { phase: "idle", errorMsg: "" }],
    ["the toast's end of one dismissed leaves the next recording alone", [[0, { type: "toast", text: "t" }], [1, press], [2, { type: "toastExpired" }]], { phase: "starting" }],
    ["the model's state is kept for the next press", [[0, { type: "modelLoaded", loaded: false }], [1, press]], { phase: "idle", modelLoaded: false }],
  ])("%s", (_, events, state) => {
    expect(run(events).state).toMatchObject(state);
  });
});
