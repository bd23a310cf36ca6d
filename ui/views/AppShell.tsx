// Root view of the dashboard.
export function AppShell() {
  return <div className="app-shell">Halcyra</div>;
}
