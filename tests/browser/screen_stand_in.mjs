// A stand-in for the backend's screen mirroring side, on the page's fixed
// address: GET /screen/state, POST /screen/stop, a one-phone device list, and
// the two viewer sockets, /screen/ws-stream (H.264 out) and /screen/control
// (touches and keys in), plus a silent /ui/events so the dashboard's own event
// stream has somewhere to connect. It checks the bearer token and the socket
// subprotocol the way the backend does, and answers CORS for the page's
// origin. Everything else is 404.
//
// The viewer's browser test drives it directly; the end-to-end test puts the
// real backend and the phone simulator in its place behind the same calls:
// setStreaming, sendMeta, sendUnits, endStream, controlMessages, openSockets.

import { once } from "node:events";
import { createServer } from "node:http";

import { PAGE_BACKEND_PORT, tcpAccepts } from "../harness/ports.mjs";
import { sleep, uiRequire } from "../harness/util.mjs";

const { WebSocketServer } = uiRequire("ws");

const STREAM_PATH = "/screen/ws-stream";
const CONTROL_PATH = "/screen/control";
const EVENTS_PATH = "/ui/events";
const DEVICE_ID = "stand-in-phone";

export async function startScreenStandIn({ token, pageOrigin, deviceName = "Stand-in Phone" }) {
  if (await tcpAccepts(PAGE_BACKEND_PORT)) {
    throw new Error(`port ${PAGE_BACKEND_PORT} is already taken; another backend is running`);
  }
  let streaming = true;
  const controlMessages = [];
  const sockets = {
    [STREAM_PATH]: new Set(),
    [CONTROL_PATH]: new Set(),
    [EVENTS_PATH]: new Set(),
  };
  const screenState = () => ({
    streaming,
    device_id: streaming ? DEVICE_ID : null,
    device_name: streaming ? deviceName : null,
    error: null,
  });

  const server = createServer((request, response) => {
    const cors = {
      "Access-Control-Allow-Origin": pageOrigin,
      "Access-Control-Allow-Methods": "GET, POST, DELETE",
      "Access-Control-Allow-Headers": "Authorization, Content-Type",
      Vary: "Origin",
    };
    const answer = (status, body) => {
      response.writeHead(status, { ...cors, "Content-Type": "application/json" });
      response.end(JSON.stringify(body));
    };
    if (request.method === "OPTIONS") {
      response.writeHead(204, cors).end();
      return;
    }
    if (request.headers.authorization !== `Bearer ${token}`) {
      answer(401, { detail: "Missing or invalid UI token" });
      return;
    }
    const route = `${request.method} ${new URL(request.url ?? "/", "http://x").pathname}`;
    if (route === "GET /screen/state") {
      answer(200, screenState());
    } else if (route === "POST /screen/stop") {
      streaming = false;
      answer(200, screenState());
    } else if (route === "GET /pairing/devices") {
      answer(200, [{ id: DEVICE_ID, device_name: deviceName, connected: true }]);
    } else {
      answer(404, { detail: "Not Found" });
    }
  });

  // The token is the only subprotocol, as on every page socket.
  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has(token) ? token : false),
  });
  server.on("upgrade", (request, socket, head) => {
    const where = new URL(request.url ?? "/", "http://x").pathname;
    const offered = (request.headers["sec-websocket-protocol"] ?? "")
      .split(",")
      .map((p) => p.trim());
    if (!(where in sockets) || !offered.includes(token)) {
      socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
      return;
    }
    wss.handleUpgrade(request, socket, head, (ws) => {
      sockets[where].add(ws);
      ws.on("close", () => sockets[where].delete(ws));
      if (where === CONTROL_PATH) {
        ws.on("message", (data, isBinary) => {
          if (!isBinary) controlMessages.push(JSON.parse(data.toString("utf8")));
        });
      }
    });
  });

  server.listen(PAGE_BACKEND_PORT, "127.0.0.1");
  await once(server, "listening");

  const broadcast = (data) => {
    for (const ws of sockets[STREAM_PATH]) ws.send(data);
  };

  return {
    controlMessages,
    openSockets: () => ({
      stream: sockets[STREAM_PATH].size,
      control: sockets[CONTROL_PATH].size,
    }),
    setStreaming(value) {
      streaming = value;
    },
    sendMeta(width, height) {
      broadcast(JSON.stringify({ type: "meta", width, height }));
    },
    // One binary message per access unit or parameter-set group, paced like
    // a phone's encoder.
    async sendUnits(messages, fps = 30) {
      for (const message of messages) {
        broadcast(message);
        await sleep(1000 / fps);
      }
    },
    // The share ends on the phone: the state goes idle and the stream closes.
    endStream() {
      streaming = false;
      for (const ws of sockets[STREAM_PATH]) ws.close(1000, "share ended");
    },
    async close() {
      for (const set of Object.values(sockets)) for (const ws of set) ws.terminate();
      wss.close();
      server.closeAllConnections();
      server.close();
      await once(server, "close");
    },
  };
}
