// What each feature function puts on the wire: method, path (values from data
// encoded as one segment each) and body; and how it reads the answer.
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import * as api from "./index";

interface Sent {
  method: string;
  url: string;
  body: string | null;
  contentType: string | null;
}

let fetchMock: Mock<(input: string, init?: RequestInit) => Promise<Response>>;
let answer: unknown;

function sent(): Sent {
  const [url, init] = fetchMock.mock.calls[0] ?? [];
  const headers = new Headers(init?.headers);
  return {
    method: init?.method ?? "GET",
    url: String(url).replace(api.BACKEND_BASE_URL, ""),
    body: typeof init?.body === "string" ? init.body : null,
    contentType: headers.get("Content-Type"),
  };
}

// What a healthy backend answers on each path, unless a test sets `answer`.
function healthyAnswer(path: string): unknown {
  if (
    ["/pairing/devices", "/sms/conversations", "/notifications", "/screen/devices"].includes(path)
  )
    return [];
  if (path.startsWith("/sms/thread")) return { messages: [] };
  if (path === "/pairing/qr-payload") return { pairing_token: "t" };
  return {};
}

beforeEach(() => {
  answer = undefined;
  const postMessage = vi.fn(async (_message: unknown): Promise<unknown> => "ab".repeat(32));
  window.webkit = { messageHandlers: { halcyra: { postMessage } } };
  fetchMock = vi.fn(async (input: string) => {
    const reply = answer === undefined ? healthyAnswer(new URL(input).pathname) : answer;
    return new Response(JSON.stringify(reply), { status: 200 });
  });
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.webkit;
});

const ODD = "a/b?c#d %e";
const ODD_SEG = "a%2Fb%3Fc%23d%20%25e";
const PHONE = api.device_media(ODD);

