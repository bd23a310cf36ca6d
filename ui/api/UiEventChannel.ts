// The page's one connection to the backend's event stream, shared by every
// subscriber: the socket opens with the first subscription and closes with the
// last, so views only say which events they want.
import { UiEventBus, type UiEventListener, type UiEventSink, type UiEventType } from "./UiEventBus";
import { UiEventStream } from "./UiEventStream";

export interface UiEventSource {
  open(): Promise<void>;
  close(): void;
}

export class UiEventChannel {
  private readonly bus = new UiEventBus();
  private source: UiEventSource | null = null;

  constructor(
    private readonly connect: (sink: UiEventSink) => UiEventSource = (sink) =>
      new UiEventStream(sink),
  ) {}

  subscribe<Type extends UiEventType>(type: Type, listener: UiEventListener<Type>): () => void {
    const unsubscribe = this.bus.subscribe(type, listener);
    if (this.source === null) {
      const source = this.connect(this.bus);
      this.source = source;
      void source.open();
    }
    let subscribed = true;
    return () => {
      if (!subscribed) return;
      subscribed = false;
      unsubscribe();
      if (this.bus.listenerCount === 0 && this.source !== null) {
        this.source.close();
        this.source = null;
      }
    };
  }

  get hasStream(): boolean {
    return this.source !== null;
  }
}

const pageChannel = new UiEventChannel();

// Listens for one type of pushed event; the returned function stops listening.
export function subscribe_ui_event<Type extends UiEventType>(
  type: Type,
  listener: UiEventListener<Type>,
): () => void {
  return pageChannel.subscribe(type, listener);
}
