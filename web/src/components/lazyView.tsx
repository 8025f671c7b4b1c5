import { type ComponentType, type ReactNode, useEffect, useState } from "react";
import { failureText } from "../lib/failureText";

interface Module<P> {
  default: ComponentType<P>;
}

export interface LazyView<P> {
  (props: P): ReactNode;
  /** Fetches the view's script ahead of its showing; settles, never fails, once fetched or failed. */
  ready(): Promise<void>;
}

/**
 * A view whose script is its own file, fetched when it is first shown (or made ready before), so the
 * pill's start does not fetch and parse it. Once fetched, the view is drawn in its first render: a
 * window placed for it shows it, not an empty frame. A script that cannot be fetched shows why
 * instead of a blank window; `what` names the view in that text.
 */
export function lazyView<P extends object>(what: string, load: () => Promise<Module<P>>): LazyView<P> {
  let loaded: ComponentType<P> | undefined;
  let loading: Promise<ComponentType<P>> | undefined;
  const fetchOnce = () => (loading ??= load().then((module) => (loaded = module.default)));

  function Shown(props: P) {
    const [, setFetched] = useState(false);
    const [failure, setFailure] = useState<{ value: unknown }>();
    useEffect(() => {
      if (loaded) return;
      let live = true;
      fetchOnce().then(
        () => live && setFetched(true),
        (value: unknown) => live && setFailure({ value }),
      );
      return () => {
        live = false;
      };
    }, []);
    if (loaded) {
      const View = loaded;
      return <View {...props} />;
    }
    if (!failure) return null;
    return (
      <div
        role="alert"
        className="flex h-full w-full flex-col gap-2 rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-sm break-words text-white"
      >
        <p className="font-semibold">{what} could not be shown.</p>
        <p className="text-xs text-zinc-400">{failureText(failure.value, "Unknown error")}</p>
        <p className="text-xs text-zinc-400">Restart Quorel to try again.</p>
      </div>
    );
  }

  const ready = () => fetchOnce().then(
    () => undefined,
    () => undefined,
  );
  return Object.assign(Shown, { ready });
}
