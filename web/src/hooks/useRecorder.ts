import * as api from "../api";

export interface UseRecorderReturn {
  /** Starts a recording on the given device, or on the system's default one. */
  startRecording: (deviceId?: string) => Promise<void>;
  /** Ends the recording; resolves with its samples, 16 kHz mono. */
  stopRecording: () => Promise<Float32Array>;
  /** Ends the recording and throws its samples away. */
  cancelRecording: () => Promise<void>;
}

const recorder: UseRecorderReturn = {
  startRecording: (deviceId) => api.startCapture(deviceId),
  stopRecording: () => api.stopCapture(),
  cancelRecording: () => api.cancelCapture(),
};

/** The capture commands, stable for the life of the component. The core keeps the input stream open between recordings. */
export function useRecorder(): UseRecorderReturn {
  return recorder;
}
