import { ArrowRight } from "lucide-react";
import { type ChangeEvent, type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { VocabularyEntry } from "../api";
import { parseHeard } from "../lib/vocabulary";

export interface EntryFormProps {
  /** The entry being edited; absent for the add form. */
  initial?: VocabularyEntry;
  submitLabel: string;
  /** Gives true once the entry has been stored. */
  onSubmit: (entry: VocabularyEntry) => Promise<boolean>;
  /** Closes the edit form; absent for the add form. */
  onCancel?: () => void;
  /** A save is outstanding: nothing may be submitted until it has been answered. */
  busy?: boolean;
}

const INPUT_CLASS =
  "min-w-0 flex-1 rounded border border-zinc-700 bg-zinc-800 px-2 py-1.5 text-xs text-white outline-none focus:border-blue-500";

const TEXT_INPUT = { spellCheck: false, autoCapitalize: "off", autoCorrect: "off", type: "text" } as const;

/** One row of "Heard as" and "Write as", for adding and for editing an entry. */
export default function EntryForm({ initial, submitLabel, onSubmit, onCancel, busy = false }: EntryFormProps) {
  const [heard, setHeard] = useState(initial ? initial.heard.join(", ") : "");
  const [write, setWrite] = useState(initial?.write ?? "");
  const heardRef = useRef<HTMLInputElement>(null);
  // How many entries this add form has stored; each one gives "Heard as" the focus.
  const [added, setAdded] = useState(0);

  const entry: VocabularyEntry = { heard: parseHeard(heard), write: write.trim() };
  const complete = entry.write !== "" && entry.heard.length > 0;

  // Only the edit form takes the focus by itself.
  useEffect(() => {
    if (initial) heardRef.current?.focus();
  }, [initial]);

  // Taken in the render that empties the fields, before it is painted. Taken on the answer, it made
  // the page draw a frame of its own before the new row's render, a frame more for every add.
  useLayoutEffect(() => {
    if (added > 0) heardRef.current?.focus();
  }, [added]);

  const submit = async () => {
    if (!complete || busy) return;
    const stored = await onSubmit(entry);
    if (stored && !initial) {
      setHeard("");
      setWrite("");
      setAdded((count) => count + 1);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") void submit();
    else if (event.key === "Escape" && onCancel) {
      // The edit form's own: the editor stays open.
      event.preventDefault();
      onCancel();
    }
  };

  // A field's placeholder is its accessible name too: the row shows no other label.
  const field = (label: string, value: string, setValue: (value: string) => void) => ({
    ...TEXT_INPUT,
    "aria-label": label,
    placeholder: label,
    value,
    onChange: (event: ChangeEvent<HTMLInputElement>) => setValue(event.target.value),
    onKeyDown,
    className: INPUT_CLASS,
  });

  return (
    <div>
      <div className="flex items-center gap-1.5">
        <input ref={heardRef} {...field("Heard as", heard, setHeard)} />
        <ArrowRight size={12} className="shrink-0 text-zinc-600" />
        <input {...field("Write as", write, setWrite)} />
      </div>
      <div className="mt-1.5 flex justify-end gap-2">
        {onCancel && (
          <button type="button" onClick={onCancel} className="text-xs text-zinc-400 hover:text-zinc-200">
            Cancel
          </button>
        )}
        <button
          type="button"
          onClick={() => void submit()}
          disabled={!complete || busy}
          className="rounded bg-zinc-700 px-3 py-1 text-xs enabled:hover:bg-zinc-600 disabled:bg-zinc-800 disabled:text-zinc-600"
        >
          {submitLabel}
        </button>
      </div>
    </div>
  );
}
