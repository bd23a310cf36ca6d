// The built page in Debian's chromium, driven by playwright-core, against the real backend
// on the page's fixed port, with the host-command bridge the native host would provide.
//
//   const stack = await startStack();
//   try { const page = await stack.newPage(); ... } finally { await stack.close(); }

import { randomBytes } from "node:crypto";
import { mkdir, rm } from "node:fs/promises";
import path from "node:path";

import { Backend } from "./backend.mjs";
import { startPageServer } from "./page-server.mjs";
import { PAGE_BACKEND_PORT } from "./ports.mjs";
import { makeTempDir, program, uiRequire } from "./util.mjs";

export const BACKEND_ORIGIN = `http://127.0.0.1:${PAGE_BACKEND_PORT}`;

export const CHROMIUM_PATH = "/usr/bin/chromium";
export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A token of the shape the host makes, for tests that run without a backend.
export function makeUiToken() {
  return randomBytes(32).toString("hex");
}

// Supplies window.webkit.messageHandlers.halcyra.postMessage the way the native host does:
// resolves with the command's result, rejects with an Error carrying the host's message.
// `commands` maps a command name to an async function of its args; every call is recorded
// in `calls`.
export async function installHostBridge(context, { token, commands = {} }) {
  const calls = [];
  const handlers = { get_ui_token: async () => token, ...commands };
  await context.exposeFunction("__halcyraHostCommand", async (messageJson) => {
    const message = JSON.parse(messageJson);
    calls.push(message);
    const handler = handlers[message.cmd];
    if (!handler) return { ok: false, error: `unknown command ${message.cmd}` };
    try {
      const value = await handler(message.args ?? {});
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      return { ok: false, error: error instanceof Error ? error.message : String(error) };
    }
  });
  await context.addInitScript(() => {
    const bridge = {
      async postMessage(message) {
        const answer = await window.__halcyraHostCommand(JSON.stringify(message));
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      },
    };
    Object.defineProperty(window, "webkit", { value: { messageHandlers: { halcyra: bridge } } });
  });
  return { calls };
}

// Never a downloaded browser: Debian's chromium with a fresh profile. `flags` replaces the
// command line flags (a benchmark comparing how the engine draws).
export async function launchChromium({ flags = CHROMIUM_FLAGS } = {}) {
  const { chromium } = uiRequire("playwright-core");
  const root = await makeTempDir("halcyra-chromium-");
  const profile = path.join(root, "profile");
  // A runtime directory of its own: without one, the sound server's client library in the
  // browser makes a new directory in /tmp for every launch and never removes it.
  const runtime = path.join(root, "runtime");
  await mkdir(runtime, { mode: 0o700 });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: flags,
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    viewport: { width: 1400, height: 900 },
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      await rm(root, { recursive: true, force: true });
    },
  };
}

// Page server + backend + chromium + bridge, torn down in reverse by close().
export async function startStack({ commands = {}, backendEnv = {}, browserFlags } = {}) {
  const cleanups = [];
  const close = async () => {
    const errors = [];
    for (const cleanup of cleanups.reverse()) await cleanup().catch((e) => errors.push(e));
    cleanups.length = 0;
    if (errors.length) throw errors[0];
  };
  try {
    const site = await startPageServer(program("dist"));
    cleanups.push(() => site.close());
    const backend = await Backend.start({
      port: PAGE_BACKEND_PORT,
      extraOrigins: [site.origin],
      env: backendEnv,
    });
    cleanups.push(() => backend.close());
    const browser = await launchChromium({ flags: browserFlags });
    cleanups.push(() => browser.close());
    const bridge = await installHostBridge(browser.context, { token: backend.token, commands });
    return {
      token: backend.token,
      site,
      backend,
      context: browser.context,
      hostCalls: bridge.calls,
      pageUrl: `${site.origin}/`,
      async newPage() {
        const page = await browser.context.newPage();
        page.on("console", (message) => {
          if (message.type() === "error") console.error(`[page] ${message.text()}`);
        });
        return page;
      },
      close,
    };
  } catch (error) {
    await close().catch(() => {});
    throw error;
  }
}

// A fetch from the test itself, with the bearer token, straight to the backend.
export function backendFetch(token, urlPath, init = {}) {
  const headers = { Authorization: `Bearer ${token}`, ...(init.headers ?? {}) };
  return fetch(`${BACKEND_ORIGIN}${urlPath}`, { ...init, headers });
}
