// Turns the raw texts that reach the toast (the core's error texts, the page's own texts and the hint
// sentinels) into a heading, a body and a severity. Matching on the texts keeps the known cases
// cheap; anything new falls back to a generic toast.

export const HOTKEY_HOLD_HINT_KEY = "__quorel:hint:hotkey-hold__";
export const CAPTURE_CAP_HINT_KEY = "__quorel:hint:capture-cap__";
/** A recording stopped so soon after its start that nothing was captured: a double tap. */
export const QUICK_TAP_HINT_KEY = "__quorel:hint:quick-tap__";
/** No tray shows the icon, so its menu is out of reach: the application menu's entry stands in. */
export const NO_TRAY_HINT_KEY = "__quorel:hint:no-tray__";
/** The core's text for a start that set its unusable settings file aside. */
const SETTINGS_UNREADABLE = "settings file unreadable: ";
const KEPT_AS = "kept as ";

export type ToastSeverity = "error" | "hint";

/** The page's texts for a press while the model is not ready, by what keeps it from being ready. */
export const MODEL_NOT_READY = "Model not ready — open Settings to download";
export const MODEL_STILL_LOADING = "model still loading";
const MODEL_LOAD_FAILED = "model load failed: ";
// Followed by the missing files' names: some are missing in a build that downloads them; any are
// missing in a build without a download, where the user places them.
const MODEL_FILES_MISSING = "model files missing: ";
const MODEL_FILES_NOT_PLACED = "model files not placed: ";
const MODEL_FOLDER_UNREADABLE = "model folder unreadable: ";
const FOUR_FILES = 4;

/** What the engine last reported, enough to tell a load under way or failed from a missing model. */
export interface ModelLoadState {
  loading: boolean;
  loadError: string | null;
}

/** What the model folder holds, as the core's model status tells it. */
export interface ModelFilesState {
  configured: boolean;
  missing: string[];
  folder_error: string | null;
}

