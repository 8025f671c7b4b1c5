import { CircleCheck, ExternalLink, LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import * as api from "../../api";
import { ENHANCER_MODEL_HINT, ENHANCER_MODEL_INVALID, ENHANCER_MODEL_PATTERN, overrideError, overrideToStore } from "./modelOverride";
import { ErrorLine, SectionLabel } from "./parts";
import Toggle from "./Toggle";

const MODEL_SAVE_DEBOUNCE_MS = 300;
const SAVED_BADGE_MS = 2000;
const CONNECT_FAILED = "Connection failed. Please try again.";
const NOT_SAVED = "The setting could not be saved.";
/** How often the panel asks whether a key the keyring has not taken yet has been stored. */
const KEY_SAVING_POLL_MS = 1000;
const KEY_NOT_SAVED = "The key could not be saved to the keyring: ";

type Timer = ReturnType<typeof setTimeout>;

/** The model override: validated as typed, stored once typing pauses, "Saved" only once the core has stored it. */
function useModelOverride() {
  const [enhancerModel, setEnhancerModel] = useState("");
  const [enhancerModelError, setEnhancerModelError] = useState("");
  const [enhancerModelSaved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState("");
  const lastSaved = useRef("");
  const badgeTimer = useRef<Timer | undefined>(undefined);
  const live = useRef(true);
  const saveSeq = useRef(0);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      clearTimeout(badgeTimer.current);
    };
  }, []);

  // Every change of the text, by the user, the loading or a disconnect, replaces the pending save;
  // unmounting drops it.
  useEffect(() => {
    const wanted = overrideToStore(enhancerModel, lastSaved.current);
    if (!wanted) return;
    const timer = setTimeout(async () => {
      const seq = ++saveSeq.current;
      const result = await api.setEnhancerModel(wanted.value);
      // A later save has been sent meanwhile: its answer decides.
      if (!live.current || seq !== saveSeq.current) return;
      if (!result.success) {
        setSaveError(result.error || NOT_SAVED);
        return;
      }
      lastSaved.current = wanted.value ?? "";
      setSaveError("");
      setSaved(true);
      clearTimeout(badgeTimer.current);
      badgeTimer.current = setTimeout(() => setSaved(false), SAVED_BADGE_MS);
    }, MODEL_SAVE_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [enhancerModel]);

  const edit = (text: string) => {
    setEnhancerModel(text);
    setEnhancerModelError(overrideError(text));
  };

  /** The stored override, tested as stored: one written by other means may not fit the pattern. */
  const apply = (stored: string | null | undefined) => {
    if (stored === undefined) return;
    const saved = stored ?? "";
    lastSaved.current = saved;
    setEnhancerModel(saved);
    if (saved && !ENHANCER_MODEL_PATTERN.test(saved)) setEnhancerModelError(ENHANCER_MODEL_INVALID);
  };

  const clear = () => {
    setEnhancerModel("");
    setEnhancerModelError("");
  };

  return { enhancerModel, enhancerModelError, enhancerModelSaved, saveError, edit, apply, clear };
}

export function useEnhancer() {
  const [enhancerEnabled, setEnhancerEnabled] = useState(false);
  const [savedOpenRouterKey, setSavedOpenRouterKey] = useState<true | null>(null);
  const [oauthConnecting, setOauthConnecting] = useState(false);
  const [oauthError, setOauthError] = useState("");
  // The signed-in key on its way into the keyring: "saving" while the core still holds it, "saved"
  // once the keyring took it after a wait; null when it was stored at once.
  const [keySaving, setKeySaving] = useState<"saving" | "saved" | null>(null);
  const [enhancerError, setEnhancerError] = useState("");
  const [enhancerDefaultModel, setEnhancerDefaultModel] = useState("");
  const override = useModelOverride();

  /** Stores the switch; it shows `next` only when the core has stored it. */
  const storeEnabled = async (next: boolean) => {
    const result = await api.setEnhancerEnabled(next);
    if (result.success) {
      setEnhancerEnabled(next);
      setEnhancerError("");
    } else {
      setEnhancerError(result.error || NOT_SAVED);
    }
  };

  /** Follows a key the keyring has not taken yet until it has, or has refused it. */
  const followKeySaving = async () => {
    const saving = await api.getKeySaving().catch(() => null);
    if (saving?.saving) setKeySaving("saving");
  };

  useEffect(() => {
    if (keySaving !== "saving") return;
    const timer = setInterval(() => {
      api.getKeySaving().then((saving) => {
        if (saving.saving) return;
        if (saving.error) {
          // The key is gone: the user signs in again.
          setKeySaving(null);
          setSavedOpenRouterKey(null);
          setOauthError(KEY_NOT_SAVED + saving.error);
        } else {
          setKeySaving("saved");
        }
      }, () => {});
    }, KEY_SAVING_POLL_MS);
    return () => clearInterval(timer);
  }, [keySaving]);

  const connect = async () => {
    setOauthConnecting(true);
    setOauthError("");
    setKeySaving(null);
    const result = await api.startOpenRouterOAuth();
    if (result.success) {
      setSavedOpenRouterKey(true);
      await followKeySaving();
      await storeEnabled(true);
    } else if (result.error !== api.OAUTH_CANCELLED) {
      setOauthError(result.error || CONNECT_FAILED);
    }
    setOauthConnecting(false);
  };

  // The core then ends the waiting sign-in with the cancellation text, which shows nothing.
  const cancelConnect = () => {
    api.cancelOpenRouterOAuth().catch(() => {});
  };

  // Only a key the core has really deleted ends the connection: otherwise transcripts would still
  // go to the service while the panel said they did not.
  const disconnect = async () => {
    const result = await api.disconnectOpenRouter();
    if (!result.success) {
      setEnhancerError(result.error || "Could not disconnect.");
      return;
    }
    setSavedOpenRouterKey(null);
    setKeySaving(null);
    setEnhancerEnabled(false);
    setEnhancerError("");
    override.clear();
  };

  const toggle = () => {
    // Refinement cannot be switched on without a key.
    if (savedOpenRouterKey === null && !enhancerEnabled) return;
    void storeEnabled(!enhancerEnabled);
  };

  const apply = (enabled?: boolean, key?: true | null, model?: string | null, defaultModel?: string) => {
    if (enabled !== undefined) setEnhancerEnabled(enabled);
    if (key !== undefined) setSavedOpenRouterKey(key);
    if (key) void followKeySaving();
    override.apply(model);
    if (defaultModel !== undefined) setEnhancerDefaultModel(defaultModel);
  };

  return {
    enhancerEnabled,
    savedOpenRouterKey,
    oauthConnecting,
    oauthError,
    keySaving,
    enhancerError,
    enhancerDefaultModel,
    override,
    connect,
    cancelConnect,
    disconnect,
    toggle,
    apply,
  };
}

type EnhancerState = ReturnType<typeof useEnhancer>;

function ModelOverride({ enhancer }: { enhancer: EnhancerState }) {
  const { override } = enhancer;
  const invalid = override.enhancerModelError !== "";
  return (
    <details className="mt-3">
      <summary className="cursor-pointer text-xs text-zinc-500 hover:text-zinc-400">Advanced</summary>
      <div className="mt-2 flex items-center gap-2 text-xs text-zinc-500">
        <label htmlFor="enhancer-model">Model override</label>
        {override.enhancerModelSaved && <span className="text-green-400">Saved</span>}
      </div>
      <input
        id="enhancer-model"
        type="text"
        spellCheck={false}
        value={override.enhancerModel}
        placeholder={enhancer.enhancerDefaultModel || ENHANCER_MODEL_HINT}
        onChange={(event) => override.edit(event.target.value)}
        className={`mt-1 w-full rounded border bg-zinc-800 px-2 py-1.5 font-mono text-xs text-white outline-none ${
          invalid ? "border-red-500/70 focus:border-red-500" : "border-zinc-700 focus:border-blue-500"
        }`}
      />
      <ErrorLine text={override.enhancerModelError} />
      <ErrorLine text={override.saveError} />
    </details>
  );
}

export function EnhancementSection({ enhancer }: { enhancer: EnhancerState }) {
  return (
    <section className="border-t border-zinc-800 pt-6">
      <SectionLabel>AI Enhancement via OpenRouter</SectionLabel>
      {enhancer.savedOpenRouterKey ? (
        <>
          <div className="flex items-center justify-between gap-2">
            <div className="flex items-center gap-2 text-xs">
              <CircleCheck size={14} className="text-green-400" />
              <span className="font-medium text-green-400">Connected</span>
              <button type="button" onClick={enhancer.disconnect} className="text-zinc-500 hover:text-red-400">
                Disconnect
              </button>
            </div>
            <Toggle enabled={enhancer.enhancerEnabled} onToggle={enhancer.toggle} label="AI Enhancement" />
          </div>
          {enhancer.keySaving === "saving" && (
            <span role="status" className="mt-1 flex items-center gap-1 text-xs text-zinc-400">
              <LoaderCircle size={12} className="animate-spin" />
              Saving to the keyring...
            </span>
          )}
          {enhancer.keySaving === "saved" && (
            <span role="status" className="mt-1 block text-xs text-green-400">
              Saved
            </span>
          )}
          <ErrorLine text={enhancer.enhancerError} testId="enhancer-error" />
          <ModelOverride enhancer={enhancer} />
        </>
      ) : (
        <>
          <button
            type="button"
            onClick={enhancer.connect}
            disabled={enhancer.oauthConnecting}
            className="flex items-center gap-2 rounded bg-zinc-700 px-3 py-1.5 text-xs enabled:hover:bg-zinc-600 disabled:bg-zinc-800 disabled:text-zinc-600"
          >
            {enhancer.oauthConnecting ? (
              <>
                <LoaderCircle size={12} className="animate-spin" />
                Waiting for browser...
              </>
            ) : (
              <>
                <ExternalLink size={12} />
                Connect with OpenRouter
              </>
            )}
          </button>
          {enhancer.oauthConnecting && (
            <button type="button" onClick={enhancer.cancelConnect} className="mt-2 block text-xs text-zinc-400 hover:text-zinc-200">
              Cancel
            </button>
          )}
          <ErrorLine text={enhancer.oauthError} />
        </>
      )}
    </section>
  );
}
