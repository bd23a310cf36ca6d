// The page's event stream (/ui/events), spoken by hand: the upgrade with the token as the
// only subprotocol and the page's Origin, then unmasked text frames from the server.

import { createHash, randomBytes } from "node:crypto";
import { once } from "node:events";
import { connect } from "node:net";

import { waitFor } from "./util.mjs";

export const PAGE_ORIGIN = "halcyra://localhost";

// Resolves once the upgrade is accepted. `frames` holds every event ({type, payload})
// not yet taken by next().
export async function openEvents({ port, token, origin = PAGE_ORIGIN }) {
  const socket = connect({ host: "127.0.0.1", port });
  await once(socket, "connect");
  const key = randomBytes(16).toString("base64");
  socket.write(
    `GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
      `Sec-WebSocket-Protocol: ${token}\r\nOrigin: ${origin}\r\n\r\n`,
  );
  const stream = { frames: [], socket };
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  const accept = createHash("sha1")
    .update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
    .digest("base64");
  await new Promise((resolve, reject) => {
    let message = null; // the fragments of a text message still arriving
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
        const fin = (buffer[0] & 0x80) !== 0;
        const opcode = buffer[0] & 0x0f;
        const payload = buffer.subarray(offset, offset + len);
        buffer = buffer.subarray(offset + len);
        // A long message may come in fragments: a text frame, then continuation frames.
        if (opcode === 1) message = [payload];
        else if (opcode === 0 && message) message.push(payload);
        else continue;
        if (!fin) continue;
        stream.frames.push(JSON.parse(Buffer.concat(message).toString()));
        message = null;
      }
    });
    socket.once("error", reject);
  });
  // A reset once the test is done with the stream is no failure.
  socket.on("error", () => {});
  // The payload of the first event of `type`, taken out of `frames`.
  stream.next = (type, timeoutMs = 10000) =>
    waitFor(
      `event ${type}`,
      () => {
        const i = stream.frames.findIndex((f) => f.type === type);
        if (i < 0) return null;
        return stream.frames.splice(i, 1)[0].payload;
      },
      timeoutMs,
      20,
    );
  stream.close = () => socket.destroy();
  return stream;
}
