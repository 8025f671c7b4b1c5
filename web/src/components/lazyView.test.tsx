// A view whose script is fetched apart: once, whether made ready or shown first; drawn in its first
// render once fetched; and never a blank window when the fetch fails.

import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { FakeCore } from "../test/fakeCore";
import { mountedPerTest, settle } from "../test/mount";
import { lazyView } from "./lazyView";

const mount = mountedPerTest(["setTimeout", "clearTimeout"]);

function Panel({ label }: { label: string }) {
  return <p>{label}</p>;
}

describe("lazyView", () => {
  it("fetches the view's script once, shows it when fetched, and at once in its first render after that", async () => {
    const load = vi.fn(async () => ({ default: Panel }));
    const View = lazyView("The panel", load);
    await mount(new FakeCore(), <View label="first" />);
    expect(document.body.textContent).toBe("first");

    await View.ready();
    const container = document.createElement("div");
    const root = createRoot(container);
    act(() => root.render(<View label="again" />)); // no promise is let run
    expect(container.textContent).toBe("again");
    act(() => root.unmount());
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("says which view could not be shown and why, when its script cannot be fetched", async () => {
    const View = lazyView<{ label: string }>("The licence agreement", () =>
      Promise.reject(new TypeError("Importing a module script failed.")),
    );
    await expect(View.ready()).resolves.toBeUndefined();
    await mount(new FakeCore(), <View label="never" />);
    await settle();
    expect(document.querySelector("[role=alert]")?.textContent).toBe(
      "The licence agreement could not be shown.Importing a module script failed.Restart Quorel to try again.",
    );
  });
});
