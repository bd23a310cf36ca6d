// Shared pieces of the browser tests: the real backend process, a static
// server for the built page, Debian's chromium driven by playwright-core, and
// the host-command bridge the native host would otherwise provide.
//
// Typical use:
//   const stack = await startStack(parseArgs(process.argv.slice(2)));
//   try { const page = await stack.newPage(); ... } finally { await stack.close(); }

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { createReadStream } from "node:fs";
import { mkdtemp, rm, stat } from "node:fs/promises";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { connect, createServer as createTcpServer } from "node:net";
import { createSocket } from "node:dgram";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(HERE, "../..");

// The page's backend address is fixed, so the backend must be on this port.
export const BACKEND_PORT = 8765;
export const BACKEND_ORIGIN = `http://127.0.0.1:${BACKEND_PORT}`;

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

// playwright-core comes from the page's own dependencies, never downloaded.
export function loadPlaywright() {
  const require = createRequire(path.join(REPO_ROOT, "ui", "package.json"));
  return require("playwright-core");
}

export function makeUiToken() {
  return randomBytes(32).toString("hex");
}

// --backend <halcyra-backend> --dist <built page dir>
export function parseArgs(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined || !["--backend", "--dist"].includes(key)) {
      throw new Error(
        `usage: --backend <halcyra-backend> --dist <page build dir> (got ${argv.join(" ")})`,
      );
    }
    options[key.slice(2)] = path.resolve(value);
  }
  if (!options.backend || !options.dist) {
    throw new Error("usage: --backend <halcyra-backend> --dist <page build dir>");
  }
  return options;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it returns a truthy value or the deadline passes.
export async function waitFor(what, probe, timeoutMs = 10000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    }
    await sleep(intervalMs);
  }
}

async function freeTcpPort() {
  const server = createTcpServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

async function freeUdpPort() {
  const socket = createSocket("udp4");
  socket.bind(0, "127.0.0.1");
  await once(socket, "listening");
  const { port } = socket.address();
  socket.close();
  return port;
}

function tcpAccepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

// Serves the built page on an ephemeral loopback port; never outside `root`.
export async function startStaticServer(root) {
  const base = path.resolve(root);
  await stat(path.join(base, "index.html"));
  const server = createServer(async (request, response) => {
    const urlPath = decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname);
    if (urlPath === "/favicon.ico") {
      // The page has no icon of its own; keep chromium from logging a 404.
      response.writeHead(204).end();
      return;
    }
    const file = path.resolve(base, "." + (urlPath === "/" ? "/index.html" : urlPath));
    if (file !== base && !file.startsWith(base + path.sep)) {
      response.writeHead(403).end();
      return;
    }
    try {
      if (!(await stat(file)).isFile()) {
        throw new Error("not a file");
      }
    } catch {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream",
      "Cache-Control": "no-store",
    });
    createReadStream(file).pipe(response);
  });
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    async close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// Starts the real backend on the page's fixed port with its storage in a
// fresh temp dir. setpriv ties its life to ours, so a test killed on timeout
// cannot leave port 8765 taken.
export async function startBackend({ binary, token, extraOrigins = [], env = {} }) {
  if (await tcpAccepts(BACKEND_PORT)) {
    throw new Error(`port ${BACKEND_PORT} is already taken; another backend is running`);
  }
  const home = await mkdtemp(path.join(tmpdir(), "halcyra-browser-"));
  const childEnv = {
    ...process.env,
    HALCYRA_UI_TOKEN: token,
    HALCYRA_BACKEND_PORT: String(BACKEND_PORT),
    HALCYRA_EXTRA_ORIGINS: extraOrigins.join(","),
    HALCYRA_NO_BROADCAST: "1",
    HALCYRA_LINK_PORT: String(await freeTcpPort()),
    HALCYRA_DISCOVERY_PORT: String(await freeUdpPort()),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DOWNLOAD_DIR: path.join(home, "downloads"),
    ...env,
  };
  const child = spawn("setpriv", ["--pdeathsig", "KILL", "--", binary], {
    env: childEnv,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = [];
  let exited = null;
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding("utf8");
    let partial = "";
    stream.on("data", (chunk) => {
      const parts = (partial + chunk).split("\n");
      partial = parts.pop() ?? "";
      lines.push(...parts);
    });
  }
  child.on("exit", (code, signal) => {
    exited = { code, signal };
  });
  const backend = {
    home,
    env: childEnv,
    process: child,
    lines,
    output: () => lines.join("\n"),
    async stop() {
      if (exited === null) {
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 3000);
        if (exited === null) {
          await once(child, "exit");
        }
        clearTimeout(killer);
      }
      await rm(home, { recursive: true, force: true });
    },
  };
  try {
    await waitFor(
      "the backend to listen on 127.0.0.1:8765",
      async () => {
        if (exited !== null) {
          throw new Error(`backend exited early (${JSON.stringify(exited)}):\n${backend.output()}`);
        }
        return tcpAccepts(BACKEND_PORT);
      },
      20000,
    );
  } catch (error) {
    await backend.stop();
    throw error;
  }
  return backend;
}

