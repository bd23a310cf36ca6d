import { useCallback, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { subscribe_ui_event, type UiEventType } from "../api";

// Polling as the cards do it, in two schedules:
// - fixed: a request every `everyMs` on an interval that never waits for
//   earlier answers (answers may overlap and arrive out of order), with one
//   request at the start unless `immediate` is false;
// - chained: one request at the start, and each next one `nextDelayMs` after
//   the previous request ended, so at most one is ever in flight.
// Once a poll is stopped no request starts and answers still under way are
// dropped: they reach `onStale` at most, never `onAnswer` or `onError`.
// A refresh asks once more at once, keeping the schedule: a burst of refreshes
// while one is under way becomes one more request after it, so the backend's
// events never pile requests up.

export interface PollControl {
  // Ends this poll from inside a handler; answers still under way are dropped.
  stop(): void;
}

export type PollOutcome<T> = { ok: true; answer: T } | { ok: false; failure: unknown };

interface PollHandlers<T> {
  request: () => Promise<T>;
  onAnswer?: (answer: T, poll: PollControl) => void;
  onError?: (failure: unknown, poll: PollControl) => void;
  // An answer that arrived after the poll stopped; it changes nothing.
  onStale?: (answer: T) => void;
  // The backend's events that make the running poll refresh at once.
  refreshOn?: readonly UiEventType[];
}

export interface FixedPoll<T> extends PollHandlers<T> {
  everyMs: number;
  immediate?: boolean;
}

export interface ChainedPoll<T> extends PollHandlers<T> {
  nextDelayMs: (outcome: PollOutcome<T>) => number;
}

export type Poll<T> = FixedPoll<T> | ChainedPoll<T>;

export interface PollHandle extends PollControl {
  readonly stopped: boolean;
  // Asks now, besides the schedule; once more after the request under way, if any.
  refresh(): void;
}

function send<T>(request: () => Promise<T>): Promise<T> {
  try {
    return request();
  } catch (failure) {
    return Promise.reject(failure);
  }
}

export function startPoll<T>(poll: Poll<T>): PollHandle {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // A refresh under way (fixed), or any request under way (chained), and
  // whether another refresh was asked for meanwhile.
  let asking = false;
  let again = false;
  let refresh = () => {};
  const handle: PollHandle = {
    get stopped() {
      return stopped;
    },
    stop() {
      if (stopped) return;
      stopped = true;
      clearTimeout(timer);
      clearInterval(timer);
      timer = undefined;
    },
    refresh() {
      if (stopped) return;
      if (asking) again = true;
      else refresh();
    },
  };

  // Hands one settled request to the handlers, or to onStale once stopped.
  const settle = (outcome: PollOutcome<T>) => {
    if (stopped) {
      if (outcome.ok) poll.onStale?.(outcome.answer);
      return;
    }
    if (outcome.ok) poll.onAnswer?.(outcome.answer, handle);
    else poll.onError?.(outcome.failure, handle);
  };
  const ask = () =>
    send(poll.request).then(
      (answer): PollOutcome<T> => ({ ok: true, answer }),
      (failure: unknown): PollOutcome<T> => ({ ok: false, failure }),
    );

  if ("everyMs" in poll) {
    const tick = () => void ask().then(settle);
    refresh = () => {
      asking = true;
      void ask().then((outcome) => {
        asking = false;
        settle(outcome);
        if (again && !stopped) {
          again = false;
          refresh();
        }
      });
    };
    if (poll.immediate !== false) tick();
    if (!stopped) timer = setInterval(tick, poll.everyMs);
  } else {
    const tick = () => {
      clearTimeout(timer);
      timer = undefined;
      asking = true;
      void ask().then((outcome) => {
        asking = false;
        settle(outcome);
        if (stopped) return;
        if (again) {
          again = false;
          tick();
        } else {
          timer = setTimeout(tick, poll.nextDelayMs(outcome));
        }
      });
    };
    refresh = tick;
    tick();
  }
  return handle;
}

export interface PollRunner {
  // Starts the poll now, or starts it afresh: the running one stops and its
  // answers are dropped.
  restart(): void;
  // Stops the running poll, if any; its answers are dropped.
  stop(): void;
  // Asks once now if the poll runs (see PollHandle.refresh).
  refresh(): void;
}

// Runs `poll` while the component is mounted and `run` is neither false nor
// null; a new value of `run` restarts it, and false or null stops it. A card
// that starts and stops its poll on events of its own passes false and uses
// the returned runner. Unmounting stops the poll. The request and handlers are
// always the latest render's; the schedule is read at each start. The events
// in `refreshOn` refresh the running poll when they arrive.
export function usePoll<T>(poll: Poll<T>, run: unknown = true): PollRunner {
  const latest = useRef(poll);
  const running = useRef<PollHandle | null>(null);
  useLayoutEffect(() => {
    latest.current = poll;
  });

  const stop = useCallback(() => {
    running.current?.stop();
    running.current = null;
  }, []);

  const restart = useCallback(() => {
    running.current?.stop();
    const first = latest.current;
    const handlers: PollHandlers<T> = {
      request: () => latest.current.request(),
      onAnswer: (answer, control) => latest.current.onAnswer?.(answer, control),
      onError: (failure, control) => latest.current.onError?.(failure, control),
      onStale: (answer) => latest.current.onStale?.(answer),
    };
    running.current = startPoll<T>(
      "everyMs" in first
        ? { ...handlers, everyMs: first.everyMs, immediate: first.immediate !== false }
        : {
            ...handlers,
            nextDelayMs: (outcome) => {
              const now = latest.current;
              return "nextDelayMs" in now ? now.nextDelayMs(outcome) : first.nextDelayMs(outcome);
            },
          },
    );
  }, []);

  useEffect(() => {
    if (run === false || run === null) return;
    restart();
    return stop;
  }, [run, restart, stop]);

  // Also ends a poll that the card started itself.
  useEffect(() => stop, [stop]);

  const refresh = useCallback(() => running.current?.refresh(), []);
  const events = (poll.refreshOn ?? []).join(" ");
  useEffect(() => {
    if (events === "") return;
    const stops = events.split(" ").map((type) => subscribe_ui_event(type as UiEventType, refresh));
    return () => stops.forEach((unsubscribe) => unsubscribe());
  }, [events, refresh]);

  return useMemo(() => ({ restart, stop, refresh }), [restart, stop, refresh]);
}
