import { ChevronRight, CircleCheck, ExternalLink } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import * as api from "../../api";
import type { Platform, SimpleResult, UpdateInfo } from "../../api";
import { failureText } from "../../lib/failureText";
import { wordCount } from "../../lib/vocabulary";
import { ErrorLine } from "./parts";
import Toggle from "./Toggle";

const UPDATE_STATUS_MS = 4000;
const AUTO_UPDATE_FIRST_CHECK_MS = 3000;
const NOT_SAVED = "The setting could not be saved.";

export function usePreferences() {
  const [alwaysShowOverlay, setAlwaysShowOverlay] = useState(true);
  const [autoStart, setAutoStart] = useState(false);
  const [autoUpdate, setAutoUpdate] = useState(true);
  const [preferencesError, setPreferencesError] = useState("");

  /** Shows `next` only once the core has stored it; otherwise the switch keeps its value and the core's text shows. */
  const store = async (save: () => Promise<SimpleResult>, show: () => void) => {
    let result: SimpleResult;
    try {
      result = await save();
    } catch (failure) {
      setPreferencesError(failureText(failure, NOT_SAVED));
      return false;
    }
    if (!result.success) {
      setPreferencesError(result.error || NOT_SAVED);
      return false;
    }
    show();
    setPreferencesError("");
    return true;
  };

  const toggleAlwaysShowOverlay = () => {
    const next = !alwaysShowOverlay;
    void store(() => api.setAlwaysShowOverlay(next), () => setAlwaysShowOverlay(next));
  };

  const toggleAutoStart = () => {
    const next = !autoStart;
    void store(() => api.setAutoStart(next), () => setAutoStart(next));
  };

  const toggleAutoUpdate = async () => {
    const next = !autoUpdate;
    if (!(await store(() => api.setAutoUpdate(next), () => setAutoUpdate(next))) || !next) return;
    // Outlives the panel on purpose: a version found shows as the card at the next opening.
    setTimeout(() => void api.checkForUpdates(true), AUTO_UPDATE_FIRST_CHECK_MS);
  };

  const apply = (overlay?: boolean, start?: boolean, update?: boolean) => {
    if (overlay !== undefined) setAlwaysShowOverlay(overlay);
    if (start !== undefined) setAutoStart(start);
    if (update !== undefined) setAutoUpdate(update);
  };

  return {
    alwaysShowOverlay,
    autoStart,
    autoUpdate,
    preferencesError,
    toggleAlwaysShowOverlay,
    toggleAutoStart,
    toggleAutoUpdate,
    apply,
  };
}

export function useUpdates() {
  const [checkingUpdate, setCheckingUpdate] = useState(false);
  const [updateStatus, setUpdateStatus] = useState("");
  const [pendingUpdate, setPendingUpdate] = useState<UpdateInfo | null>(null);
  // False only once the core has said this build has no address to check at.
  const [configured, setConfigured] = useState(true);
  const checking = useRef(false);

  useEffect(() => {
    let live = true;
    api.getUpdateCheckConfigured().then(
      (answer) => live && setConfigured(answer !== false),
      () => {},
    );
    const unsubscribe = api.onUpdateAvailable((info) => setPendingUpdate(info));
    api.getPendingUpdate().then(
      (info) => live && info && setPendingUpdate(info),
      () => {},
    );
    return () => {
      live = false;
      unsubscribe();
    };
  }, []);

  const checkNow = async () => {
    if (checking.current) return;
    checking.current = true;
    setCheckingUpdate(true);
    setUpdateStatus("");
    const result = await api.checkForUpdates(true);
    checking.current = false;
    setCheckingUpdate(false);
    // A newer version needs no text: "update-available" opens the card.
    if (!result.success) setUpdateStatus("Offline");
    else if (!result.info?.available) setUpdateStatus("Up to date");
    setTimeout(() => setUpdateStatus(""), UPDATE_STATUS_MS);
  };

  const download = async () => {
    if (!pendingUpdate) return;
    try {
      await api.openUrl(pendingUpdate.download_url);
      await api.clearPendingUpdate();
    } catch {
      return; // the update stays pending, and the card stays
    }
    setPendingUpdate(null);
  };

  const later = async () => {
    try {
      await api.clearPendingUpdate();
    } catch {
      return;
    }
    setPendingUpdate(null);
    setUpdateStatus("");
  };

  return { checkingUpdate, updateStatus, pendingUpdate, configured, checkNow, download, later };
}

