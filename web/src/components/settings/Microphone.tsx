import { ChevronRight } from "lucide-react";
import { useState } from "react";
import type { AudioDevice } from "../../api";
import { readMicChoice, saveMicChoice } from "../../lib/micChoice";
import { SectionLabel } from "./parts";

/** Lower-case label fragments of virtual inputs that capture no usable audio. */
const BLOCKED = ["steam streaming"];

function offeredDevices(devices: AudioDevice[]): AudioDevice[] {
  return devices.filter((device) => !BLOCKED.some((fragment) => device.label.toLowerCase().includes(fragment)));
}

export function useMicrophone() {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [selectedDevice, setSelectedDevice] = useState("");

  /** Applies the device read; the stored choice is shown even when no offered device matches it. */
  const apply = (read: AudioDevice[] | undefined) => {
    if (read) setDevices(offeredDevices(read));
    setSelectedDevice(readMicChoice());
  };

  // Only the page's storage changes: the dictation reads it at its next start.
  const choose = (id: string) => {
    setSelectedDevice(id);
    saveMicChoice(id);
  };

  return { devices, selectedDevice, apply, choose };
}

type MicrophoneState = ReturnType<typeof useMicrophone>;

export function MicrophoneSection({ mic }: { mic: MicrophoneState }) {
  return (
    <section>
      <SectionLabel>Microphone</SectionLabel>
      {/* Drawn by the page: the web view's native drop-down ignores the panel's colours. */}
      <div className="relative">
        <select
          aria-label="Microphone"
          value={mic.selectedDevice}
          onChange={(event) => mic.choose(event.target.value)}
          className="w-full appearance-none rounded border border-zinc-700 bg-zinc-800 py-1.5 pr-7 pl-2 text-xs text-white outline-none focus:border-blue-500"
        >
          <option value="">Default</option>
          {mic.devices.map((device) => (
            <option key={device.id} value={device.id}>
              {device.label}
            </option>
          ))}
        </select>
        <ChevronRight
          size={14}
          className="pointer-events-none absolute top-1/2 right-2 -translate-y-1/2 rotate-90 text-zinc-400"
        />
      </div>
    </section>
  );
}
