import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usePoll, type Poll, type PollOutcome } from "./usePoll";

// Every request stays open until the test settles it.
let requests: { resolve: (value: string) => void; reject: (failure: unknown) => void }[];
const request = () =>
  new Promise<string>((resolve, reject) => {
    requests.push({ resolve, reject });
  });

async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function answer(index: number, value: string): Promise<void> {
  await act(async () => requests[index]?.resolve(value));
}

beforeEach(() => {
  vi.useFakeTimers();
  requests = [];
});

afterEach(() => {
  vi.useRealTimers();
});

describe("usePoll, fixed interval", () => {
  it.each([
    [true, [1, 1, 2, 3]],
    [false, [0, 0, 1, 2]],
  ])(
    "immediate %s: requests at 0, before and at 2000 ms, at 4000 ms",
    async (immediate, counts) => {
      renderHook(() => usePoll({ request, everyMs: 2000, immediate }));
      await advance(0);
      expect(requests).toHaveLength(counts[0] ?? -1);
      await advance(1999);
      expect(requests).toHaveLength(counts[1] ?? -1);
      await advance(1);
      expect(requests).toHaveLength(counts[2] ?? -1);
      await advance(2000);
      expect(requests).toHaveLength(counts[3] ?? -1);
    },
  );

  it("does not wait for answers, and hands each one over as it lands", async () => {
    const onAnswer = vi.fn();
    renderHook(() => usePoll({ request, everyMs: 3000, onAnswer }));
    await advance(6000);
    expect(requests).toHaveLength(3);
    await answer(2, "third");
    await answer(0, "first");
    expect(onAnswer.mock.calls.map(([value]) => value)).toEqual(["third", "first"]);
  });

  it("gives a failure to onError and keeps polling", async () => {
    const onError = vi.fn();
    renderHook(() => usePoll({ request, everyMs: 1000, onError }));
    await act(async () => requests[0]?.reject(new Error("down")));
    expect(onError).toHaveBeenCalledWith(new Error("down"), expect.anything());
    await advance(1000);
    expect(requests).toHaveLength(2);
  });

  it("uses the latest render's handlers without restarting", async () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = renderHook(
      (onAnswer: (value: string) => void) => usePoll({ request, everyMs: 1000, onAnswer }),
      { initialProps: first },
    );
    rerender(second);
    await answer(0, "x");
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
    expect(requests).toHaveLength(1);
  });
});

describe("usePoll, chained", () => {
  const nextDelayMs = (outcome: PollOutcome<string>) =>
    outcome.ok && outcome.answer === "pending" ? 600 : 3000;

  it("asks once at the start and schedules each next request after the answer", async () => {
    renderHook(() => usePoll({ request, nextDelayMs }));
    await advance(10000);
    expect(requests).toHaveLength(1);

    await answer(0, "pending");
    await advance(599);
    expect(requests).toHaveLength(1);
    await advance(1);
    expect(requests).toHaveLength(2);

    await answer(1, "done");
    await advance(2999);
    expect(requests).toHaveLength(2);
    await advance(1);
    expect(requests).toHaveLength(3);

    await act(async () => requests[2]?.reject(new Error("down")));
    await advance(3000);
    expect(requests).toHaveLength(4);
  });
});

