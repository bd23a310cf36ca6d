// The phone simulator (halcyra-phone) over the real LAN link: commands on its standard
// input, "event ..." lines on its output (see docs/protocol.md and its --help).

import { rm } from "node:fs/promises";

import { Child } from "./child.mjs";
import { childEnv } from "./backend.mjs";
import { makeTempDir, program } from "./util.mjs";

export class Phone {
  // `args` are the simulator's options (--name, --protocol-version, ...); `stateDir` reuses
  // another phone's identity and certificate (and is then left in place by remove()).
  static async start(args = [], stateDir = null) {
    const p = new Phone();
    p.ownState = stateDir === null;
    p.stateDir = stateDir ?? (await makeTempDir("halcyra-phone-"));
    p.child = new Child("phone", program("phone"), ["--state", p.stateDir, ...args], {
      env: childEnv({ HOME: p.stateDir }),
      stdin: true,
    });
    const ready = await p.child.out.expect(/^event ready /);
    p.id = ready.split(" ")[2];
    return p;
  }

  run(command) {
    this.child.proc.stdin.write(command + "\n");
  }

  // Waits for an output line such as /^event paired / and consumes the lines up to it.
  expect(pattern, timeoutMs = 15000) {
    return this.child.out.expect(pattern, timeoutMs);
  }

  output() {
    return this.child.output();
  }

  // Quits; 0, or 1 when a scripted step failed on purpose, is a clean end.
  async stop() {
    if (!this.child.alive()) return;
    const { code, signal } = await this.child.stop({
      ask: () => this.child.proc.stdin.end("quit\n"),
      graceMs: 5000,
    });
    if (code !== 0 && code !== 1) {
      throw new Error(`phone exited with ${code ?? signal}:\n${this.child.err.history.join("\n")}`);
    }
  }

  async remove() {
    try {
      await this.stop();
    } finally {
      if (this.ownState) await rm(this.stateDir, { recursive: true, force: true });
    }
  }
}

// Connects `phone` and pairs it through the page's flow (the request event, then approve).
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
