// A view whose script is fetched apart: once, whether preloaded or shown first, and never a blank
// window when the fetch fails.

import { describe, expect, it, vi } from "vitest";
import { FakeCore } from "../test/fakeCore";
import { mountedPerTest, settle } from "../test/mount";
import { lazyView } from "./lazyView";

const mount = mountedPerTest(["setTimeout", "clearTimeout"]);

function Panel({ label }: { label: string }) {
  return <p>{label}</p>;
}

describe("lazyView", () => {
  it("fetches the view's script once, for a preload and every showing", async () => {
    const load = vi.fn(async () => ({ default: Panel }));
    const View = lazyView("The panel", load);
    View.preload();
    View.preload();
    await mount(new FakeCore(), <View label="first" />);
    expect(document.body.textContent).toBe("first");
    await mount(new FakeCore(), <View label="again" />);
    expect(document.body.textContent).toContain("again");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("says which view could not be shown and why, when its script cannot be fetched", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const View = lazyView<{ label: string }>("The licence agreement", () =>
      Promise.reject(new TypeError("Importing a module script failed.")),
    );
    await mount(new FakeCore(), <View label="never" />);
    await settle();
    const alert = document.querySelector("[role=alert]");
    expect(alert?.textContent).toBe(
      "The licence agreement could not be shown.Importing a module script failed.Restart Quorel to try again.",
    );
  });
});
