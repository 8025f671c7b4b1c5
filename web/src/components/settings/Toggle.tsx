export interface ToggleProps {
  enabled: boolean;
  onToggle: () => void;
  disabled?: boolean;
  title?: string;
  /** The accessible name: the row's words beside the switch. */
  label?: string;
}

/** A stateless switch: shows `enabled`, reports clicks. */
export default function Toggle({ enabled, onToggle, disabled, title, label }: ToggleProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={enabled}
      aria-label={label}
      onClick={onToggle}
      disabled={disabled}
      title={title}
      className="flex items-center gap-2 disabled:cursor-not-allowed disabled:opacity-40"
    >
      <span
        className={`relative h-4 w-8 rounded-full transition-colors duration-150 ${enabled ? "bg-green-500" : "bg-zinc-600"}`}
      >
        <span
          className={`absolute top-0 left-0 size-4 rounded-full bg-white shadow transition-transform duration-150 ${enabled ? "translate-x-4" : "translate-x-0"}`}
        />
      </span>
      <span className="text-xs">{enabled ? "Enabled" : "Disabled"}</span>
    </button>
  );
}