/** "a", "a and b", "a, b and c". */
export function listNames(names: readonly string[]): string {
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

/**
 * The toast text for a press while the model is not ready. `files` is the folder as read at the press,
 * when the engine had nothing to say; with none missing, the press has just started the model's load.
 */
export function modelNotReadyText(status: ModelLoadState | null, files?: ModelFilesState): string {
  if (status?.loading) return MODEL_STILL_LOADING;
  if (status?.loadError) return MODEL_LOAD_FAILED + status.loadError;
  if (!files) return MODEL_NOT_READY;
  if (files.missing.length === 0) return MODEL_STILL_LOADING;
  if (files.folder_error) return MODEL_FOLDER_UNREADABLE + files.folder_error;
  if (!files.configured) return MODEL_FILES_NOT_PLACED + files.missing.join(", ");
  if (files.missing.length < FOUR_FILES) return MODEL_FILES_MISSING + files.missing.join(", ");
  return MODEL_NOT_READY;
}

const namesIn = (raw: string, prefix: string) => raw.slice(prefix.length).split(", ");

export interface ErrorContent {
  heading: string;
  body: string;
  severity: ToastSeverity;
  /** The body is a text of the core's that its log holds whole: a toast too small for it may cut it short. */
  logged?: boolean;
}

interface Rule {
  match: RegExp;
  // A function for the rules whose body is the failure's own text.
  content: ErrorContent | ((raw: string) => ErrorContent);
}

const FALLBACK: ErrorContent = {
  heading: "Something went wrong",
  body: "Try again, or restart Quorel if this keeps happening.",
  severity: "error",
};

function sentinel(key: string): RegExp {
  return new RegExp(`^${key}$`);
}

// First match wins. The paste markers come before the permission words on purpose: a paste failure
// can also say "access denied", while the markers never appear in a microphone failure. The two step
// prefixes of paste_text are markers too, as the cause after "copy: " comes from the clipboard
// backend and need not name the clipboard.
// No rule uses the g flag: a global regex keeps lastIndex between test() calls.
const RULES: readonly Rule[] = [
  {
    match: sentinel(HOTKEY_HOLD_HINT_KEY),
    content: {
      heading: "Tap, don't hold",
      body: "Tap your hotkey once to start, then tap again to stop. No need to hold it down.",
      severity: "hint",
    },
  },
  {
    match: sentinel(CAPTURE_CAP_HINT_KEY),
    content: {
      heading: "Recording wrapped up early",
      body: "Quorel records up to about 6.5 minutes at a time. Everything up to that point has been pasted.",
      severity: "hint",
    },
  },
  {
    match: sentinel(QUICK_TAP_HINT_KEY),
    content: {
      heading: "Stopped right after it started",
      body: "The hotkey was pressed again right after the start, too soon for any speech. Tap once, speak, then tap again.",
      severity: "hint",
    },
  },
  {
    match: sentinel(NO_TRAY_HINT_KEY),
    content: {
      heading: "No tray icon on this desktop",
      body: "To open Settings, start Quorel again, e.g. from the application menu. Right-click its menu entry to quit.",
      severity: "hint",
    },
  },
  {
    // Says where the old file went, which no other rule may take for its words.
    match: new RegExp(`^${SETTINGS_UNREADABLE}`),
    content: (raw) => {
      const told = raw.slice(SETTINGS_UNREADABLE.length);
      return {
        heading: "Settings file unreadable",
        body: told.startsWith(KEPT_AS)
          ? `Quorel started with default settings. Your old file is kept as ${told.slice(KEPT_AS.length)}`
          : "Quorel started with default settings. Its old file could not be kept; the log says why.",
        severity: "error",
      };
    },
  },
  {
    // First after the hints: a load error may say anything, also words of the rules below.
    match: new RegExp(`^${MODEL_LOAD_FAILED}`),
    // What to do comes first: a long load error is cut at its end.
    content: (raw) => ({
      heading: "Speech model failed to load",
      body: `Open Settings and press Repair model. ${raw.slice(MODEL_LOAD_FAILED.length)}`,
      severity: "error",
      logged: true,
    }),
  },
  {
    match: new RegExp(`^${MODEL_FOLDER_UNREADABLE}`),
    content: (raw) => ({
      heading: "Model folder unreadable",
      body: `Quorel cannot open the model folder (${raw.slice(MODEL_FOLDER_UNREADABLE.length)}). Check its permissions, then press again.`,
      severity: "error",
    }),
  },
  {
    match: new RegExp(`^${MODEL_FILES_MISSING}`),
    content: (raw) => ({
      heading: "Speech model incomplete",
      body: `The model folder lacks ${listNames(namesIn(raw, MODEL_FILES_MISSING))}. Open Settings and press Download Model.`,
      severity: "error",
    }),
  },
  {
    match: new RegExp(`^${MODEL_FILES_NOT_PLACED}`),
    content: (raw) => {
      const missing = namesIn(raw, MODEL_FILES_NOT_PLACED);
      const what = missing.length === FOUR_FILES ? "the speech model's four files" : listNames(missing);
      return {
        heading: "Speech model not installed",
        body: `Put ${what} in the model folder shown in Settings, then press again.`,
        severity: "error",
      };
    },
  },
  {
    match: new RegExp(`^${MODEL_STILL_LOADING}$`),
    content: {
      heading: "Speech model still loading",
      body: "Quorel is getting the speech recognition model ready. Try again in a moment.",
      severity: "error",
    },
  },
  {
    // The core's own word when a recording reached it without a model: nothing says here whether this
    // build downloads one, so the panel, which knows, is where the user is sent.
    match: /model not loaded/i,
    content: {
      heading: "Speech model not ready",
      body: "Open Settings: its speech model section says what the model still needs.",
      severity: "error",
    },
  },
  {
    match: /model not ready/i,
    content: {
      heading: "Speech model not ready",
      body: "Open Settings to download the speech recognition model.",
      severity: "error",
    },
  },
  {
    match: /no audio captured/i,
    content: {
      heading: "No audio detected",
      body: "Check that your microphone is connected and that Quorel has microphone permission.",
      severity: "error",
    },
  },
  {
    // No microphone at all: the settings' list then holds only "Default", so there is none to pick.
    match: /no default input device/i,
    content: {
      heading: "No microphone found",
      body: "Your desktop's sound system lists no microphone. Connect one, then try again.",
      severity: "error",
    },
  },
  {
    match: /build_input_stream|default_input_config|stream\.play|unsupported sample format/i,
    content: {
      heading: "Microphone unavailable",
      body: "Quorel couldn't open your microphone. Try unplugging and reconnecting it, or pick a different mic in Settings.",
      severity: "error",
    },
  },
  {
    match: /sound server did not answer/i,
    content: {
      heading: "Sound system not answering",
      body: "Quorel couldn't reach PulseAudio or PipeWire. Check that it is running, then try again.",
      severity: "error",
    },
  },
  {
    // The focused window did not take the paste; the transcript was left on the clipboard.
    match: /^paste not taken: /,
    content: {
      heading: "Couldn't paste the transcript",
      body: "The focused window didn't take the paste. The transcript is on the clipboard: click into a text field and paste it.",
      severity: "error",
    },
  },
  {
    match: /^copy: |^paste keystroke: |paste failed|clipboard|sendinput|cgevent/i,
    content: {
      heading: "Couldn't paste the transcript",
      body: "To recover it, choose Copy Last Transcript from the tray menu, then paste into a focused text field.",
      severity: "error",
    },
  },
  {
    // The core's keyring texts say what happened and what to do: shown as they are.
    match: /^Your keyring is locked/,
    content: (raw) => ({ heading: "Keyring locked", body: raw, severity: "error" }),
  },
  {
    match: /^No keyring service is running/,
    content: (raw) => ({ heading: "No keyring", body: raw, severity: "error" }),
  },
  {
    match: /^The keyring did not answer/,
    content: (raw) => ({ heading: "Keyring not answering", body: raw, severity: "error" }),
  },
  {
    match: /secret service|keyring/i,
    content: {
      heading: "Keyring unavailable",
      body: "Quorel keeps your licence acceptance in the desktop keyring. Unlock it when asked, or install gnome-keyring or KWallet, then try again.",
      severity: "error",
    },
  },
  {
    match: /permission|tcc|not authorized|access denied/i,
    content: {
      heading: "Microphone permission needed",
      body: "Grant Quorel access to your microphone in your operating system's privacy settings.",
      severity: "error",
    },
  },
  {
    match: /no speech detected|empty transcript/i,
    content: {
      heading: "No speech detected",
      body: "Try speaking closer to the microphone, a little louder, or for longer.",
      severity: "error",
    },
  },
  {
    match: /timed out/i,
    content: {
      heading: "That took too long",
      body: "Quorel stopped waiting for this dictation. Try again.",
      severity: "error",
    },
  },
  {
    // A keyring that cannot be read has its own texts (above); this one means the keyring was read
    // and the acceptance is gone from it, removed while Quorel ran. The gate shows again at the next
    // start; the settings have nothing for this.
    match: /eula|terms/i,
    content: {
      heading: "Couldn't confirm the license terms",
      body: "Your acceptance of the license terms is no longer in the keyring. Quit Quorel and start it again to accept them.",
      severity: "error",
    },
  },
];

/**
 * The table's own record for `raw` (shared: callers must not change it); a model load failure gets
 * a record of its own that carries the load error.
 */
export function classifyError(raw: string | null | undefined): ErrorContent {
  if (!raw) return FALLBACK;
  const content = RULES.find((rule) => rule.match.test(raw))?.content ?? FALLBACK;
  return typeof content === "function" ? content(raw) : content;
}
