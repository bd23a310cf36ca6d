import {
  Bell,
  Camera,
  Clipboard,
  FileUp,
  LayoutDashboard,
  MessageSquare,
  MonitorPlay,
  Settings,
  Smartphone,
  SquarePlay,
  type LucideIcon,
} from "lucide-react";
import { AppLogo } from "./AppLogo";
import { PROFILE_EMAIL, PROFILE_NAME } from "./profile";

const NAV_ITEMS: ReadonlyArray<{ label: string; Icon: LucideIcon }> = [
  { label: "Dashboard", Icon: LayoutDashboard },
  { label: "Devices", Icon: Smartphone },
  { label: "Clipboard", Icon: Clipboard },
  { label: "File Transfer", Icon: FileUp },
  { label: "Media", Icon: SquarePlay },
  { label: "Messages", Icon: MessageSquare },
  { label: "Screen Mirror", Icon: MonitorPlay },
  { label: "Webcam", Icon: Camera },
  { label: "Notifications", Icon: Bell },
  { label: "Settings", Icon: Settings },
];

// Everything lives on the one dashboard page, so the navigation is a
// picture of the features rather than a router: no item has an action.
export function Sidebar() {
  return (
    <aside className="app-sidebar">
      <div className="sidebar-header">
        <div className="app-brand">
          <AppLogo size={28} />
          <span className="app-title">Halcyra</span>
        </div>
      </div>
      <nav className="sidebar-nav">
        {NAV_ITEMS.map(({ label, Icon }, index) => (
          <button
            key={label}
            type="button"
            className={index === 0 ? "nav-item active" : "nav-item"}
          >
            <Icon size={20} aria-hidden="true" />
            <span>{label}</span>
          </button>
        ))}
      </nav>
      <div className="sidebar-footer">
        <div className="user-profile">
          <div className="user-avatar">
            <AppLogo size={36} />
          </div>
          <div className="user-info">
            <span className="user-name">{PROFILE_NAME}</span>
            <span className="user-email">{PROFILE_EMAIL}</span>
          </div>
        </div>
      </div>
    </aside>
  );
}
