import { Bell, Settings } from "lucide-react";
import { PROFILE_NAME } from "./profile";

export interface DashboardHeaderProps {
  onlineCount: number;
  totalDevices: number;
}

export function DashboardHeader({ onlineCount, totalDevices }: DashboardHeaderProps) {
  return (
    <header className="dashboard-header">
      <div className="header-title">
        <h1>{`Welcome back, ${PROFILE_NAME} \u{1F44B}`}</h1>
        <p>Your devices are connected and in sync.</p>
      </div>
      <div className="header-actions">
        <button type="button" className="icon-btn" aria-label="Notifications">
          <Bell size={20} aria-hidden="true" />
          <span className="badge" />
        </button>
        <button type="button" className="icon-btn" aria-label="Settings">
          <Settings size={20} aria-hidden="true" />
        </button>
        <div className="device-pill">
          <span className="online-dot" />
          {`${onlineCount} / ${totalDevices} DEVICE ONLINE`}
        </div>
      </div>
    </header>
  );
}
