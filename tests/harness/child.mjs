// Child processes of a test: spawned so they die with the test process, their output kept
// as lines, and stopped with a check that nothing of their process tree is left behind.

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { readdirSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

import { sleep } from "./util.mjs";

const running = new Set();

// Put into the environment of what a test starts (childEnv), so that a process that left its
// parent's tree (a server that detached itself) is still known as this test file's.
export const RUN_MARK = {
  name: "HALCYRA_TEST_RUN",
  value: `${process.pid}-${randomBytes(6).toString("hex")}`,
};

// Children started through spawnChild that have not ended yet (for the per-file check).
export function runningChildren() {
  return [...running];
}

// Collects a stream's lines. expect() waits for one matching a pattern and consumes the
// lines up to and including it; `history` keeps every line for failure reports.
export class LineLog {
  constructor(stream, label) {
    this.label = label;
    this.lines = [];
    this.history = [];
    this.waiters = [];
    this.closed = false;
    const input = createInterface({ input: stream });
    input.on("line", (line) => {
      if (process.env.HALCYRA_TEST_VERBOSE) console.log(`[${label}] ${line}`);
      this.lines.push(line);
      this.history.push(line);
      for (const w of [...this.waiters]) w();
    });
    input.on("close", () => {
      this.closed = true;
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

  has(pattern) {
    return this.lines.some((l) => pattern.test(l));
  }

  expect(pattern, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const fail = (why) =>
        reject(new Error(`${this.label}: ${why} ${pattern}; saw:\n${this.history.join("\n")}`));
      const check = () => {
        const line = this.take(pattern);
        if (line !== null) {
          done();
          resolve(line);
        } else if (this.closed) {
          done();
          fail("output ended without a line matching");
        }
      };
      const timer = setTimeout(() => {
        done();
        fail(`no line within ${timeoutMs} ms matching`);
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return fields[0] === "Z" ? null : Number(fields[1]);
  } catch {
    return null;
  }
}

function isLive(pid) {
  return parentOf(pid) !== null;
}

// Every live descendant of `pid` (children, their children, ...).
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const parent = parentOf(Number(entry));
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim();
  } catch {
    return "?";
  }
}

// Waits for `pids` to end; kills what is left and throws naming it.
export async function ensureGone(label, pids, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let left = pids.filter(isLive);
  while (left.length && Date.now() < deadline) {
    await sleep(50);
    left = left.filter(isLive);
  }
  if (!left.length) return;
  const names = left.map((pid) => `${pid} ${commandOf(pid)}`);
  for (const pid of left) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // ended meanwhile
    }
  }
  throw new Error(`${label} left processes behind:\n${names.join("\n")}`);
}

// The environment `pid` runs with, as NAME=value strings (empty once it is gone).
export function environOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
  } catch {
    return [];
  }
}

// Every live `adb` process that this test file's programs started: an adb server started by
// a program that found Debian's adb and not the stand-in. It keeps running after the test,
// so it is killed here and reported.
export function endStrayAdb() {
  const mark = `${RUN_MARK.name}=${RUN_MARK.value}`;
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let name;
    try {
      name = readFileSync(`/proc/${entry}/comm`, "utf8").trim();
    } catch {
      continue;
    }
    if (name !== "adb" || !environOf(entry).includes(mark)) continue;
    found.push(`${entry} ${commandOf(Number(entry))}`);
    try {
      process.kill(Number(entry), "SIGKILL");
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

export class Child {
  // `label` names the child in reports. It is killed if the test process dies.
  constructor(label, file, args = [], { env = process.env, stdin = false, cwd } = {}) {
    this.label = label;
    this.proc = spawn("setpriv", ["--pdeathsig", "KILL", "--", file, ...args], {
      env,
      cwd,
      stdio: [stdin ? "pipe" : "ignore", "pipe", "pipe"],
    });
    this.pid = this.proc.pid;
    this.exit = null;
    running.add(this);
    this.exited = once(this.proc, "exit").then(([code, signal]) => {
      this.exit = { code, signal };
      running.delete(this);
      return this.exit;
    });
    this.proc.on("error", () => {});
    this.out = new LineLog(this.proc.stdout, label);
    this.err = new LineLog(this.proc.stderr, `${label}-err`);
  }

  alive() {
    return this.exit === null;
  }

  output() {
    return [...this.out.history, ...this.err.history].join("\n");
  }

  // Asks the child to end (`ask` defaults to SIGTERM), kills it after `graceMs`, and checks
  // that its whole process tree is gone within `settleMs`. Resolves with { code, signal }.
  async stop({ ask = () => this.proc.kill("SIGTERM"), graceMs = 10000, settleMs = 10000 } = {}) {
    if (this.alive()) {
      const tree = descendants(this.pid);
      ask();
      const killer = setTimeout(() => this.proc.kill("SIGKILL"), graceMs);
      await this.exited;
      clearTimeout(killer);
      await ensureGone(this.label, tree, settleMs);
    }
    return this.exit;
  }
}