describe("requests", () => {
  it.each<[string, () => Promise<unknown>, unknown?]>([
    ["GET /pairing/qr-payload", api.get_pairing_payload],
    [`GET /pairing/status/${ODD_SEG}`, () => api.get_pairing_status(ODD)],
    ["POST /pairing/approve", () => api.approve_pairing("c1"), { confirmation_id: "c1" }],
    ["POST /pairing/deny", () => api.deny_pairing("c1"), { confirmation_id: "c1" }],
    ["GET /pairing/devices", api.list_paired_devices],
    [`DELETE /pairing/devices/${ODD_SEG}`, () => api.remove_paired_device(ODD)],
    [`POST /devices/${ODD_SEG}/ring`, () => api.ring_device(ODD)],
    [`POST /devices/${ODD_SEG}/stop-ring`, () => api.stop_ringing_device(ODD)],
    ["GET /handoff/pending", api.get_pending_handoff],
    ["GET /clipboard/last-sync", api.get_clipboard_last_sync],
    ["POST /clipboard/clear", api.clear_clipboard],
    ["GET /files/last-transfer", api.get_last_transfer],
    [
      "POST /files/send",
      () => api.send_file("p1", "/home/u/a b.txt"),
      { device_id: "p1", file_path: "/home/u/a b.txt" },
    ],
    [`POST /files/cancel/${ODD_SEG}`, () => api.cancel_transfer(ODD)],
    ["POST /files/clear-history", api.clear_transfer_history],
    ["GET /sms/conversations", api.list_sms_conversations],
    [
      "GET /sms/thread?address=%2B1%20555%200100",
      () => api.get_sms_thread({ address: "+1 555 0100" }),
    ],
    [
      "GET /sms/thread?address=a%26b%3Dc%2F%C3%A9",
      () => api.get_sms_thread({ address: "a&b=c/é" }),
    ],
    [
      "GET /sms/thread?id=p1%2F42&limit=200",
      () => api.get_sms_thread({ id: "p1/42", address: "+1" }, 200),
    ],
    [
      "POST /sms/send",
      () => api.send_sms({ address: "+1", body: "hi", device_id: null }),
      { address: "+1", body: "hi", device_id: null },
    ],
    [
      "POST /sms/send",
      () => api.send_sms({ id: "p1/42", address: "+1", body: "hi", device_id: "p1" }),
      { id: "p1/42", address: "+1", body: "hi", device_id: "p1" },
    ],
    ["POST /sms/refresh", api.refresh_sms],
    ["POST /sms/older", () => api.load_older_sms("p1/42"), { id: "p1/42" }],
    [
      "POST /sms/attachment",
      () => api.fetch_sms_picture("p1/42", "9001", 311),
      { id: "p1/42", message_id: "9001", part_id: 311 },
    ],
    ["GET /call/state", api.get_call_state],
    [
      "POST /call/control",
      () => api.control_call("decline", "p1"),
      { action: "decline", device_id: "p1" },
    ],
    ["GET /notifications", api.list_notifications],
    [
      "POST /notifications/dismiss",
      () => api.dismiss_notification("n1"),
      { notification_id: "n1" },
    ],
    [
      "POST /notifications/reply",
      () => api.reply_to_notification("n1", "ok"),
      { notification_id: "n1", text: "ok" },
    ],
    ["POST /notifications/clear", api.clear_notifications],
    ["GET /media/state", api.get_media_state],
    ["POST /media/play", () => api.media_play(api.PC_MEDIA)],
    ["POST /media/volume", () => api.media_set_volume(api.PC_MEDIA, 0.5), { volume: 0.5 }],
    [`POST /media/devices/${ODD_SEG}/pause`, () => api.media_pause(PHONE)],
    [`POST /media/devices/${ODD_SEG}/next`, () => api.media_next(PHONE)],
    [`POST /media/devices/${ODD_SEG}/previous`, () => api.media_previous(PHONE)],
    [
      `POST /media/devices/${ODD_SEG}/mute`,
      () => api.media_set_muted(PHONE, true),
      { muted: true },
    ],
    ["GET /screen/state", api.get_screen_state],
    ["POST /screen/stop", api.stop_screen],
    ["GET /screen/devices", api.list_screen_sources],
    ["POST /screen/devices/adb%3AR58M1%2F2/start", () => api.start_screen("adb:R58M1/2")],
    ["GET /webcam/state", api.get_webcam_state],
    [
      `POST /webcam/devices/${ODD_SEG}/start`,
      () => api.start_webcam(ODD, "1080p"),
      { resolution: "1080p" },
    ],
    ["POST /webcam/flip", api.flip_webcam],
    ["POST /webcam/stop", api.stop_webcam],
  ])("%s", async (expected, call, body) => {
    await call();
    expect(fetchMock).toHaveBeenCalledOnce();
    const request = sent();
    expect(`${request.method} ${request.url}`).toBe(expected);
    expect(request.body === null ? undefined : JSON.parse(request.body)).toEqual(body);
    expect(request.contentType).toBe(body === undefined ? null : "application/json");
  });

  it.each(["", ".", ".."])("refuses %j as a path segment without sending anything", async (id) => {
    await expect(api.ring_device(id)).rejects.toThrow(TypeError);
    await expect(api.remove_paired_device(id)).rejects.toThrow(TypeError);
    await expect(api.start_webcam(id, "720p")).rejects.toThrow(TypeError);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("keeps dots inside a segment and encodes numbers", () => {
    expect(api.api_path`/x/${"..."}/${"a.b"}/${42}`).toBe("/x/.../a.b/42");
  });
});

describe("answers", () => {
  it.each<[string, () => Promise<unknown>, unknown]>([
    ["a device list that is not a list", api.list_paired_devices, { devices: [] }],
    ["a conversation list that is an object", api.list_sms_conversations, {}],
    ["a thread without messages", () => api.get_sms_thread({ address: "1" }), {}],
    ["a notification list that is null", api.list_notifications, null],
    ["a call state that is a list", api.get_call_state, []],
    ["a webcam state that is null", api.get_webcam_state, null],
    ["a screen source list that is an object", api.list_screen_sources, { devices: [] }],
    ["a hand-off that is text", api.get_pending_handoff, "x"],
    ["a pairing payload without token", api.get_pairing_payload, { host: "h" }],
  ])("%s fails with an error outside the feature classes", async (_case, call, reply) => {
    answer = reply;
    const failure = await call().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TypeError);
  });

  it("keeps the well-formed devices of a list and fills in their flags", async () => {
    answer = [
      {
        id: "p1",
        device_name: "Pixel",
        connected: true,
        battery_level: 80,
        battery_charging: true,
        battery_low: false,
      },
      { id: "t1", device_name: "Tab", battery_level: "full", battery_charging: "yes" },
      { id: "", device_name: "No id" },
      { device_name: "Missing id" },
      { id: "x", device_name: 5 },
      "text",
      null,
    ];
    await expect(api.list_paired_devices()).resolves.toEqual([
      {
        id: "p1",
        device_name: "Pixel",
        connected: true,
        battery_level: 80,
        battery_charging: true,
        battery_low: false,
      },
      {
        id: "t1",
        device_name: "Tab",
        connected: false,
        battery_level: null,
        battery_charging: null,
        battery_low: null,
      },
    ]);
  });

  it.each<[string, unknown, string | null]>([
    ["a path", "/home/u/report.pdf", "/home/u/report.pdf"],
    ["nothing (cancelled)", null, null],
    ["a list of paths", ["/a", "/b"], null],
    ["empty text", "", null],
  ])("the file dialog answering %s gives %j", async (_case, result, chosen) => {
    const postMessage = vi.fn(async (_message: unknown): Promise<unknown> => result);
    window.webkit = { messageHandlers: { halcyra: { postMessage } } };
    await expect(api.show_open_dialog()).resolves.toBe(chosen);
    expect(postMessage).toHaveBeenCalledWith({
      cmd: "show_open_dialog",
      args: { options: { multiple: false, directory: false } },
    });
  });
});
