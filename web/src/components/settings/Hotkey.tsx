import { useEffect, useState } from "react";
import * as api from "../../api";
import type { HotkeyFallback, Platform } from "../../api";
import { displayHotkey, hotkeyFromKeyPress } from "./hotkey";
import { ErrorLine, NoticeBox, SectionLabel } from "./parts";

export function useHotkey() {
  const [hotkey, setHotkey] = useState("");
  const [isCapturingHotkey, setCapturing] = useState(false);
  const [hotkeyError, setHotkeyError] = useState("");
  const [hotkeyWarning, setHotkeyWarning] = useState<string | null>(null);
  const [hotkeyFallback, setHotkeyFallback] = useState<HotkeyFallback | null>(null);

  // From mount, independent of the panel's loading, which never touches these fields.
  useEffect(() => {
    let live = true;
    const unsubscribe = api.onHotkeyFallback((fallback) => setHotkeyFallback(fallback));
    api.getHotkeyFallback().then(
      (fallback) => live && fallback && setHotkeyFallback(fallback),
      () => {},
    );
    api.getHotkeyWarning().then(
      (warning) => live && setHotkeyWarning(warning ?? null),
      () => {},
    );
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);

  // On the window, so it hears presses from anywhere in the panel, the vocabulary view included, and
  // before they reach any control: the Escape that ends a capture does not also close the panel.
  // Removed when the capture ends or the panel goes.
  useEffect(() => {
    if (!isCapturingHotkey) return;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const text = hotkeyFromKeyPress(event);
      if (text === null) return;
      setCapturing(false);
      if (text === "cancel") return;
      if (typeof text !== "string") {
        setHotkeyError(text.refused);
        return;
      }
      api.updateHotkey(text).then(
        (result) => {
          if (result.success) {
            setHotkey(text);
            setHotkeyError("");
            setHotkeyWarning(null);
          } else {
            setHotkeyError(result.error || "Failed to set hotkey");
          }
        },
        () => {},
      );
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [isCapturingHotkey]);

  const startCapture = () => {
    setCapturing(true);
    setHotkeyError("");
  };

  const dismissFallback = () => {
    api.clearHotkeyFallback().then(
      () => setHotkeyFallback(null),
      () => {},
    );
  };

  const apply = (read: string | undefined) => {
    if (read !== undefined) setHotkey(read);
  };

  return { hotkey, isCapturingHotkey, hotkeyError, hotkeyWarning, hotkeyFallback, startCapture, dismissFallback, apply };
}

type HotkeyState = ReturnType<typeof useHotkey>;

const Keys = ({ text }: { text: string }) => <span className="font-mono">{text}</span>;

export function HotkeySection({ state, platform }: { state: HotkeyState; platform: Platform }) {
  const { hotkey, isCapturingHotkey, hotkeyError, hotkeyWarning, hotkeyFallback } = state;
  const shown = (text: string) => displayHotkey(text, platform);
  return (
    <section>
      <SectionLabel>Dictation Hotkey</SectionLabel>
      <div className="flex items-center gap-2">
        <div
          data-testid="hotkey-box"
          className="min-w-0 flex-1 truncate rounded border border-zinc-700 bg-zinc-800 px-2 py-1.5 font-mono text-xs"
        >
          {isCapturingHotkey ? (
            <span className="animate-pulse text-yellow-400">Press a key... (Esc to cancel)</span>
          ) : (
            shown(hotkey || "`")
          )}
        </div>
        <button
          type="button"
          onClick={state.startCapture}
          className="shrink-0 rounded bg-zinc-700 px-3 py-1.5 text-xs hover:bg-zinc-600"
        >
          Change
        </button>
      </div>
      <ErrorLine text={hotkeyError} />
      {hotkeyWarning && !hotkeyError && (
        <NoticeBox testId="hotkey-warning">
          <span className="min-w-0 flex-1">{hotkeyWarning}</span>
        </NoticeBox>
      )}
      {hotkeyFallback && (
        <NoticeBox testId="hotkey-fallback">
          <span className="min-w-0 flex-1">
            Your saved hotkey <Keys text={shown(hotkeyFallback.original)} /> was unavailable. Using{" "}
            <Keys text={shown(hotkeyFallback.fallback)} /> for now; Quorel tries your saved hotkey again next launch.
          </span>
          <button
            type="button"
            onClick={state.dismissFallback}
            className="shrink-0 text-yellow-400/70 hover:text-yellow-300"
          >
            Dismiss
          </button>
        </NoticeBox>
      )}
    </section>
  );
}
