import { cardSlots } from "./cardSlots";
import { DashboardHeader } from "./DashboardHeader";
import { DevicesProvider, useDevices } from "./DevicesContext";
import { Sidebar } from "./Sidebar";
import { StatsRow } from "./StatsRow";

export { DEVICE_POLL_MS } from "./DevicesContext";

// Root view: the one device list every card works from, around the dashboard.
export function AppShell() {
  return (
    <DevicesProvider>
      <Dashboard />
    </DevicesProvider>
  );
}

function Dashboard() {
  const { devices, removeDevice } = useDevices();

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
    FindMyPcDialog,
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
            <PairedDevicesCard devices={devices} onDeviceRemoved={removeDevice} />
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
      <FindMyPcDialog />
    </div>
  );
}
