import { describe, expect, it } from "vitest";
import { TouchGesture, normalized_touch_point, remote_key_name } from "./screenInput";

const BOX = { left: 100, top: 50, width: 400, height: 800 };

describe("normalized_touch_point", () => {
  it.each([
    ["the top-left corner", 100, 50, { x: 0, y: 0 }],
    ["the bottom-right corner", 500, 850, { x: 1, y: 1 }],
    ["a point inside", 200, 650, { x: 0.25, y: 0.75 }],
    ["left of and above the box", 20, -10, { x: 0, y: 0 }],
    ["right of and below the box", 900, 2000, { x: 1, y: 1 }],
    ["past one edge only", 300, 900, { x: 0.5, y: 1 }],
  ])("%s", (_case, clientX, clientY, point) => {
    expect(normalized_touch_point({ clientX, clientY }, BOX)).toEqual(point);
  });

  it.each([
    ["no width", { left: 0, top: 0, width: 0, height: 100 }],
    ["no height", { left: 0, top: 0, width: 100, height: 0 }],
    ["no size", { left: 10, top: 10, width: 0, height: 0 }],
  ])("a canvas with %s gives (0, 0)", (_case, box) => {
    expect(normalized_touch_point({ clientX: 50, clientY: 50 }, box)).toEqual({ x: 0, y: 0 });
  });
});

describe("TouchGesture", () => {
  it("sends down, a move for every movement while pressed, and up on release", () => {
    const gesture = new TouchGesture();
    expect(gesture.move({ x: 0.1, y: 0.1 })).toBeNull();
    expect(gesture.press({ x: 0.2, y: 0.3 })).toEqual({ x: 0.2, y: 0.3, action: "down" });
    expect(gesture.pressed).toBe(true);
    expect(gesture.move({ x: 0.2, y: 0.4 })).toEqual({ x: 0.2, y: 0.4, action: "move" });
    expect(gesture.move({ x: 0.2, y: 0.4 })).toEqual({ x: 0.2, y: 0.4, action: "move" });
    expect(gesture.release({ x: 0.2, y: 0.5 })).toEqual({ x: 0.2, y: 0.5, action: "up" });
    expect(gesture.pressed).toBe(false);
    expect(gesture.move({ x: 0.3, y: 0.5 })).toBeNull();
  });

  it("dragged out of the canvas: one up at the clamped edge, nothing for the release outside", () => {
    const gesture = new TouchGesture();
    const at = (clientX: number, clientY: number) =>
      normalized_touch_point({ clientX, clientY }, BOX);
    const sent = [
      gesture.press(at(300, 450)),
      gesture.move(at(450, 450)),
      gesture.move(at(499, 450)),
      gesture.leave(at(520, 450)),
      gesture.release(at(700, 450)),
      gesture.move(at(710, 450)),
    ].filter((touch) => touch !== null);
    expect(sent).toEqual([
      { x: 0.5, y: 0.5, action: "down" },
      { x: 0.875, y: 0.5, action: "move" },
      { x: 0.9975, y: 0.5, action: "move" },
      { x: 1, y: 0.5, action: "up" },
    ]);
  });

  it("leaving without a press sends nothing", () => {
    const gesture = new TouchGesture();
    expect(gesture.leave({ x: 0, y: 0.5 })).toBeNull();
    expect(gesture.release({ x: 0, y: 0.5 })).toBeNull();
  });
});

describe("remote_key_name", () => {
  it.each([
    [" ", "Space"],
    ["Backspace", "Backspace"],
    ["Enter", "Enter"],
    ["Tab", "Tab"],
    ["a", "a"],
    ["A", "A"],
    ["7", "7"],
    ["é", "é"],
    ["@", "@"],
    ["ArrowLeft", null],
    ["ArrowUp", null],
    ["Escape", null],
    ["F5", null],
    ["Shift", null],
    ["Control", null],
    ["Meta", null],
    ["Dead", null],
    ["Unidentified", null],
    ["", null],
    // Two UTF-16 units: not a single character as the phone's key is read.
    ["😀", null],
  ])("%j → %j", (key, name) => {
    expect(remote_key_name(key)).toBe(name);
  });
});
