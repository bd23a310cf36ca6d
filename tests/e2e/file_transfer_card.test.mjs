// The file transfer card end to end: "Send File" asks the host for a file (the file dialog,
// stood in for by the test's host bridge), the real backend offers it to the phone simulator
// over the TLS link, the phone fetches it at a limited rate so the card shows the transfer
// under way, then its done state; the phone holds the same bytes.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll } from "vitest";

import { steps } from "../harness/steps.mjs";
import { makeTempDir, waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Files";
const FILE_NAME = "holiday photos.zip";
// Large enough that the socket buffers of both ends (several MB on loopback) and the phone's
// read-ahead cannot take it all at once; about twelve seconds at the phone's rate, so several
// of the card's 600 ms polls see it under way.
const SIZE = 48 * 1024 * 1024;
const PHONE_RATE = 4000000;

let scratch;
let file;
let content;
// What the file dialog answers next: a path, or null as when the user cancels.
let chosen = null;

beforeAll(async () => {
  scratch = await makeTempDir("halcyra-e2e-files-");
  file = path.join(scratch, FILE_NAME);
  content = randomBytes(SIZE);
  await writeFile(file, content);
});

afterAll(async () => {
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

const session = usePairedStack({
  name: PHONE_NAME,
  commands: { show_open_dialog: async () => chosen },
});

const card = () => session.page.locator(".file-transfer-card");
const row = () => card().locator(".transfer-row");
const pill = () => row().locator(".pill");
const dialogCalls = () => session.stack.hostCalls.filter((c) => c.cmd === "show_open_dialog");

steps(
  [
    [
      "the card offers the paired phone and has no transfer yet",
      async () => {
        await card().getByText("No file activity yet.").waitFor({ timeout: 10000 });
        const target = card().getByRole("combobox", { name: "Target device" });
        assert.deepEqual(await target.locator("option").allTextContents(), [PHONE_NAME]);
        assert.equal(await target.inputValue(), session.phone.id);
      },
    ],
    [
      "a cancelled file dialog sends nothing",
      async () => {
        chosen = null;
        await card().getByRole("button", { name: "Send File" }).click();
        await waitFor("the file dialog asked", async () => dialogCalls().length === 1);
        assert.deepEqual(dialogCalls()[0].args, { options: { multiple: false, directory: false } });
        await session.page.waitForTimeout(1000);
        assert.equal(await row().count(), 0);
        assert.equal(await session.stack.backend.json("GET", "/files/last-transfer"), null);
      },
    ],
    [
      "a chosen file shows its progress while the phone fetches it",
      async () => {
        session.phone.run(`receive rate=${PHONE_RATE}`);
        chosen = file;
        await card().getByRole("button", { name: "Send File" }).click();
        await waitFor("the transfer's row", async () => (await row().count()) === 1, 15000);
        assert.equal(await row().locator(".transfer-name").textContent(), FILE_NAME);
        assert.equal(await row().locator(".transfer-direction").textContent(), "Sent to device");
        // Seen mid-way: a percentage between the ends, the bar agreeing, the byte counts.
        const seen = await waitFor(
          "the transfer under way",
          async () => {
            const text = await pill().textContent();
            const match = /^Sending (\d+)%$/.exec(text ?? "");
            if (!match || Number(match[1]) === 0 || Number(match[1]) >= 100) return null;
            const bar = row().getByRole("progressbar");
            if ((await bar.count()) !== 1) return null;
            return {
              percent: Number(match[1]),
              barValue: Number(await bar.getAttribute("aria-valuenow")),
              bytes: await row().locator(".transfer-bytes").textContent(),
            };
          },
          20000,
          100,
        );
        assert.equal(seen.barValue, seen.percent);
        assert.match(seen.bytes, /^\d+\.\d (KB|MB) \/ 48\.0 MB$/);
        assert.equal(await row().getByRole("button", { name: "Cancel" }).count(), 1);
      },
    ],
    [
      "the finished transfer shows its done state and the phone has the file",
      async () => {
        await waitFor("Complete", async () => (await pill().textContent()) === "Complete", 90000);
        assert.equal(await pill().getAttribute("class"), "pill pill-online");
        assert.equal(await row().getByRole("progressbar").count(), 0);
        assert.equal(await row().getByRole("button", { name: "Cancel" }).count(), 0);
        assert.equal(await row().locator(".transfer-check").count(), 1);
        const last = await session.stack.backend.json("GET", "/files/last-transfer");
        assert.deepEqual(
          [last.status, last.direction, last.bytes_transferred, last.total_bytes],
          ["delivered", "sent", SIZE, SIZE],
        );
        await session.phone.expect(new RegExp(`^event received-file ${FILE_NAME} ${SIZE}$`));
        const received = await readFile(path.join(session.phone.stateDir, "received", FILE_NAME));
        assert.ok(received.equals(content), "the phone's copy differs from the file sent");
      },
    ],
    [
      "Clear All empties the card",
      async () => {
        await card().getByRole("button", { name: "Clear All" }).click();
        await card().getByText("No file activity yet.").waitFor({ timeout: 10000 });
        await session.page.waitForTimeout(3500);
        assert.equal(await row().count(), 0);
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
