// The real backend process, the phone simulator and the page's event stream,
// for the link tests. Ports are ephemeral; broadcasts are off.

import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { once } from "node:events";
import { mkdtemp, rm } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { createSocket } from "node:dgram";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

export const BACKEND_BIN = process.env.HALCYRA_BACKEND_BIN;
export const PHONE_BIN = process.env.HALCYRA_PHONE_BIN;
const PAGE_ORIGIN = "halcyra://localhost";

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(what, probe, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

async function freeTcpPort() {
  const server = createServer().listen(0, "127.0.0.1");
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

export async function makeTempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// Collects a child's stdout lines; expect() waits for one matching a pattern,
// consuming the lines up to and including it.
class LineLog {
  constructor(stream, label) {
    this.lines = [];
    this.waiters = [];
    this.label = label;
    createInterface({ input: stream }).on("line", (line) => {
      if (process.env.HALCYRA_TEST_VERBOSE) console.log(`[${label}] ${line}`);
      this.lines.push(line);
      for (const w of [...this.waiters]) w();
    });
  }

  take(pattern) {
    const i = this.lines.findIndex((l) => pattern.test(l));
    if (i < 0) return null;
    const line = this.lines[i];
    this.lines.splice(0, i + 1);
    return line;
  }

  async expect(pattern, timeoutMs = 10000) {
    const found = this.take(pattern);
    if (found !== null) return found;
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.take(pattern);
        if (line !== null) {
          done();
          resolve(line);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(
          new Error(
            `${this.label}: no line matching ${pattern} within ${timeoutMs} ms; saw:\n${this.lines.join("\n")}`,
          ),
        );
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
    });
  }

  has(pattern) {
    return this.lines.some((l) => pattern.test(l));
  }
}

export class Backend {
  static async start(dirs = null) {
    const b = new Backend();
    b.dirs = dirs ?? {
      data: await makeTempDir("halcyra-link-data-"),
      config: await makeTempDir("halcyra-link-config-"),
    };
    b.token = randomBytes(32).toString("hex");
    b.port = await freeTcpPort();
    b.discoveryPort = dirs?.discoveryPort ?? (await freeUdpPort());
    b.dirs.discoveryPort = b.discoveryPort;
    b.proc = spawn(BACKEND_BIN, [], {
      env: {
        ...process.env,
        HALCYRA_UI_TOKEN: b.token,
        HALCYRA_BACKEND_PORT: String(b.port),
        HALCYRA_LINK_PORT: "0",
        HALCYRA_DISCOVERY_PORT: String(b.discoveryPort),
        HALCYRA_NO_BROADCAST: "1",
        XDG_DATA_HOME: b.dirs.data,
        XDG_CONFIG_HOME: b.dirs.config,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    b.out = new LineLog(b.proc.stdout, "backend");
    b.err = new LineLog(b.proc.stderr, "backend-err");
    b.exited = once(b.proc, "exit");
    await b.out.expect(/listening on http/, 20000);
    return b;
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

  async json(method, route, body) {
    const r = await this.request(method, route, body);
    if (r.status < 200 || r.status >= 300) {
      throw new Error(`${method} ${route} answered ${r.status}: ${JSON.stringify(r.body)}`);
    }
    return r.body;
  }

  alive() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  // A clean stop exits 0; a sanitizer report or a crash does not.
  async stop() {
    if (this.alive()) {
      this.proc.kill("SIGTERM");
      const [code, signal] = await this.exited;
      if (code !== 0) {
        throw new Error(`backend exited with ${code ?? signal}:\n${this.err.lines.join("\n")}`);
      }
    }
  }

  async removeDirs() {
    await rm(this.dirs.data, { recursive: true, force: true });
    await rm(this.dirs.config, { recursive: true, force: true });
  }

  // The page's event stream, spoken by hand: the upgrade with the token as the
  // only subprotocol, then unmasked text frames from the server.
  async events() {
    const socket = connect({ host: "127.0.0.1", port: this.port });
    await once(socket, "connect");
    const key = randomBytes(16).toString("base64");
    socket.write(
      `GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nUpgrade: websocket\r\n` +
        `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
        `Sec-WebSocket-Protocol: ${this.token}\r\nOrigin: ${PAGE_ORIGIN}\r\n\r\n`,
    );
    const stream = { frames: [], waiters: [], socket };
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    const accept = createHash("sha1")
      .update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    const ready = new Promise((resolve, reject) => {
      socket.on("data", (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        if (!upgraded) {
          const end = buffer.indexOf("\r\n\r\n");
          if (end < 0) return;
          const head = buffer.subarray(0, end).toString();
          buffer = buffer.subarray(end + 4);
          if (!head.startsWith("HTTP/1.1 101") || !head.includes(accept)) {
            reject(new Error(`event stream refused: ${head.split("\r\n")[0]}`));
            return;
          }
          upgraded = true;
          resolve();
        }
        for (;;) {
          if (buffer.length < 2) return;
          let len = buffer[1] & 0x7f;
          let offset = 2;
          if (len === 126) {
            if (buffer.length < 4) return;
            len = buffer.readUInt16BE(2);
            offset = 4;
          } else if (len === 127) {
            if (buffer.length < 10) return;
            len = Number(buffer.readBigUInt64BE(2));
            offset = 10;
          }
          if (buffer.length < offset + len) return;
          const opcode = buffer[0] & 0x0f;
          const payload = buffer.subarray(offset, offset + len);
          buffer = buffer.subarray(offset + len);
          if (opcode === 1) {
            stream.frames.push(JSON.parse(payload.toString()));
            for (const w of [...stream.waiters]) w();
          }
        }
      });
      socket.once("error", reject);
    });
    await ready;
    stream.next = (type, timeoutMs = 10000) =>
      waitFor(
        `event ${type}`,
        () => {
          const i = stream.frames.findIndex((f) => f.type === type);
          if (i < 0) return null;
          return stream.frames.splice(i, 1)[0].payload;
        },
        timeoutMs,
      );
    stream.close = () => socket.destroy();
    return stream;
  }
}

export class Phone {
  static async start(args = [], stateDir = null) {
    const p = new Phone();
    p.stateDir = stateDir ?? (await makeTempDir("halcyra-phone-"));
    p.proc = spawn(PHONE_BIN, ["--state", p.stateDir, ...args], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    p.out = new LineLog(p.proc.stdout, "phone");
    p.err = new LineLog(p.proc.stderr, "phone-err");
    p.exited = once(p.proc, "exit");
    const ready = await p.out.expect(/^event ready /);
    p.id = ready.split(" ")[2];
    return p;
  }

  run(command) {
    this.proc.stdin.write(command + "\n");
  }

  expect(pattern, timeoutMs) {
    return this.out.expect(pattern, timeoutMs);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.stdin.end("quit\n");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
      const [code, signal] = await this.exited;
      clearTimeout(timer);
      // 0, or 1 when a scripted step failed on purpose; anything else is a fault.
      if (code !== 0 && code !== 1) {
        throw new Error(`phone exited with ${code ?? signal}:\n${this.err.lines.join("\n")}`);
      }
    }
  }

  async remove() {
    await this.stop();
    await rm(this.stateDir, { recursive: true, force: true });
  }
}

// Connects a phone and pairs it through the page's flow; returns the device id.
export async function pairPhone(backend, events, phone) {
  const payload = await backend.json("GET", "/pairing/qr-payload");
  phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
  await phone.expect(/^event connected /);
  const tls = (await phone.expect(/^event tls /)).split(" ")[2];
  phone.run("pair");
  const key = (await phone.expect(/^event verification-key /)).split(" ")[2];
  const request = await events.next("pairing_request");
  await backend.json("POST", "/pairing/approve", { confirmation_id: request.confirmation_id });
  await phone.expect(/^event paired /);
  return { payload, request, key, tls };
}
