import { Mic } from "lucide-react";
import { useEffect, useState } from "react";
import * as api from "./api";

export default function App() {
  const [title, setTitle] = useState("Quorel");
  const [showSettingsCount, setShowSettingsCount] = useState(0);

  useEffect(() => {
    let live = true;
    Promise.all([api.getVersion(), api.getPlatform()]).then(
      ([version, platform]) => live && setTitle(`Quorel ${version} (${platform})`),
      (error: unknown) => live && setTitle(`Quorel: ${String(error)}`),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => api.onShowSettings(() => setShowSettingsCount((n) => n + 1)), []);

  return (
    <div className="m-3 inline-flex items-center gap-2 rounded-xl bg-neutral-900/80 px-3 py-2 text-sm shadow-lg">
      <Mic className="size-4 text-sky-400" aria-hidden />
      <span data-testid="title">{title}</span>
      <span className="text-neutral-400">
        show-settings: <span data-testid="show-settings-count">{showSettingsCount}</span>
      </span>
    </div>
  );
}
