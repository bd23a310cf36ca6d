import { useCallback, useEffect, useRef, useState } from "react";
import {
  Battery,
  BatteryCharging,
  BatteryWarning,
  EllipsisVertical,
  File,
  Smartphone,
} from "lucide-react";
import {
  DevicesApiError,
  PairingApiError,
  ping_device,
  remove_paired_device,
  ring_device,
  stop_ringing_device,
  type PairedDevice,
} from "../api";
import "../styles/paired-devices-card.css";

// How long a device stays marked ringing after a successful ring, unless stopped first.
export const RING_MARK_MS = 330000;

export interface PairedDevicesCardProps {
  devices: PairedDevice[];
  onDeviceRemoved: (id: string) => void;
}

function removalPrompt(name: string): string {
  return `Remove "${name}"? You'll need to re-pair it to sync again.`;
}

// The battery figure with what the phone said of charging and of its low-battery warning.
// A state the phone did not report (null) shows no mark: unknown is not "not charging".
function BatteryDetail({ device }: { device: PairedDevice }) {
  const charging = device.battery_charging === true;
  const low = device.battery_low === true;
  return (
    <span className={low ? "device-battery device-battery-low" : "device-battery"}>
      {charging ? (
        <BatteryCharging size={14} role="img" aria-label="Charging" />
      ) : (
        <Battery size={14} aria-hidden="true" />
      )}
      {device.battery_level}%
      {low && <BatteryWarning size={14} role="img" aria-label="Battery low" />}
    </span>
  );
}

export function PairedDevicesCard({ devices, onDeviceRemoved }: PairedDevicesCardProps) {
  const [ringing, setRinging] = useState<ReadonlySet<string>>(() => new Set());
  const [ringSlot, setRingSlot] = useState<string | null>(null);
  const [removeSlot, setRemoveSlot] = useState<string | null>(null);
  const [pingSlot, setPingSlot] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // What the backend said of the last stop request, when it could not confirm a stop.
  const [notice, setNotice] = useState<string | null>(null);
  const ringTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  // Answers that arrive after unmount must not arm new timers.
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    const timers = ringTimers.current;
    return () => {
      mounted.current = false;
      for (const timer of timers.values()) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const unmark = useCallback((id: string) => {
    const timer = ringTimers.current.get(id);
    if (timer !== undefined) {
      clearTimeout(timer);
      ringTimers.current.delete(id);
    }
    setRinging((current) => {
      if (!current.has(id)) return current;
      const next = new Set(current);
      next.delete(id);
      return next;
    });
  }, []);

  const ring = useCallback(
    async (id: string) => {
      setError(null);
      setNotice(null);
      setRingSlot(id);
      try {
        await ring_device(id);
        if (mounted.current) {
          setRinging((current) => new Set(current).add(id));
          // A second ring restarts the mark's time from now.
          clearTimeout(ringTimers.current.get(id));
          ringTimers.current.set(
            id,
            setTimeout(() => unmark(id), RING_MARK_MS),
          );
        }
      } catch (failure) {
        setError(failure instanceof DevicesApiError ? failure.message : "Failed to ring device.");
      } finally {
        setRingSlot(null);
      }
    },
    [unmark],
  );

  const stopRinging = useCallback(
    async (id: string) => {
      setError(null);
      setNotice(null);
      setRingSlot(id);
      try {
        const answer = await stop_ringing_device(id);
        // The mark follows the backend's word: a phone it still knows as ringing stays marked,
        // and a stop that was only asked for is said to be just that.
        if (answer.status === "not_ringing" || answer.status === "stop_requested") unmark(id);
        if (answer.status !== "not_ringing" && answer.message !== null) setNotice(answer.message);
      } catch (failure) {
        setError(failure instanceof DevicesApiError ? failure.message : "Failed to stop ringing.");
      } finally {
        setRingSlot(null);
      }
    },
    [unmark],
  );

  const ping = useCallback(async (device: PairedDevice) => {
    setError(null);
    setNotice(null);
    setPingSlot(device.id);
    try {
      await ping_device(device.id);
      if (mounted.current) setNotice(`Pinged ${device.device_name}.`);
    } catch (failure) {
      setError(failure instanceof DevicesApiError ? failure.message : "Failed to ping device.");
    } finally {
      setPingSlot(null);
    }
  }, []);

  const remove = useCallback(
    async (device: PairedDevice) => {
      if (!window.confirm(removalPrompt(device.device_name))) return;
      setError(null);
      setNotice(null);
      setRemoveSlot(device.id);
      try {
        await remove_paired_device(device.id);
        unmark(device.id);
        onDeviceRemoved(device.id);
      } catch (failure) {
        setError(failure instanceof PairingApiError ? failure.message : "Failed to remove device.");
      } finally {
        setRemoveSlot(null);
      }
    },
    [onDeviceRemoved, unmark],
  );

  if (devices.length === 0) {
    return (
      <div className="card paired-devices-card">
        <h2 className="card-title">Paired Devices</h2>
        <p className="card-desc">
          No devices paired yet. Scan the QR code above from your Android phone.
        </p>
      </div>
    );
  }

  return (
    <div className="card paired-devices-card">
      <h2 className="card-title">Paired Devices</h2>
      {error !== null && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {notice !== null && (
        <p role="status" className="card-desc">
          {notice}
        </p>
      )}
      <ul className="device-list">
        {devices.map((device) => {
          const isRinging = ringing.has(device.id);
          const inRingSlot = ringSlot === device.id;
          const busy = inRingSlot || removeSlot === device.id;
          const battery = device.battery_level;
          const inPingSlot = pingSlot === device.id;
          return (
            <li key={device.id} className="device-row" data-device-id={device.id}>
              <div className="device-main">
                <span className="device-glyph" aria-hidden="true">
                  <Smartphone size={24} />
                </span>
                <div className="device-text">
                  <span className="device-name">{device.device_name}</span>
                  <div className="device-details">
                    {battery !== null && battery !== undefined && <BatteryDetail device={device} />}
                    {device.connected ? (
                      <span className="pill pill-online device-pill-small">Online</span>
                    ) : (
                      <span className="pill pill-offline device-pill-small">Offline</span>
                    )}
                    {device.connected && (
                      <span className="pill device-pill-small device-link-lan">LAN</span>
                    )}
                  </div>
                </div>
              </div>
              <div className="device-actions">
                <button
                  type="button"
                  className="btn-outline"
                  disabled={!device.connected || busy}
                  onClick={() => void (isRinging ? stopRinging(device.id) : ring(device.id))}
                >
                  {inRingSlot ? "…" : isRinging ? "Stop Ringing" : "Ring Device"}
                </button>
                <button
                  type="button"
                  className="btn-outline"
                  disabled={!device.connected || busy || inPingSlot}
                  onClick={() => void ping(device)}
                >
                  {inPingSlot ? "…" : "Ping"}
                </button>
                <button
                  type="button"
                  className="icon-btn-solid"
                  title="Remove device"
                  aria-label="Remove device"
                  disabled={busy}
                  onClick={() => void remove(device)}
                >
                  <EllipsisVertical size={16} aria-hidden="true" />
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      <button type="button" className="btn-secondary manage-devices">
        <File size={16} aria-hidden="true" />
        Manage Devices
      </button>
    </div>
  );
}
