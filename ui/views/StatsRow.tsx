import { ClipboardList, CloudUpload, ShieldCheck, Wifi, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

interface StatTile {
  heading: string;
  value: ReactNode;
  Icon: LucideIcon;
  glow: "green-glow" | "purple-glow" | "blue-glow";
  footer: string;
}

// Fixed figures: the tiles decorate the dashboard and are bound to no data.
const TILES: readonly StatTile[] = [
  {
    heading: "Connection Status",
    value: (
      <>
        <span className="online-dot" />
        Online
      </>
    ),
    Icon: Wifi,
    glow: "green-glow",
    footer: "All systems operational",
  },
  {
    heading: "Clipboard Sync",
    value: "128",
    Icon: ClipboardList,
    glow: "purple-glow",
    footer: "Items synced today",
  },
  {
    heading: "Files Transferred",
    value: "2.4 GB",
    Icon: CloudUpload,
    glow: "blue-glow",
    footer: "This month",
  },
  {
    heading: "Uptime",
    value: "99.9%",
    Icon: ShieldCheck,
    glow: "green-glow",
    footer: "Always reliable",
  },
];

export function StatsRow() {
  return (
    <section className="stats-row">
      {TILES.map(({ heading, value, Icon, glow, footer }) => (
        <div key={heading} className="stat-card">
          <div className="stat-header">{heading}</div>
          <div className="stat-body">
            <div className="stat-value">{value}</div>
            <div className={`stat-icon ${glow}`}>
              <Icon size={20} aria-hidden="true" />
            </div>
          </div>
          <div className="stat-footer">{footer}</div>
        </div>
      ))}
    </section>
  );
}
