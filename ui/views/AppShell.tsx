import { useCallback, useEffect, useState } from "react";
import { backend_request, PairingApiError, type PairedDevice } from "../api";
import { cardSlots } from "./cardSlots";
import { DashboardHeader } from "./DashboardHeader";
import { Sidebar } from "./Sidebar";
import { StatsRow } from "./StatsRow";

export const DEVICE_POLL_MS = 3000;

// Root view: owns the one device list every card works from.
export function AppShell() {
  const [devices, setDevices] = useState<PairedDevice[]>([]);

  useEffect(() => {
    let mounted = true;
    // A fixed interval that never waits for the previous answer; whichever
    // answer lands replaces the list. Failures keep the last list silently.
    const poll = () => {
      backend_request<unknown>(PairingApiError, "/pairing/devices").then(
        (answer) => {
          if (mounted && Array.isArray(answer)) {
            setDevices(answer as PairedDevice[]);
          }
        },
        () => {},
      );
    };
    poll();
    const timer = setInterval(poll, DEVICE_POLL_MS);
    return () => {
      mounted = false;
      clearInterval(timer);
    };
  }, []);

  const onDeviceRemoved = useCallback((id: string) => {
    setDevices((list) => list.filter((device) => device.id !== id));
  }, []);

  const {
    UrlHandoffWatcher,
    PairingCard,
    FileTransferCard,
    ScreenMirrorCard,
    PairedDevicesCard,
    MediaCard,
    MessagesCard,
    ClipboardCard,
    WebcamCard,
    NotificationsCard,
    CallOverlay,
    PairingRequestDialog,
  } = cardSlots;
  const onlineCount = devices.filter((device) => device.connected === true).length;

  return (
    <div className="app-shell">
      <UrlHandoffWatcher />
      <Sidebar />
      <main className="app-main">
        <DashboardHeader onlineCount={onlineCount} totalDevices={devices.length} />
        <StatsRow />
        <div className="dashboard-grid">
          <div className="grid-column">
            <PairingCard />
            <FileTransferCard devices={devices} />
            <ScreenMirrorCard devices={devices} />
          </div>
          <div className="grid-column">
            <PairedDevicesCard devices={devices} onDeviceRemoved={onDeviceRemoved} />
            <MediaCard devices={devices} />
            <MessagesCard devices={devices} />
          </div>
          <div className="grid-column">
            <ClipboardCard />
            <WebcamCard devices={devices} />
            <NotificationsCard />
          </div>
        </div>
      </main>
      <CallOverlay devices={devices} />
      <PairingRequestDialog />
    </div>
  );
}
