import { Component, type ComponentType, lazy, type ReactNode, Suspense } from "react";
import { failureText } from "../lib/failureText";

interface Module<P> {
  default: ComponentType<P>;
}

export interface LazyView<P> {
  (props: P): ReactNode;
  /** Fetches the view's script ahead of its first showing; harmless to call again. */
  preload(): void;
}

/**
 * A view whose script is its own file, fetched when it is first shown (or preloaded), so the pill's
 * start does not fetch and parse it. A script that cannot be fetched shows why instead of a blank
 * window; `what` names the view in that text.
 */
export function lazyView<P extends object>(what: string, load: () => Promise<Module<P>>): LazyView<P> {
  let loading: Promise<Module<P>> | undefined;
  const once = () => (loading ??= load());
  const View = lazy(once);
  const shown = (props: P) => (
    <LoadFailureBoundary what={what}>
      <Suspense fallback={null}>
        <View {...props} />
      </Suspense>
    </LoadFailureBoundary>
  );
  return Object.assign(shown, { preload: () => void once().catch(() => {}) });
}

interface BoundaryProps {
  what: string;
  children: ReactNode;
}

interface BoundaryState {
  failed: boolean;
  failure: unknown;
}

class LoadFailureBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { failed: false, failure: null };

  static getDerivedStateFromError(failure: unknown): BoundaryState {
    return { failed: true, failure };
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div
        role="alert"
        className="flex h-full w-full flex-col gap-2 rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-sm break-words text-white"
      >
        <p className="font-semibold">{this.props.what} could not be shown.</p>
        <p className="text-xs text-zinc-400">{failureText(this.state.failure, "Unknown error")}</p>
        <p className="text-xs text-zinc-400">Restart Quorel to try again.</p>
      </div>
    );
  }
}
