// Shapes of the core's answers and event payloads. Declarations only: nothing here reaches the
// shipped script. Field names are the core's JSON keys, used exactly as sent.

/** Answer of get_platform. The Linux core answers "linux". */
export type Platform = "win32" | "darwin" | "linux";
