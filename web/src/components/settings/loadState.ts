import * as api from "../../api";

/** What the panel reads at each opening; a member is undefined when its read failed. */
export interface LoadedSettings {
  devices?: api.AudioDevice[];
  hotkey?: string;
  modelStatus?: api.ModelStatus;
  engineStatus?: api.EngineStatus;
  autoStart?: boolean;
  alwaysShowOverlay?: boolean;
  autoUpdate?: boolean;
  version?: string;
  platform?: api.Platform;
  enhancerEnabled?: boolean;
  openRouterKey?: true | null;
  enhancerModel?: string | null;
  enhancerDefaultModel?: string;
  vocabulary?: api.VocabularyEntry[];
}

// A read that answers a value of the wrong shape counts as failed, like a rejected one.
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isText = (v: unknown): v is string => typeof v === "string";
const isObject = (v: unknown): v is object => typeof v === "object" && v !== null;

function settled<T>(result: PromiseSettledResult<unknown>, valid: (v: unknown) => v is T): T | undefined {
  return result.status === "fulfilled" && valid(result.value) ? result.value : undefined;
}

/** The fourteen reads, sent together; resolves once every one has answered or failed. Never rejects. */
export async function loadSettings(): Promise<LoadedSettings> {
  const r = await Promise.allSettled([
    api.listAudioDevices(),
    api.getHotkey(),
    api.getModelStatus(),
    api.getEngineStatus(),
    api.getAutoStart(),
    api.getAlwaysShowOverlay(),
    api.getAutoUpdate(),
    api.getVersion(),
    api.getPlatform(),
    api.getEnhancerEnabled(),
    api.getOpenRouterApiKey(),
    api.getEnhancerModel(),
    api.getEnhancerDefaultModel(),
    api.getVocabulary(),
  ]);
  return {
    devices: settled(r[0], Array.isArray),
    hotkey: settled(r[1], isText),
    modelStatus: settled(r[2], isObject) as api.ModelStatus | undefined,
    engineStatus: settled(r[3], isObject) as api.EngineStatus | undefined,
    autoStart: settled(r[4], isBool),
    alwaysShowOverlay: settled(r[5], isBool),
    autoUpdate: settled(r[6], isBool),
    version: settled(r[7], isText),
    platform: settled(r[8], isText) as api.Platform | undefined,
    enhancerEnabled: settled(r[9], isBool),
    openRouterKey: settled(r[10], (v): v is true | null => v === true || v === null),
    enhancerModel: settled(r[11], (v): v is string | null => v === null || isText(v)),
    enhancerDefaultModel: settled(r[12], isText),
    vocabulary: settled(r[13], Array.isArray),
  };
}
