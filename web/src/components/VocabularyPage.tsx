import { ArrowRight, ChevronLeft, X } from "lucide-react";
import { createContext, memo, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { VocabularyEntry } from "../api";
import EntryForm from "./EntryForm";

export interface VocabularyPageProps {
  entries: VocabularyEntry[];
  /** Stores a whole new list: null when stored, else the reason it was refused. */
  onSave: (entries: VocabularyEntry[]) => Promise<string | null>;
  onBack: () => void;
  /** AI enhancement is connected and on, so the list goes to OpenRouter too. */
  sentToOpenRouter: boolean;
}

// Made once: an element that is the same object as in the last render is skipped by React, so no row
// draws its icons again.
const ARROW = <ArrowRight size={12} className="shrink-0 text-zinc-600" />;
const CROSS = <X size={14} />;

// A save has been outstanding long enough to be shown: the forms' submit buttons and the rows' buttons
// are disabled until its answer.
const SaveShown = createContext(false);

// How long a save runs before the editor shows it. A save answers within a few frames on an idle
// machine; showing it at its start and again at its end cost two more frames per add, with up to 400
// buttons restyled (and their accessibility state updated) in each, most of an add's time, for a
// change gone before it could be seen. Until then every operation is refused as it is afterwards.
const SHOW_SAVE_AFTER_MS = 100;

interface RowProps {
  entry: VocabularyEntry;
  index: number;
  onEdit: (index: number) => void;
  onRemove: (index: number) => void;
}

/** One entry as the list shows it. Rows whose entry is unchanged are not rendered again when the list
 * changes: with 200 entries, rendering every row on each save took most of an add's time. */
const Row = memo(function Row({ entry, index, onEdit, onRemove }: RowProps) {
  const locked = useContext(SaveShown);
  return (
    <li className="flex items-center gap-1.5">
      <button
        type="button"
        title="Edit"
        onClick={() => onEdit(index)}
        disabled={locked}
        className="flex min-w-0 flex-1 items-center gap-1.5 rounded px-1.5 py-1 text-left text-xs enabled:hover:bg-zinc-800"
      >
        <span className="truncate text-zinc-400">{entry.heard.join(", ")}</span>
        {ARROW}
        <span className="truncate text-white">{entry.write}</span>
      </button>
      <button
        type="button"
        aria-label={`Remove ${entry.write}`}
        onClick={() => onRemove(index)}
        disabled={locked}
        className="shrink-0 text-zinc-500 enabled:hover:text-red-400 disabled:opacity-40"
      >
        {CROSS}
      </button>
    </li>
  );
});

interface EditRowProps {
  entry: VocabularyEntry;
  index: number;
  onSubmit: (index: number, entry: VocabularyEntry) => Promise<boolean>;
  onCancel: () => void;
}

function EditRow({ entry, index, onSubmit, onCancel }: EditRowProps) {
  return (
    <li className="py-1.5">
      <EntryForm
        initial={entry}
        submitLabel="Save"
        onSubmit={(changed) => onSubmit(index, changed)}
        onCancel={onCancel}
        busy={useContext(SaveShown)}
      />
    </li>
  );
}

interface EntryListProps {
  entries: VocabularyEntry[];
  editing: number | null;
  onEdit: (index: number) => void;
  onRemove: (index: number) => void;
  onSubmitEdit: (index: number, entry: VocabularyEntry) => Promise<boolean>;
  onCancelEdit: () => void;
}

/** The rows; not rendered again when a save starts or ends, only when the list or the entry being
 * edited changes. */
const EntryList = memo(function EntryList({ entries, editing, onEdit, onRemove, onSubmitEdit, onCancelEdit }: EntryListProps) {
  return (
    <ul className="flex flex-col gap-0.5">
      {entries.map((entry, index) =>
        index === editing ? (
          <EditRow key={index} entry={entry} index={index} onSubmit={onSubmitEdit} onCancel={onCancelEdit} />
        ) : (
          <Row key={index} entry={entry} index={index} onEdit={onEdit} onRemove={onRemove} />
        ),
      )}
    </ul>
  );
});

/** The user's vocabulary. The list shown changes only when the core has accepted a new one. */
export default function VocabularyPage({ entries, onSave, onBack, sentToOpenRouter }: VocabularyPageProps) {
  const [editing, setEditing] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [saveShown, setSaveShown] = useState(false);
  // Read by the operations, so that a second one in the same moment cannot start from the same list.
  const savingRef = useRef(false);
  const showTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(showTimer.current), []);
  const pageRef = useRef<HTMLDivElement>(null);

  // Takes the keyboard focus from the control that opened it, which is gone with the panel's view.
  useEffect(() => pageRef.current?.focus(), []);

  // One save at a time: each operation then starts from the list the last accepted save left, and
  // two quick changes cannot overwrite each other.
  const save = async (next: VocabularyEntry[]) => {
    if (savingRef.current) return false;
    savingRef.current = true;
    showTimer.current = setTimeout(() => setSaveShown(true), SHOW_SAVE_AFTER_MS);
    const reason = await onSave(next);
    clearTimeout(showTimer.current);
    savingRef.current = false;
    setSaveShown(false);
    setError(reason ?? "");
    return reason === null;
  };

  const add = (entry: VocabularyEntry) => save([...entries, entry]);

  const edit = async (index: number, entry: VocabularyEntry) => {
    const stored = await save(entries.map((old, i) => (i === index ? entry : old)));
    if (stored) setEditing(null);
    return stored;
  };

  // The rows' own callbacks stay the same objects from render to render, so a row is drawn again only
  // when its entry changes; they act on the list of the latest render. While a save runs they do
  // nothing: its answer may move every entry after a removed one.
  const latest = useRef({ entries, save, edit });
  useLayoutEffect(() => {
    latest.current = { entries, save, edit };
  });
  const openEdit = useCallback((index: number) => {
    if (!savingRef.current) setEditing(index);
  }, []);
  const remove = useCallback((index: number) => {
    if (savingRef.current) return;
    setEditing(null);
    void latest.current.save(latest.current.entries.filter((_, i) => i !== index));
  }, []);
  const submitEdit = useCallback((index: number, entry: VocabularyEntry) => latest.current.edit(index, entry), []);
  const cancelEdit = useCallback(() => setEditing(null), []);

  return (
    <div
      ref={pageRef}
      data-testid="vocabulary"
      role="dialog"
      aria-labelledby="vocabulary-title"
      tabIndex={-1}
      className="flex h-full w-full flex-col rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-white outline-none"
    >
      <div className="mb-4 flex items-center gap-1">
        <button
          type="button"
          aria-label="Back to Settings"
          onClick={onBack}
          className="rounded p-0.5 text-zinc-400 hover:bg-zinc-700 hover:text-white"
        >
          <ChevronLeft size={16} />
        </button>
        <h1 id="vocabulary-title" className="text-sm font-semibold">
          Vocabulary
        </h1>
      </div>
      <p className="mb-3 text-xs text-zinc-500">
        Fixes words Quorel mishears. Enter what it writes today and what it should write instead; separate several
        spellings with commas.{sentToOpenRouter && " Sent to OpenRouter while AI Enhancement is on."}
      </p>
      <EntryForm submitLabel="Add" onSubmit={add} busy={saveShown} />
      {error && (
        <p role="alert" className="mt-1 text-xs break-words text-red-400">
          {error}
        </p>
      )}
      <div className="eula-scroll mt-3 min-h-0 flex-1 overflow-y-auto border-t border-zinc-800 pt-3">
        {entries.length === 0 ? (
          <p className="text-xs text-zinc-600">No words yet.</p>
        ) : (
          <SaveShown value={saveShown}>
            <EntryList
              entries={entries}
              editing={editing}
              onEdit={openEdit}
              onRemove={remove}
              onSubmitEdit={submitEdit}
              onCancelEdit={cancelEdit}
            />
          </SaveShown>
        )}
      </div>
    </div>
  );
}
