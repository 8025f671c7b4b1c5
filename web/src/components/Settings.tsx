export interface SettingsProps {
  onClose: () => void;
}

/** The settings panel's frame. Its sections (microphone, shortcut, engine, enhancement, vocabulary) are still to come. */
export default function Settings({ onClose }: SettingsProps) {
  return (
    <div
      data-testid="settings"
      className="flex h-full w-full flex-col overflow-hidden rounded-xl border border-zinc-700 bg-zinc-900 text-zinc-100"
    >
      <div className="flex items-center justify-between border-b border-zinc-800 px-5 py-4">
        <h1 className="text-base font-semibold">Settings</h1>
        <button
          type="button"
          onClick={onClose}
          className="rounded border border-zinc-700 px-4 py-1.5 text-xs whitespace-nowrap hover:bg-zinc-800"
        >
          Close
        </button>
      </div>
      <div className="eula-scroll min-h-0 flex-1 overflow-y-auto" />
    </div>
  );
}
