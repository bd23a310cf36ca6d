// Drives the phone simulator over its standard input and follows its "event ..." lines.

import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

export async function startPhone(binary, { name }) {
  const state = await mkdtemp(path.join(tmpdir(), "halcyra-phone-"));
  const child = spawn(
    "setpriv",
    ["--pdeathsig", "KILL", "--", binary, "--state", state, "--name", name],
    {
      stdio: ["pipe", "pipe", "pipe"],
    },
  );
  const events = [];
  const output = [];
  const waiters = new Set();
  let exited = null;
  let partial = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    const parts = (partial + chunk).split("\n");
    partial = parts.pop() ?? "";
    for (const line of parts) {
      output.push(line);
      if (line.startsWith("event ")) {
        events.push(line.slice("event ".length));
        for (const waiter of waiters) waiter();
      }
    }
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => output.push(...chunk.split("\n").filter(Boolean)));
  child.on("exit", (code, signal) => {
    exited = { code, signal };
    for (const waiter of waiters) waiter();
  });

  const phone = {
    name,
    events,
    output: () => output.join("\n"),
    send(line) {
      child.stdin.write(`${line}\n`);
    },
    // Resolves with the first event (from index `from` on) matching `pattern`.
    waitEvent(pattern, timeoutMs = 15000, from = 0) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = events.slice(from).find((event) => pattern.test(event));
          if (found !== undefined) {
            done();
            resolve(found);
          } else if (exited !== null) {
            done();
            reject(
              new Error(
                `phone exited (${JSON.stringify(exited)}) before ${pattern}:\n${phone.output()}`,
              ),
            );
          }
        };
        const timer = setTimeout(() => {
          done();
          reject(
            new Error(`phone: no event ${pattern} within ${timeoutMs} ms:\n${phone.output()}`),
          );
        }, timeoutMs);
        const done = () => {
          clearTimeout(timer);
          waiters.delete(check);
        };
        waiters.add(check);
        check();
      });
    },
    async stop() {
      if (exited === null) {
        child.stdin.end("quit\n");
        const killer = setTimeout(() => child.kill("SIGKILL"), 3000);
        if (exited === null) await once(child, "exit");
        clearTimeout(killer);
      }
      await rm(state, { recursive: true, force: true });
    },
  };
  await phone.waitEvent(/^ready /, 10000);
  return phone;
}