describe("usePoll, stopping", () => {
  function handlers() {
    return { onAnswer: vi.fn(), onError: vi.fn(), onStale: vi.fn() };
  }

  it.each<[string, Poll<string>]>([
    ["fixed", { request, everyMs: 1000 }],
    ["chained", { request, nextDelayMs: () => 1000 }],
  ])(
    "%s: an answer after unmount goes to onStale only, and nothing follows",
    async (_kind, poll) => {
      const spies = handlers();
      const { unmount } = renderHook(() => usePoll({ ...poll, ...spies }));
      unmount();
      await answer(0, "late");
      await advance(10000);
      expect(requests).toHaveLength(1);
      expect(spies.onStale).toHaveBeenCalledExactlyOnceWith("late");
      expect(spies.onAnswer).not.toHaveBeenCalled();
    },
  );

  it("a new run key restarts the poll and drops the old run's answers", async () => {
    const spies = handlers();
    const { rerender } = renderHook(
      (key: string) => usePoll({ request, everyMs: 1000, ...spies }, key),
      {
        initialProps: "a",
      },
    );
    rerender("b");
    expect(requests).toHaveLength(2);
    await answer(0, "for a");
    await answer(1, "for b");
    expect(spies.onAnswer.mock.calls.map(([value]) => value)).toEqual(["for b"]);
    expect(spies.onStale).toHaveBeenCalledExactlyOnceWith("for a");
  });

  it.each([false, null])("run %s polls only when the runner starts it", async (run) => {
    const spies = handlers();
    const { result } = renderHook(() => usePoll({ request, everyMs: 1000, ...spies }, run));
    await advance(5000);
    expect(requests).toHaveLength(0);
    act(() => result.current.restart());
    act(() => result.current.restart());
    expect(requests).toHaveLength(2);
    await answer(0, "first run");
    await answer(1, "second run");
    expect(spies.onAnswer.mock.calls.map(([value]) => value)).toEqual(["second run"]);
    act(() => result.current.stop());
    await advance(5000);
    expect(requests).toHaveLength(2);
  });

  it("a handler that stops the poll drops the answers still under way", async () => {
    const onAnswer = vi.fn((_value: string, poll: { stop(): void }) => poll.stop());
    renderHook(() => usePoll({ request, everyMs: 1000, onAnswer }));
    await advance(2000);
    expect(requests).toHaveLength(3);
    await answer(1, "ends it");
    await answer(2, "too late");
    await advance(5000);
    expect(onAnswer).toHaveBeenCalledOnce();
    expect(requests).toHaveLength(3);
  });

  it("a request that throws at once counts as a failed poll", async () => {
    const onError = vi.fn();
    const failure = new TypeError("bad path");
    renderHook(() =>
      usePoll({
        request: () => {
          throw failure;
        },
        everyMs: 1000,
        onError,
      }),
    );
    await advance(1000);
    expect(onError.mock.calls.map(([error]) => error)).toEqual([failure, failure]);
  });
});

describe("usePoll, refresh", () => {
  it.each<[string, Poll<string>]>([
    ["fixed", { request, everyMs: 2000 }],
    ["chained", { request, nextDelayMs: () => 2000 }],
  ])("%s: asks at once, and a burst under way becomes one more request", async (_kind, poll) => {
    const { result } = renderHook(() => usePoll(poll));
    await advance(0);
    await answer(0, "first");
    expect(requests).toHaveLength(1);
    act(() => result.current.refresh());
    expect(requests).toHaveLength(2);
    act(() => {
      result.current.refresh();
      result.current.refresh();
      result.current.refresh();
    });
    expect(requests).toHaveLength(2);
    await answer(1, "refreshed");
    expect(requests).toHaveLength(3);
    await answer(2, "again");
    await advance(0);
    expect(requests).toHaveLength(3);
  });

  it("chained: the next poll waits its delay from the refresh's end", async () => {
    const { result } = renderHook(() => usePoll({ request, nextDelayMs: () => 2000 }));
    await advance(0);
    await answer(0, "first");
    await advance(1500);
    act(() => result.current.refresh());
    await answer(1, "refreshed");
    await advance(1999);
    expect(requests).toHaveLength(2);
    await advance(1);
    expect(requests).toHaveLength(3);
  });

  it("does nothing once the poll is stopped", async () => {
    const { result } = renderHook(() => usePoll({ request, everyMs: 2000 }));
    await advance(0);
    act(() => {
      result.current.stop();
      result.current.refresh();
    });
    expect(requests).toHaveLength(1);
  });
});
