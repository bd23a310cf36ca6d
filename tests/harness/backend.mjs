// The real backend process with private data, config and home directories, started on a
// loopback port and ready once it prints its listening line.

import { randomBytes } from "node:crypto";
import { mkdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Child, RUN_MARK } from "./child.mjs";
import { openEvents } from "./events.mjs";
import { freeTcpPort, freeUdpPort, tcpAccepts } from "./ports.mjs";
import { makeTempDir, program } from "./util.mjs";

const READY = /^halcyra-backend listening on http:\/\/127\.0\.0\.1:(\d+)$/;

// What a child may inherit from the test's environment; everything else is set here.
const INHERITED = /^(PATH|LANG|LC_[A-Z]+|TZ|TMPDIR|[A-Z]+SAN_OPTIONS)$/;

// Where the adb stand-in (adb_stand_in.mjs) is found as `adb`. The screen card lists adb phones
// while idle, and Debian's adb would start its server, which outlives the test.
export const ADB_STAND_IN_PATH = path.join(
  path.dirname(fileURLToPath(import.meta.url)),
  "adb-path",
);

// The environment of a program a test starts: the inherited part, the adb stand-in first on
// PATH (unless `extra` brings its own PATH), this test file's mark, then `extra`.
export function childEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (INHERITED.test(k)) env[k] = v;
  env.PATH = env.PATH ? `${ADB_STAND_IN_PATH}:${env.PATH}` : ADB_STAND_IN_PATH;
  env[RUN_MARK.name] = RUN_MARK.value;
  return { ...env, ...extra };
}

// A fresh set of private directories: data, config, home, downloads and a runtime directory
// (without one, the sound server's client library makes a new directory in /tmp for every fresh
// home and never removes it).
export async function makeBackendDirs(prefix = "halcyra-test-") {
  const root = await makeTempDir(prefix);
  const dirs = {
    root,
    data: path.join(root, "data"),
    config: path.join(root, "config"),
    home: path.join(root, "home"),
    downloads: path.join(root, "downloads"),
    runtime: path.join(root, "runtime"),
  };
  for (const dir of [dirs.data, dirs.config, dirs.home, dirs.downloads]) await mkdir(dir);
  await mkdir(dirs.runtime, { mode: 0o700 });
  return dirs;
}

export class Backend {
  // options:
  //   loopbackPhone: run the backend built with the in-process test phone and its routes
  //   port:          the HTTP port (page tests pass PAGE_BACKEND_PORT); ephemeral by default
  //   dirs:          the directories of an earlier run, to start again on its state
  //   extraOrigins:  origins admitted beside the page's own
  //   env:           more environment for the process
  static async start({
    loopbackPhone = false,
    port,
    dirs,
    discoveryPort,
    extraOrigins = [],
    env = {},
  } = {}) {
    const b = new Backend();
    b.binary = program(loopbackPhone ? "loopback" : "backend");
    b.dirs = dirs ?? (await makeBackendDirs());
    b.token = randomBytes(32).toString("hex");
    // An earlier run's discovery port, so a phone's announcements still reach it.
    b.discoveryPort = discoveryPort ?? dirs?.discoveryPort ?? (await freeUdpPort());
    b.dirs.discoveryPort = b.discoveryPort;
    const fixedPort = port !== undefined;
    if (fixedPort && (await tcpAccepts(port))) {
      throw new Error(`port ${port} is already taken; another backend is running`);
    }
    // An ephemeral port may be taken between choosing and binding it: choose again.
    for (let attempt = 1; ; ++attempt) {
      b.port = fixedPort ? port : await freeTcpPort();
      b.env = childEnv({
        HOME: b.dirs.home,
        XDG_DATA_HOME: b.dirs.data,
        XDG_CONFIG_HOME: b.dirs.config,
        XDG_RUNTIME_DIR: b.dirs.runtime,
        XDG_DOWNLOAD_DIR: b.dirs.downloads,
        HALCYRA_UI_TOKEN: b.token,
        HALCYRA_BACKEND_PORT: String(b.port),
        HALCYRA_LINK_PORT: "0",
        HALCYRA_DISCOVERY_PORT: String(b.discoveryPort),
        HALCYRA_NO_BROADCAST: "1",
        HALCYRA_EXTRA_ORIGINS: extraOrigins.join(","),
        ...env,
      });
      b.child = new Child("backend", b.binary, [], { env: b.env });
      try {
        await b.child.out.expect(READY, 30000);
        return b;
      } catch (error) {
        await b.child.stop();
        const busy = b.child.err.history.some((l) => l.includes("is already in use"));
        if (!busy || fixedPort || attempt === 3) {
          throw new Error(`backend did not start: ${error.message}\n${b.output()}`);
        }
      }
    }
  }

  get out() {
    return this.child.out;
  }

  get err() {
    return this.child.err;
  }

  output() {
    return this.child.output();
  }

  alive() {
    return this.child.alive();
  }

  async request(method, route, body) {
    const response = await fetch(`http://127.0.0.1:${this.port}${route}`, {
      method,
      headers: {
        Authorization: `Bearer ${this.token}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  }

  // The JSON answer of a 2xx; anything else throws with the status and detail.
  async json(method, route, body) {
    const r = await this.request(method, route, body);
    if (r.status < 200 || r.status >= 300) {
      throw new Error(`${method} ${route} answered ${r.status}: ${JSON.stringify(r.body)}`);
    }
    return r.body;
  }

  events() {
    return openEvents({ port: this.port, token: this.token });
  }

  // SIGTERM; a clean stop exits 0 and leaves no process. A sanitizer report or a crash
  // does not exit 0.
  async stop() {
    if (!this.alive()) return;
    const { code, signal } = await this.child.stop();
    if (code !== 0) {
      throw new Error(`backend exited with ${code ?? signal}:\n${this.err.history.join("\n")}`);
    }
  }

  async removeDirs() {
    await rm(this.dirs.root, { recursive: true, force: true });
  }

  // Stops and removes the directories: the usual end of a test.
  async close() {
    try {
      await this.stop();
    } finally {
      await this.removeDirs();
    }
  }
}
