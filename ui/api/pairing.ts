// Pairing and the paired devices: the pairing code, its status, the decision
// on a pairing request, the device list and removal. Failures are PairingApiError.
import { is_record } from "./answers";
import { backend_delete, backend_post, backend_request } from "./backend";
import { PairingApiError } from "./errors";
import { api_path } from "./paths";

// GET /pairing/qr-payload. Every member goes into the QR code unchanged.
export interface PairingPayload {
  pairing_token: string;
  [member: string]: unknown;
}

// GET /pairing/status/{pairing_token}
export interface PairingStatus {
  paired?: boolean;
  device_name?: string | null;
}

// One entry of GET /pairing/devices, in the backend's order.
export interface PairedDevice {
  id: string;
  device_name: string;
  connected: boolean;
  battery_level?: number | null;
  // What the phone last said of charging and of its low-battery warning; null: not said.
  battery_charging?: boolean | null;
  battery_low?: boolean | null;
}

export function is_pairing_payload(value: unknown): value is PairingPayload {
  return is_record(value) && typeof value.pairing_token === "string";
}

// A payload without a token cannot be followed, so it fails like an answer
// that is not JSON.
export async function get_pairing_payload(): Promise<PairingPayload> {
  const answer = await backend_request<unknown>(PairingApiError, "/pairing/qr-payload");
  if (!is_pairing_payload(answer)) throw new TypeError("Pairing payload without a token");
  return answer;
}

export async function get_pairing_status(pairing_token: string): Promise<PairingStatus | null> {
  return backend_request<PairingStatus | null>(
    PairingApiError,
    api_path`/pairing/status/${pairing_token}`,
  );
}

export async function approve_pairing(confirmation_id: string): Promise<void> {
  await backend_post(PairingApiError, "/pairing/approve", { confirmation_id });
}

export async function deny_pairing(confirmation_id: string): Promise<void> {
  await backend_post(PairingApiError, "/pairing/deny", { confirmation_id });
}

// Keeps the entries that carry an id and a name; flags default to false and a
// battery figure or state that is not a number or boolean counts as unknown. Not
// a list: failure.
export function parse_paired_devices(answer: unknown): PairedDevice[] {
  if (!Array.isArray(answer)) throw new TypeError("Unexpected answer from /pairing/devices");
  const devices: PairedDevice[] = [];
  for (const entry of answer) {
    if (!is_record(entry)) continue;
    const { id, device_name, connected, battery_level, battery_charging, battery_low } = entry;
    if (typeof id !== "string" || id === "" || typeof device_name !== "string") continue;
    devices.push({
      id,
      device_name,
      connected: connected === true,
      battery_level: typeof battery_level === "number" ? battery_level : null,
      battery_charging: typeof battery_charging === "boolean" ? battery_charging : null,
      battery_low: typeof battery_low === "boolean" ? battery_low : null,
    });
  }
  return devices;
}

export async function list_paired_devices(): Promise<PairedDevice[]> {
  return parse_paired_devices(await backend_request<unknown>(PairingApiError, "/pairing/devices"));
}

export async function remove_paired_device(id: string): Promise<void> {
  await backend_delete(PairingApiError, api_path`/pairing/devices/${id}`);
}
