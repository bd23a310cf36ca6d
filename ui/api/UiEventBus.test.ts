import { afterEach, describe, expect, it, vi } from "vitest";
import {
  UiEventBus,
  UiEventChannel,
  type PairingRequestPayload,
  type UiEventSink,
  type UiEventSource,
} from "./index";

const REQUEST: PairingRequestPayload = { confirmation_id: "c1", device_name: "Pixel" };

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("UiEventBus", () => {
  it("hands an event to every subscriber in order until each unsubscribes", () => {
    const bus = new UiEventBus();
    const heard: string[] = [];
    const offA = bus.subscribe("pairing_request", (p) => heard.push(`a:${p.confirmation_id}`));
    const offB = bus.subscribe("pairing_request", (p) => heard.push(`b:${p.confirmation_id}`));
    bus.publish("pairing_request", REQUEST);
    offA();
    offA();
    bus.publish("pairing_request", { ...REQUEST, confirmation_id: "c2" });
    offB();
    bus.publish("pairing_request", { ...REQUEST, confirmation_id: "c3" });
    expect(heard).toEqual(["a:c1", "b:c1", "b:c2"]);
    expect(bus.listenerCount).toBe(0);
  });

  it("counts the same function subscribed twice as two subscriptions", () => {
    const bus = new UiEventBus();
    const listener = vi.fn();
    const first = bus.subscribe("pairing_request", listener);
    bus.subscribe("pairing_request", listener);
    first();
    bus.publish("pairing_request", REQUEST);
    expect(listener).toHaveBeenCalledOnce();
  });

  it("does not call a subscriber removed by an earlier one during the same event", () => {
    const bus = new UiEventBus();
    const later = vi.fn();
    bus.subscribe("pairing_request", () => offLater());
    const offLater = bus.subscribe("pairing_request", later);
    bus.publish("pairing_request", REQUEST);
    expect(later).not.toHaveBeenCalled();
  });

  it("still reaches later subscribers when one throws, and rethrows that failure apart", () => {
    const bus = new UiEventBus();
    const later = vi.fn();
    const failure = new Error("listener broke");
    const deferred: (() => void)[] = [];
    vi.stubGlobal("queueMicrotask", (task: () => void) => deferred.push(task));
    bus.subscribe("pairing_request", () => {
      throw failure;
    });
    bus.subscribe("pairing_request", later);
    bus.publish("pairing_request", REQUEST);
    vi.unstubAllGlobals();
    expect(later).toHaveBeenCalledExactlyOnceWith(REQUEST);
    expect(deferred).toHaveLength(1);
    expect(() => deferred[0]?.()).toThrow(failure);
  });
});

describe("UiEventChannel", () => {
  function fakeSources() {
    const made: { sink: UiEventSink; opened: number; closed: number }[] = [];
    const connect = (sink: UiEventSink): UiEventSource => {
      const entry = { sink, opened: 0, closed: 0 };
      made.push(entry);
      return {
        open: async () => void entry.opened++,
        close: () => void entry.closed++,
      };
    };
    return { made, connect };
  }

  it("opens one stream for the first subscriber and closes it with the last", () => {
    const { made, connect } = fakeSources();
    const channel = new UiEventChannel(connect);
    const a = vi.fn();
    const b = vi.fn();
    const offA = channel.subscribe("pairing_request", a);
    const offB = channel.subscribe("pairing_request", b);
    expect(made).toHaveLength(1);
    expect(made[0]?.opened).toBe(1);

    made[0]?.sink.publish("pairing_request", REQUEST);
    expect(a).toHaveBeenCalledExactlyOnceWith(REQUEST);
    expect(b).toHaveBeenCalledExactlyOnceWith(REQUEST);

    offA();
    expect(made[0]?.closed).toBe(0);
    offB();
    offB();
    expect(made[0]?.closed).toBe(1);
    expect(channel.hasStream).toBe(false);

    channel.subscribe("pairing_request", a);
    expect(made).toHaveLength(2);
    expect(made[1]?.opened).toBe(1);
  });
});
