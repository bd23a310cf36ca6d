// The real host window on a private X display (Xvfb) with its own session bus, the way a
// user's desktop would run it. The host starts the backend beside itself on the page's
// fixed port, so tests using this hold the port8765 lock.

import { execFile, execFileSync } from "node:child_process";
import { rm } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { childEnv, makeBackendDirs } from "./backend.mjs";
import { Child } from "./child.mjs";
import { PAGE_BACKEND_PORT, tcpAccepts } from "./ports.mjs";
import { makeTempDir, program, sleep, waitFor } from "./util.mjs";

const run = promisify(execFile);

export class Display {
  // Xvfb picks a free display number itself and reports it once it accepts clients. A display
  // that an X client still cannot open a few seconds later is replaced by a new one (a host has
  // been seen, rarely, to fail to open a display Xvfb had just reported, with nothing in Xvfb's
  // output).
  static async start({ screen = "1600x1000x24" } = {}) {
    for (let attempt = 1; ; ++attempt) {
      const d = await Display.startOnce(screen);
      let why = null;
      const deadline = Date.now() + 3000;
      while ((why = d.unreachable()) && Date.now() < deadline) await sleep(100);
      if (!why) return d;
      await d.close().catch(() => {});
      const problem = `Xvfb ${d.display} accepts no X client: ${why}`;
      if (attempt === 3) throw new Error(problem);
      console.warn(`${problem}; starting another`);
    }
  }

  static async startOnce(screen) {
    const d = new Display();
    d.busDir = await makeTempDir("halcyra-bus-");
    d.xvfb = new Child("xvfb", "/usr/bin/Xvfb", [
      "-displayfd",
      "1",
      "-screen",
      "0",
      screen,
      "-nolisten",
      "tcp",
    ]);
    try {
      const number = (await d.xvfb.out.expect(/^\d+$/, 30000)).trim();
      d.display = `:${number}`;
      d.bus = new Child("dbus", "/usr/bin/dbus-daemon", [
        "--session",
        "--nofork",
        "--nosyslog",
        "--print-address=1",
        `--address=unix:dir=${d.busDir}`,
      ]);
      d.busAddress = (await d.bus.out.expect(/^unix:/, 30000)).trim();
    } catch (error) {
      await d.close().catch(() => {});
      throw error;
    }
    d.env = { DISPLAY: d.display, DBUS_SESSION_BUS_ADDRESS: d.busAddress };
    return d;
  }

  // Null when an X client can open the display now, else what the client said.
  unreachable() {
    try {
      execFileSync("xdotool", ["getdisplaygeometry"], {
        env: { ...process.env, ...this.env },
        stdio: "pipe",
        timeout: 10000,
      });
      return null;
    } catch (error) {
      return String(error.stderr || error.message).trim() || "no reason given";
    }
  }

  // Runs an X client (xdotool, import, ...) against this display.
  x11(command, args) {
    return run(command, args, { env: { ...process.env, ...this.env }, timeout: 30000 });
  }

  async screenshot(file) {
    await this.x11("import", ["-window", "root", file]);
  }

  // The id of the first visible window titled exactly `title`, or null.
  async findWindow(title) {
    const found = await this.x11("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`])
      .then((r) => r.stdout)
      .catch(() => "");
    return found.trim().split("\n")[0] || null;
  }

  async close() {
    const errors = [];
    for (const child of [this.bus, this.xvfb]) {
      if (child) await child.stop().catch((e) => errors.push(e));
    }
    await rm(this.busDir, { recursive: true, force: true });
    if (errors.length) throw errors[0];
  }
}

export class Host {
  // `env` adds to the host's environment (HALCYRA_TEST_PROBE_JS, ...).
  static async start(display, { env = {} } = {}) {
    if (await tcpAccepts(PAGE_BACKEND_PORT)) {
      throw new Error(`port ${PAGE_BACKEND_PORT} is taken; another backend is running`);
    }
    const h = new Host();
    h.display = display;
    h.dirs = await makeBackendDirs("halcyra-host-");
    h.child = new Child("host", program("host"), [], {
      env: childEnv({
        ...display.env,
        NO_AT_BRIDGE: "1",
        HOME: h.dirs.home,
        XDG_RUNTIME_DIR: h.dirs.runtime,
        XDG_DATA_HOME: h.dirs.data,
        XDG_CONFIG_HOME: h.dirs.config,
        XDG_CACHE_HOME: path.join(h.dirs.root, "cache"),
        XDG_DOWNLOAD_DIR: h.dirs.downloads,
        HALCYRA_NO_BROADCAST: "1",
        HALCYRA_LINK_PORT: "0",
        ...env,
      }),
    });
    return h;
  }

  alive() {
    return this.child.alive();
  }

  // Every line of the host's output and of the backend it forwards.
  lines() {
    return [...this.child.out.history, ...this.child.err.history];
  }

  output() {
    return this.lines().join("\n");
  }

  // Throws once the host has ended; for use inside waits.
  checkAlive() {
    if (this.alive()) return;
    // The X server's own words, for a host that could not open its display.
    const xvfb = this.display.xvfb;
    let state = xvfb.exit ? `exited ${JSON.stringify(xvfb.exit)}` : "running";
    if (!xvfb.exit) {
      const why = this.display.unreachable();
      state += why ? `, an X client cannot open it now (${why})` : ", an X client can open it now";
    }
    throw new Error(
      `host exited early (${JSON.stringify(this.child.exit)}); ` +
        `Xvfb ${this.display.display} ${state}:\n${xvfb.err.history.slice(-20).join("\n")}`,
    );
  }

  async waitForWindow(title = "Halcyra", timeoutMs = 30000) {
    return waitFor(
      `the ${title} window`,
      async () => {
        this.checkAlive();
        return this.display.findWindow(title);
      },
      timeoutMs,
      200,
    );
  }

  // SIGTERM closes the window the way the user's close does. Resolves with the exit once
  // the host, the backend it started and the web view's processes are all gone and the
  // backend's port is free again.
  async stop() {
    const exit = await this.child.stop({ graceMs: 20000 });
    await waitFor(
      "the backend's port to be free",
      async () => !(await tcpAccepts(PAGE_BACKEND_PORT)),
      10000,
      100,
    );
    return exit;
  }

  async close() {
    try {
      await this.stop();
    } finally {
      await rm(this.dirs.root, { recursive: true, force: true });
    }
  }
}
