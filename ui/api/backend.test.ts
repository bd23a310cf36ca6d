import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { FeatureError } from "./errors";

type Api = typeof import("./index");

const TOKEN = "ab".repeat(32);
const UNREACHABLE = "Could not reach backend at http://127.0.0.1:8765. Is it running? (";

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function json(status: number, body: unknown, statusText = ""): Response {
  return new Response(JSON.stringify(body), {
    status,
    statusText,
    headers: { "Content-Type": "application/json" },
  });
}

let api: Api;
let postMessage: Mock<(message: unknown) => Promise<unknown>>;
let fetchMock: Mock<(input: string, init?: RequestInit) => Promise<Response>>;

beforeEach(async () => {
  // A fresh module per test: the token cache lives as long as the page.
  vi.resetModules();
  api = await import("./index");
  postMessage = vi.fn(async (_message: unknown): Promise<unknown> => TOKEN);
  window.webkit = { messageHandlers: { halcyra: { postMessage } } };
  fetchMock = vi.fn(async (_input: string, _init?: RequestInit) => json(200, { ok: true }));
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.webkit;
});

function sentHeaders(call: number): Headers {
  const init = fetchMock.mock.calls[call]?.[1] as RequestInit;
  return new Headers(init.headers);
}

describe("token cache", () => {
  it("asks the host from every call made before the first answer, and never after it", async () => {
    const answer = deferred<string>();
    postMessage.mockImplementation(() => answer.promise);

    const first = api.backend_request(api.PairingApiError, "/pairing/devices");
    const second = api.backend_request(api.DevicesApiError, "/devices/x/ring", { method: "POST" });
    await vi.waitFor(() => expect(postMessage).toHaveBeenCalledTimes(2));
    expect(postMessage).toHaveBeenCalledWith({ cmd: "get_ui_token", args: {} });

    answer.resolve(TOKEN);
    await Promise.all([first, second]);
    await api.backend_request(api.PairingApiError, "/pairing/devices");
    expect(postMessage).toHaveBeenCalledTimes(2);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    for (const call of [0, 1, 2]) {
      expect(sentHeaders(call).get("Authorization")).toBe(`Bearer ${TOKEN}`);
    }
  });

  it("fails like an unreachable backend when the host refuses, and asks again next time", async () => {
    postMessage.mockRejectedValueOnce(new Error("token state unavailable"));

    const failure = await api
      .backend_request(api.SmsApiError, "/sms/threads")
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(api.SmsApiError);
    expect((failure as FeatureError).status).toBe(0);
    expect((failure as Error).message).toBe(`${UNREACHABLE}Error: token state unavailable)`);
    expect(fetchMock).not.toHaveBeenCalled();

    await expect(api.get_cached_ui_token()).resolves.toBe(TOKEN);
    expect(postMessage).toHaveBeenCalledTimes(2);
  });

  it("auth_headers carries the bearer token", async () => {
    await expect(api.auth_headers()).resolves.toEqual({ Authorization: `Bearer ${TOKEN}` });
  });

  it("refuses a host answer that is not a token and keeps the cache empty", async () => {
    postMessage.mockResolvedValueOnce(null);
    await expect(api.get_cached_ui_token()).rejects.toThrow("Host returned no UI token");
    await expect(api.get_cached_ui_token()).resolves.toBe(TOKEN);
  });

  it("reports a missing host bridge", async () => {
    delete window.webkit;
    await expect(
      api.invoke_host_command("open_external_url", { url: "https://x" }),
    ).rejects.toThrow("Host bridge unavailable");
  });
});

describe("backend_request failures", () => {
  it.each([
    [
      "404 with a text detail",
      () => json(404, { detail: "Device not found" }, "Not Found"),
      "Device not found",
      404,
    ],
    [
      "500 with an empty object",
      () => json(500, {}, "Internal Server Error"),
      "Request failed",
      500,
    ],
    [
      "409 with a null detail",
      () => json(409, { detail: null }, "Conflict"),
      "Request failed",
      409,
    ],
    ["400 with a JSON array body", () => json(400, ["x"], "Bad Request"), "Request failed", 400],
    [
      "502 with plain text",
      () => new Response("upstream broke", { status: 502, statusText: "Bad Gateway" }),
      "Bad Gateway",
      502,
    ],
    [
      "503 with plain text and no status text",
      () => new Response("down", { status: 503 }),
      "",
      503,
    ],
    [
      "422 with a list detail",
      () =>
        json(422, {
          detail: [{ loc: ["body", "url"], msg: "field required" }, { msg: "too long" }],
        }),
      "field required; too long",
      422,
    ],
    [
      "400 with an object detail without text",
      () => json(400, { detail: { code: 7 } }),
      '{"code":7}',
      400,
    ],
    ["418 with a numeric detail", () => json(418, { detail: 42 }), "42", 418],
  ])("%s", async (_case, answer, message, status) => {
    fetchMock.mockImplementation(async () => answer());
    const failure = await api
      .backend_request(api.FilesApiError, "/files/send")
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(api.FilesApiError);
    expect(failure).toMatchObject({ name: "FilesApiError", message, status });
  });

  it("turns a refused connection into the unreachable message with status 0", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    const failure = await api
      .backend_request(api.MediaApiError, "/media/state")
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(api.MediaApiError);
    expect(failure).toMatchObject({
      name: "MediaApiError",
      status: 0,
      message: `${UNREACHABLE}TypeError: Failed to fetch)`,
    });
  });

  it("lets a non-JSON success answer fail with the parser's own error", async () => {
    fetchMock.mockImplementation(async () => new Response("<html>", { status: 200 }));
    const failure = await api
      .backend_request(api.CallApiError, "/call/state")
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(SyntaxError);
  });
});

