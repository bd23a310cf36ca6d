// The media card end to end: a player on the phone simulator, reported over the TLS link,
// gets its own panel in chromium, and the panel's controls reach the phone's player.

import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Media";
const PLAYER = { title: "Song", artist: "Band", isPlaying: true, volume: 60 };

// A control on the phone's panel → what the phone's player is asked, and the play button's
// label once the phone has reported the change.
const CONTROLS = [
  { control: "Pause", phoneEvent: /^event mpris-action Spotify Pause$/, playLabel: "Play" },
  { control: "Play", phoneEvent: /^event mpris-action Spotify Play$/, playLabel: "Pause" },
  { control: "Next track", phoneEvent: /^event mpris-action Spotify Next$/, playLabel: "Pause" },
  {
    control: "Previous track",
    phoneEvent: /^event mpris-action Spotify Previous$/,
    playLabel: "Pause",
  },
  { control: "Mute", phoneEvent: /^event mpris-volume Spotify 0$/, playLabel: "Pause" },
  { control: "Unmute", phoneEvent: /^event mpris-volume Spotify 60$/, playLabel: "Pause" },
];

// What the stock app reports for a track (with its position, length and album art address),
// and the picture it sends when the desktop asks for that art.
const NOW_PLAYING_FIXTURE = "mpris_now_playing";
const ALBUM_ART = fileURLToPath(
  new URL("../fixtures/phone_packets/album_art.png", import.meta.url),
);

const session = usePairedStack({ name: PHONE_NAME });

const panel = () => session.page.locator(".media-card").getByRole("group", { name: PHONE_NAME });
const playButton = () => panel().locator(".media-transport button").nth(1);
const times = () => panel().locator(".media-time").allTextContents();
const seconds = (text) => text.split(":").reduce((total, part) => total * 60 + Number(part), 0);

steps(
  [
    [
      "the phone's player gets a panel beside the PC's",
      async () => {
        session.phone.run(`player Spotify ${JSON.stringify(PLAYER)}`);
        await waitFor(
          "the phone's track in its panel",
          async () =>
            (await panel().count()) === 1 &&
            (await panel().locator(".media-title").textContent()) === "Song — Band",
          20000,
        );
        assert.equal(
          (await panel().locator(".media-sub").textContent()).trim(),
          `${PHONE_NAME} • Spotify`,
        );
        assert.equal(await playButton().getAttribute("aria-label"), "Pause");
        assert.equal(await panel().getByRole("slider", { name: "Volume" }).inputValue(), "0.6");
        assert.equal(await session.page.locator(".media-card .media-panel").count(), 2);
      },
    ],
    [
      "a track change on the phone shows in its panel",
      async () => {
        session.phone.run(`player Spotify ${JSON.stringify({ ...PLAYER, title: "Encore" })}`);
        await waitFor(
          "the new title",
          async () => (await panel().locator(".media-title").textContent()) === "Encore — Band",
          15000,
        );
      },
    ],
    ...CONTROLS.map(({ control, phoneEvent, playLabel }) => [
      `${control} reaches the phone's player`,
      async () => {
        await panel().getByRole("button", { name: control, exact: true }).click();
        await session.phone.expect(phoneEvent);
        await waitFor(
          `the play button saying ${playLabel}`,
          async () =>
            (await playButton().getAttribute("aria-label")) === playLabel &&
            (await playButton().isEnabled()),
          15000,
        );
        assert.equal(await panel().getByRole("alert").count(), 0);
      },
    ]),
    [
      "a volume set on the slider reaches the phone once it rests",
      async () => {
        await panel().getByRole("slider", { name: "Volume" }).fill("0.4");
        await session.phone.expect(/^event mpris-volume Spotify 40$/);
        // The phone's report agrees with the slider.
        await waitFor(
          "the volume confirmed",
          async () => {
            const state = await session.stack.backend.json("GET", "/media/state");
            return state.remote?.[session.phone.id]?.volume === 0.4;
          },
          15000,
        );
        assert.equal(await panel().getByRole("slider", { name: "Volume" }).inputValue(), "0.4");
        assert.equal(await panel().getByRole("alert").count(), 0);
        assert.deepEqual(session.problems, []);
      },
    ],
    [
      "the phone's album art, position and length show in its panel",
      async () => {
        // Before: the player gave no length, so there is no position bar.
        assert.equal(await panel().locator(".media-position").count(), 0);
        session.phone.run(`player-art Spotify ${ALBUM_ART}`);
        session.phone.run(`player-fixture ${NOW_PLAYING_FIXTURE}`);
        // The desktop asked for the art and fetched it from the phone.
        await session.phone.expect(/^event mpris-album-art Spotify \d+$/);
        const art = panel().locator(".media-tile img");
        await art.waitFor({ timeout: 15000 });
        assert.match(await art.getAttribute("src"), /^data:image\/png;base64,iVBORw0KGgo/);
        await waitFor("the album art decoded", async () =>
          art.evaluate((img) => img.complete && img.naturalWidth === 160),
        );
        assert.equal(
          await panel().locator(".media-title").textContent(),
          "Night Drive — The Examples",
        );
        const [elapsed, total] = await times();
        assert.equal(total, "3:34");
        assert.ok(seconds(elapsed) >= 83 && seconds(elapsed) < 100, elapsed);
        // Playing: the time moves on between polls.
        await waitFor(
          "the elapsed time moving on",
          async () => seconds((await times())[0]) >= seconds(elapsed) + 2,
          15000,
        );
      },
    ],
    [
      "a seek on the position slider reaches the phone",
      async () => {
        await panel().getByRole("slider", { name: "Position" }).fill("120000");
        await session.phone.expect(/^event mpris-seek Spotify 120000$/);
        const state = await session.stack.backend.json("GET", "/media/state");
        assert.ok(state.remote[session.phone.id].position_ms >= 120000);
        await waitFor(
          "the panel at the new place",
          async () => {
            const at = seconds((await times())[0]);
            return at >= 120 && at < 140;
          },
          15000,
        );
        assert.equal(await panel().getByRole("alert").count(), 0);
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