// Supplies window.webkit.messageHandlers.halcyra.postMessage the way the
// native host does: resolves with the command's result, rejects with an Error
// carrying the host's message. `commands` maps a command name to an async
// function of its args; every call is recorded in `calls`.
export async function installHostBridge(context, { token, commands = {} }) {
  const calls = [];
  const handlers = { get_ui_token: async () => token, ...commands };
  await context.exposeFunction("__halcyraHostCommand", async (messageJson) => {
    const message = JSON.parse(messageJson);
    calls.push(message);
    const handler = handlers[message.cmd];
    if (!handler) {
      return { ok: false, error: `unknown command ${message.cmd}` };
    }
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
        if (!answer.ok) {
          throw new Error(answer.error);
        }
        return answer.value;
      },
    };
    Object.defineProperty(window, "webkit", { value: { messageHandlers: { halcyra: bridge } } });
  });
  return { calls };
}

export async function launchChromium() {
  const { chromium } = loadPlaywright();
  const profile = await mkdtemp(path.join(tmpdir(), "halcyra-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1400, height: 900 },
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Backend + static page server + chromium + bridge, torn down in reverse.
export async function startStack({
  backend: binary,
  dist,
  token = makeUiToken(),
  commands = {},
  backendEnv = {},
}) {
  const cleanups = [];
  const close = async () => {
    for (const cleanup of cleanups.reverse()) {
      await cleanup().catch((error) => console.error(`[harness] cleanup failed: ${error}`));
    }
  };
  try {
    const site = await startStaticServer(dist);
    cleanups.push(() => site.close());
    const backend = await startBackend({
      binary,
      token,
      extraOrigins: [site.origin],
      env: backendEnv,
    });
    cleanups.push(() => backend.stop());
    const browser = await launchChromium();
    cleanups.push(() => browser.close());
    const bridge = await installHostBridge(browser.context, { token, commands });
    return {
      token,
      site,
      backend,
      context: browser.context,
      hostCalls: bridge.calls,
      pageUrl: `${site.origin}/`,
      async newPage() {
        const page = await browser.context.newPage();
        page.on("console", (message) => {
          if (message.type() === "error") {
            console.error(`[page] ${message.text()}`);
          }
        });
        return page;
      },
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}

// A fetch from the test itself, with the bearer token, straight to the backend.
export async function backendFetch(token, urlPath, init = {}) {
  const headers = { Authorization: `Bearer ${token}`, ...(init.headers ?? {}) };
  return fetch(`${BACKEND_ORIGIN}${urlPath}`, { ...init, headers });
}

// Runs named async checks in order, prints one line each, exits non-zero on
// the first failure after tearing down.
export async function runChecks(name, setup, checks) {
  let stack;
  let failed = false;
  try {
    stack = await setup();
    for (const [label, check] of checks) {
      const started = Date.now();
      await check(stack);
      console.log(`ok - ${label} (${Date.now() - started} ms)`);
    }
  } catch (error) {
    failed = true;
    console.error(`not ok - ${name}: ${error instanceof Error ? error.stack : error}`);
    if (stack?.backend) {
      console.error(`--- backend output ---\n${stack.backend.output()}`);
    }
  } finally {
    await stack?.close();
  }
  process.exit(failed ? 1 : 0);
}