describe("request shape", () => {
  it("sends to the fixed origin and overrides the caller's own Authorization", async () => {
    await expect(
      api.backend_request(api.ScreenApiError, "/screen/state", {
        headers: { authorization: "Bearer forged", "X-Extra": "1" },
      }),
    ).resolves.toEqual({ ok: true });
    expect(fetchMock.mock.calls[0]?.[0]).toBe("http://127.0.0.1:8765/screen/state");
    const headers = sentHeaders(0);
    expect(headers.get("Authorization")).toBe(`Bearer ${TOKEN}`);
    expect(headers.get("X-Extra")).toBe("1");
  });

  it("backend_post sends compact JSON with its content type, or nothing at all", async () => {
    await api.backend_post(api.WebcamApiError, "/webcam/start", {
      device_id: "d1",
      camera: "back",
    });
    await api.backend_post(api.MediaApiError, "/media/pc/play-pause");
    const withBody = fetchMock.mock.calls[0]?.[1] as RequestInit;
    expect(withBody.method).toBe("POST");
    expect(withBody.body).toBe('{"device_id":"d1","camera":"back"}');
    expect(sentHeaders(0).get("Content-Type")).toBe("application/json");
    const withoutBody = fetchMock.mock.calls[1]?.[1] as RequestInit;
    expect(withoutBody.method).toBe("POST");
    expect(withoutBody.body).toBeUndefined();
    expect(sentHeaders(1).has("Content-Type")).toBe(false);
  });

  it("backend_delete succeeds on 204 without reading the body", async () => {
    const answer = new Response(null, { status: 204 });
    fetchMock.mockResolvedValueOnce(answer);
    await expect(
      api.backend_delete(api.PairingApiError, "/pairing/devices/abc"),
    ).resolves.toBeUndefined();
    expect((fetchMock.mock.calls[0]?.[1] as RequestInit).method).toBe("DELETE");
    expect(answer.bodyUsed).toBe(false);
  });

  it("backend_delete reports a failure in the caller's class", async () => {
    fetchMock.mockResolvedValueOnce(json(404, { detail: "Unknown device" }));
    await expect(
      api.backend_delete(api.PairingApiError, "/pairing/devices/abc"),
    ).rejects.toMatchObject({
      name: "PairingApiError",
      status: 404,
      message: "Unknown device",
    });
  });
});

describe("backend_request_plain", () => {
  it("names the path and status and leaves the body unread", async () => {
    const answer = json(503, { detail: "busy" }, "Service Unavailable");
    fetchMock.mockResolvedValueOnce(answer);
    const failure = await api
      .backend_request_plain("/clipboard/last-sync")
      .catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).constructor).toBe(Error);
    expect((failure as Error).message).toBe(
      "Request to /clipboard/last-sync failed with status 503",
    );
    expect(answer.bodyUsed).toBe(false);
  });

  it("passes a send failure through unchanged", async () => {
    const refused = new TypeError("Failed to fetch");
    fetchMock.mockRejectedValueOnce(refused);
    await expect(api.backend_request_plain("/clipboard/last-sync")).rejects.toBe(refused);
  });

  it("passes a token failure through unchanged", async () => {
    const refused = new Error("no token");
    postMessage.mockRejectedValueOnce(refused);
    await expect(api.backend_request_plain("/clipboard/last-sync")).rejects.toBe(refused);
  });

  it("yields the parsed body with the bearer header", async () => {
    fetchMock.mockResolvedValueOnce(json(200, { text: "hi" }));
    await expect(api.backend_request_plain("/clipboard/last-sync")).resolves.toEqual({
      text: "hi",
    });
    expect(sentHeaders(0).get("Authorization")).toBe(`Bearer ${TOKEN}`);
  });
});

describe("error classes", () => {
  it.each([
    "PairingApiError",
    "DevicesApiError",
    "FilesApiError",
    "CallApiError",
    "HandoffApiError",
    "MediaApiError",
    "NotificationsApiError",
    "ScreenApiError",
    "SmsApiError",
    "WebcamApiError",
  ] as const)("%s derives from Error and carries its name and status", (name) => {
    const ErrorClass = api[name];
    const error = new ErrorClass("boom", 418);
    expect(error).toBeInstanceOf(Error);
    expect(Object.getPrototypeOf(ErrorClass.prototype)).toBe(Error.prototype);
    expect(error).toMatchObject({ name, message: "boom", status: 418 });
  });
});
