import { LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import * as api from "../api";
import type { Platform, VocabularyEntry } from "../api";
import { useEscapeKey } from "../hooks/useEscapeKey";
import { EngineSection, useEngine } from "./settings/Engine";
import { EnhancementSection, useEnhancer } from "./settings/Enhancement";
import { HotkeySection, useHotkey } from "./settings/Hotkey";
import { loadSettings } from "./settings/loadState";
import { MicrophoneSection, useMicrophone } from "./settings/Microphone";
import { PreferencesSection, usePreferences, useUpdates } from "./settings/Preferences";
import VocabularyPage from "./VocabularyPage";

export interface SettingsProps {
  onClose: () => void;
}

const CARD = "rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-white";

/** The configuration panel. Every opening mounts it afresh and reads every value from the core again. */
export default function Settings({ onClose }: SettingsProps) {
  const [loaded, setLoaded] = useState(false);
  const [view, setView] = useState<"main" | "vocabulary">("main");
  const [version, setVersion] = useState("");
  // Until the core's answer arrives; only the Windows build keeps the Windows names.
  const [platform, setPlatform] = useState<Platform>("darwin");
  const [vocabulary, setVocabulary] = useState<VocabularyEntry[]>([]);
  const mic = useMicrophone();
  const hotkey = useHotkey();
  const engine = useEngine();
  const prefs = usePreferences();
  const updates = useUpdates();
  const enhancer = useEnhancer();
  const panelRef = useRef<HTMLDivElement>(null);

  // Escape closes the view shown as its own close control does: the vocabulary editor goes back here.
  useEscapeKey(view === "vocabulary" ? () => setView("main") : onClose);

  // The panel holds the keyboard focus, so Tab starts at its first control and no key goes elsewhere.
  useEffect(() => {
    if (loaded && view === "main") panelRef.current?.focus();
  }, [loaded, view]);

  // The reads go out together and are applied in one render; a failed one leaves its default.
  // The hooks' own subscriptions and reads have started already and are never overwritten here.
  useEffect(() => {
    let live = true;
    void loadSettings().then((read) => {
      if (!live) return;
      mic.apply(read.devices);
      hotkey.apply(read.hotkey);
      engine.apply(read.modelStatus, read.engineStatus);
      prefs.apply(read.alwaysShowOverlay, read.autoStart, read.autoUpdate);
      if (read.version !== undefined) setVersion(read.version);
      if (read.platform !== undefined) setPlatform(read.platform);
      enhancer.apply(read.enhancerEnabled, read.openRouterKey, read.enhancerModel, read.enhancerDefaultModel);
      if (read.vocabulary !== undefined) setVocabulary(read.vocabulary);
      setLoaded(true);
    });
    return () => {
      live = false;
    };
    // Once per opening: the apply functions of later renders would do the same.
  }, []);

  // The editor's one door to the core. The list as sent is kept: the cleaned form shows at the next opening.
  const saveVocabulary = async (entries: VocabularyEntry[]): Promise<string | null> => {
    const result = await api.setVocabulary(entries);
    if (!result.success) return result.error || "Could not save vocabulary";
    setVocabulary(entries);
    return null;
  };

  if (!loaded) {
    return (
      <div data-testid="settings" className={`flex h-full w-full justify-center ${CARD}`}>
        <LoaderCircle size={18} className="animate-spin text-zinc-500" />
      </div>
    );
  }

  if (view === "vocabulary") {
    return (
      <VocabularyPage
        entries={vocabulary}
        onSave={saveVocabulary}
        onBack={() => setView("main")}
        sentToOpenRouter={enhancer.savedOpenRouterKey !== null && enhancer.enhancerEnabled}
      />
    );
  }

  // The card fills the window, whatever height the screen leaves it: the header with "Close" stays,
  // the sections scroll beneath it.
  return (
    <div
      ref={panelRef}
      data-testid="settings"
      role="dialog"
      aria-labelledby="settings-title"
      tabIndex={-1}
      className={`flex h-full w-full flex-col gap-6 outline-none ${CARD}`}
    >
      <header className="flex shrink-0 items-center justify-between">
        <h1 id="settings-title" className="text-sm font-semibold">
          Quorel Settings
        </h1>
        <button type="button" onClick={onClose} className="rounded px-2 py-1 text-xs text-zinc-400 hover:bg-zinc-700 hover:text-white">
          Close
        </button>
      </header>
      <div data-testid="settings-sections" className="eula-scroll -mr-2 flex min-h-0 flex-1 flex-col gap-6 overflow-y-auto pr-2">
        <MicrophoneSection mic={mic} />
        <HotkeySection state={hotkey} platform={platform} />
        <EngineSection engine={engine} />
        <EnhancementSection enhancer={enhancer} />
        <PreferencesSection
          prefs={prefs}
          updates={updates}
          platform={platform}
          vocabularyEntries={vocabulary.length}
          onOpenVocabulary={() => setView("vocabulary")}
        />
        <p className="mt-4 text-center text-xs text-zinc-600">v{version || "..."}</p>
      </div>
    </div>
  );
}
