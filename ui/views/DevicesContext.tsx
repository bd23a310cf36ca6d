import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { list_paired_devices, type PairedDevice } from "../api";
import { usePoll } from "./usePoll";

export const DEVICE_POLL_MS = 3000;

export interface DevicesValue {
  // The paired devices in the backend's order; empty until the first answer.
  devices: PairedDevice[];
  // Drops a device at once, after its removal succeeded; the next poll has the last word.
  removeDevice: (id: string) => void;
}

export const DevicesContext = createContext<DevicesValue | null>(null);

// The page's one device list. A fixed interval that never waits for the
// previous answer; whichever answer lands replaces the list, and a failed
// poll keeps the last list silently.
export function DevicesProvider({ children }: { children: ReactNode }) {
  const [devices, setDevices] = useState<PairedDevice[]>([]);

  usePoll({
    request: list_paired_devices,
    everyMs: DEVICE_POLL_MS,
    onAnswer: (list) => setDevices(list),
  });

  const removeDevice = useCallback((id: string) => {
    setDevices((list) => list.filter((device) => device.id !== id));
  }, []);

  const value = useMemo(() => ({ devices, removeDevice }), [devices, removeDevice]);
  return <DevicesContext.Provider value={value}>{children}</DevicesContext.Provider>;
}

export function useDevices(): DevicesValue {
  const value = useContext(DevicesContext);
  if (value === null) throw new Error("useDevices needs a DevicesProvider above it");
  return value;
}
