import type { FeatureErrorClass } from "./errors";
import { invoke_host_command } from "./hostCommands";

// Fixed on purpose: the page never learns the backend's address at run time.
export const BACKEND_BASE_URL = "http://127.0.0.1:8765";

export interface BackendInit {
  method?: string;
  headers?: HeadersInit;
  body?: BodyInit | null;
}

// Filled by the first answer of the host and kept for the life of the page.
// No single-flight guard: the host hands out one token per run, so parallel
// first asks all store the same value.
let cachedUiToken: string | null = null;

export async function get_cached_ui_token(): Promise<string> {
  if (cachedUiToken !== null) {
    return cachedUiToken;
  }
  const token = await invoke_host_command("get_ui_token", {});
  if (typeof token !== "string" || token === "") {
    throw new Error("Host returned no UI token");
  }
  cachedUiToken = token;
  return token;
}

export async function auth_headers(): Promise<{ Authorization: string }> {
  const token = await get_cached_ui_token();
  return { Authorization: `Bearer ${token}` };
}

// The caller's headers first, then ours: the bearer header always wins.
async function build_headers(init: BackendInit | undefined): Promise<Headers> {
  const headers = new Headers(init?.headers);
  const auth = await auth_headers();
  headers.set("Authorization", auth.Authorization);
  return headers;
}

function unreachable_message(failure: unknown): string {
  return `Could not reach backend at ${BACKEND_BASE_URL}. Is it running? (${String(failure)})`;
}

// Backends sometimes send a list of validation problems or an object; make it
// something a person can read rather than "[object Object]".
export function detail_to_text(detail: unknown): string {
  if (typeof detail === "string") {
    return detail;
  }
  if (typeof detail === "number" || typeof detail === "boolean") {
    return String(detail);
  }
  if (Array.isArray(detail)) {
    return detail.map((item) => detail_to_text(item)).join("; ");
  }
  if (detail !== null && typeof detail === "object") {
    const record = detail as Record<string, unknown>;
    for (const key of ["msg", "message", "detail"]) {
      const value = record[key];
      if (typeof value === "string") {
        return value;
      }
    }
    return JSON.stringify(detail);
  }
  return String(detail);
}

async function error_message_of(response: Response): Promise<string> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(await response.text());
  } catch {
    return response.statusText;
  }
  if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
    const detail = (parsed as Record<string, unknown>).detail;
    if (detail !== undefined && detail !== null) {
      return detail_to_text(detail);
    }
  }
  return "Request failed";
}

async function send_checked(
  ErrorClass: FeatureErrorClass,
  path: string,
  init?: BackendInit,
): Promise<Response> {
  let response: Response;
  try {
    const headers = await build_headers(init);
    response = await fetch(`${BACKEND_BASE_URL}${path}`, { ...init, headers });
  } catch (failure) {
    throw new ErrorClass(unreachable_message(failure), 0);
  }
  if (response.status < 200 || response.status > 299) {
    throw new ErrorClass(await error_message_of(response), response.status);
  }
  return response;
}

export async function backend_request<T = unknown>(
  ErrorClass: FeatureErrorClass,
  path: string,
  init?: BackendInit,
): Promise<T> {
  const response = await send_checked(ErrorClass, path, init);
  // A success answer that is not JSON fails with the parser's own error.
  return (await response.json()) as T;
}

export async function backend_post<T = unknown>(
  ErrorClass: FeatureErrorClass,
  path: string,
  body?: unknown,
): Promise<T> {
  if (body === undefined) {
    return backend_request<T>(ErrorClass, path, { method: "POST" });
  }
  return backend_request<T>(ErrorClass, path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

export async function backend_delete(ErrorClass: FeatureErrorClass, path: string): Promise<void> {
  await send_checked(ErrorClass, path, { method: "DELETE" });
}

// Failures to send (or to get the token) reach the caller unwrapped.
export async function backend_request_plain<T = unknown>(
  path: string,
  init?: BackendInit,
): Promise<T> {
  const headers = await build_headers(init);
  const response = await fetch(`${BACKEND_BASE_URL}${path}`, { ...init, headers });
  if (response.status < 200 || response.status > 299) {
    throw new Error(`Request to ${path} failed with status ${response.status}`);
  }
  return (await response.json()) as T;
}

// Every page socket: the backend origin in its ws form, plus the path.
export function backend_socket_url(path: string): string {
  return `${BACKEND_BASE_URL.replace(/^http/, "ws")}${path}`;
}
