// A phone link spoken by hand from Node, for cases halcyra-phone cannot play (dozens of links
// from one process): TCP to the backend's link port, our identity in plaintext, then TLS with
// us as the server (we opened the TCP connection), then the identity exchange inside TLS.
// Keys and certificates come from halcyra-phone, so they are what a real peer presents.

import { once } from "node:events";
import { readFile } from "node:fs/promises";
import { connect } from "node:net";
import path from "node:path";
import { TLSSocket, createSecureContext } from "node:tls";

import { Phone } from "./phone.mjs";

// Device id, key and certificate of a new simulated phone, made by halcyra-phone itself.
export async function makeCredentials() {
  const phone = await Phone.start();
  await phone.stop();
  const dir = phone.stateDir;
  const credentials = {
    id: phone.id,
    key: await readFile(path.join(dir, "private_key.pem")),
    cert: await readFile(path.join(dir, "certificate.pem")),
  };
  await phone.remove();
  return credentials;
}

function identityLine(id, name) {
  return (
    JSON.stringify({
      id: Date.now(),
      type: "kdeconnect.identity",
      body: {
        deviceId: id,
        deviceName: name,
        deviceType: "phone",
        protocolVersion: 8,
        incomingCapabilities: [],
        outgoingCapabilities: [],
      },
    }) + "\n"
  );
}

export class RawLink {
  // Resolves once the link is set up (the backend's encrypted identity has arrived), or rejects
  // when the backend hangs up before that.
  static async open(port, credentials, name = "Raw") {
    const link = new RawLink();
    link.packets = [];
    const socket = connect({ host: "127.0.0.1", port });
    socket.on("error", () => {});
    await once(socket, "connect");
    socket.write(identityLine(credentials.id, name));
    link.tls = new TLSSocket(socket, {
      isServer: true,
      secureContext: createSecureContext({ key: credentials.key, cert: credentials.cert }),
      requestCert: true,
      rejectUnauthorized: false,
    });
    link.tls.on("error", () => {});
    link.closed = new Promise((resolve) => link.tls.once("close", resolve));
    let buffer = "";
    let identity;
    const identified = new Promise((resolve) => (identity = resolve));
    link.tls.on("data", (chunk) => {
      buffer += chunk.toString();
      for (let nl = buffer.indexOf("\n"); nl >= 0; nl = buffer.indexOf("\n")) {
        const packet = JSON.parse(buffer.slice(0, nl));
        buffer = buffer.slice(nl + 1);
        if (packet.type === "kdeconnect.identity") identity(packet);
        else link.packets.push(packet);
      }
    });
    await Promise.race([
      once(link.tls, "secure"),
      link.closed.then(() => {
        throw new Error("hung up during TLS");
      }),
    ]);
    link.tls.write(identityLine(credentials.id, name));
    link.peer = await Promise.race([
      identified,
      link.closed.then(() => {
        throw new Error("hung up before its identity");
      }),
    ]);
    return link;
  }

  send(type, body = {}) {
    this.tls.write(JSON.stringify({ id: Date.now(), type, body }) + "\n");
  }

  sendRaw(line) {
    this.tls.write(line + "\n");
  }

  // True when the backend closed the link within `ms`.
  async closedWithin(ms) {
    let timer;
    const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve(false), ms)));
    const closed = await Promise.race([this.closed.then(() => true), timeout]);
    clearTimeout(timer);
    return closed;
  }

  close() {
    this.tls.destroy();
  }
}