type PreferencesState = ReturnType<typeof usePreferences>;
type UpdatesState = ReturnType<typeof useUpdates>;

function SwitchRow({ label, enabled, onToggle }: { label: string; enabled: boolean; onToggle: () => void }) {
  return (
    <div className="flex items-center justify-between gap-2">
      <span className="text-xs text-zinc-300">{label}</span>
      <Toggle enabled={enabled} onToggle={onToggle} label={label} />
    </div>
  );
}

function UpdateCard({ info, updates }: { info: UpdateInfo; updates: UpdatesState }) {
  return (
    <div className="border-t border-zinc-800 pt-3">
      <div data-testid="update-card" className="rounded-lg border border-blue-500/30 bg-blue-500/10 p-3">
        <div className="flex items-center gap-2 text-xs text-blue-200">
          <CircleCheck size={14} className="shrink-0 text-blue-400" />
          Quorel v{info.latest_version} is available (you have v{info.current_version}).
        </div>
        <div className="mt-2 flex gap-2">
          <button
            type="button"
            onClick={updates.download}
            className="flex items-center gap-1 rounded bg-blue-600 px-3 py-1 text-xs hover:bg-blue-500"
          >
            Download
            <ExternalLink size={11} />
          </button>
          <button type="button" onClick={updates.later} className="rounded px-3 py-1 text-xs text-zinc-400 hover:bg-zinc-700 hover:text-white">
            Later
          </button>
        </div>
      </div>
    </div>
  );
}

interface PreferencesSectionProps {
  prefs: PreferencesState;
  updates: UpdatesState;
  platform: Platform;
  vocabularyEntries: number;
  onOpenVocabulary: () => void;
}

export function PreferencesSection({ prefs, updates, platform, vocabularyEntries, onOpenVocabulary }: PreferencesSectionProps) {
  const { pendingUpdate, updateStatus } = updates;
  return (
    <section className="border-t border-zinc-800 pt-6">
      <div className="mb-3 text-xs text-zinc-400">Preferences</div>
      <div className="flex flex-col gap-3">
        <button type="button" onClick={onOpenVocabulary} className="group flex w-full items-center justify-between">
          <span className="text-xs text-zinc-300">Vocabulary</span>
          <span className="flex items-center gap-1 text-xs text-zinc-500 group-hover:text-zinc-300">
            {wordCount(vocabularyEntries)}
            <ChevronRight size={14} />
          </span>
        </button>
        <SwitchRow label="Show Status Indicator" enabled={prefs.alwaysShowOverlay} onToggle={prefs.toggleAlwaysShowOverlay} />
        <SwitchRow
          label={platform === "win32" ? "Start with Windows" : "Start at login"}
          enabled={prefs.autoStart}
          onToggle={prefs.toggleAutoStart}
        />
        {!updates.configured ? (
          <div data-testid="updates-not-configured" className="text-xs text-zinc-500">
            Updates are not configured for this build.
          </div>
        ) : (
          <div className="flex items-center justify-between gap-2">
            <span className="flex items-center gap-2 text-xs text-zinc-300">
              Automatic Updates
              {!pendingUpdate &&
                (updateStatus ? (
                  <span className={`text-[10px] ${updateStatus === "Offline" ? "text-yellow-400" : "text-zinc-400"}`}>
                    {updateStatus}
                  </span>
                ) : (
                  <button
                    type="button"
                    onClick={updates.checkNow}
                    disabled={updates.checkingUpdate}
                    className="text-[10px] text-blue-400/80 hover:text-blue-400 disabled:opacity-50"
                  >
                    {updates.checkingUpdate ? "checking..." : "Check now"}
                  </button>
                ))}
            </span>
            <Toggle enabled={prefs.autoUpdate} onToggle={prefs.toggleAutoUpdate} label="Automatic Updates" />
          </div>
        )}
        {pendingUpdate && <UpdateCard info={pendingUpdate} updates={updates} />}
      </div>
      <ErrorLine text={prefs.preferencesError} testId="preferences-error" />
    </section>
  );
}
