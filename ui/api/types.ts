// One entry of GET /pairing/devices, in the backend's order.
export interface PairedDevice {
  id: string;
  device_name: string;
  connected: boolean;
  is_remote: boolean;
  battery_level?: number | null;
}
