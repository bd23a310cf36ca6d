// Turning the viewer's mouse and keyboard into the phone's touches and keys.
// Pure: the viewer feeds events in and sends what comes out.

export type RemoteTouchAction = "down" | "move" | "up";

// Fractions of the picture's width and height, from its top-left corner.
export interface RemoteTouchPayload {
  x: number;
  y: number;
  action: RemoteTouchAction;
}

export interface RemoteKeyPayload {
  key: string;
}

export interface TouchPoint {
  x: number;
  y: number;
}

export interface PointerPosition {
  clientX: number;
  clientY: number;
}

export interface CanvasBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

function clamp_unit(value: number): number {
  if (Number.isNaN(value)) {
    return 0;
  }
  return Math.min(1, Math.max(0, value));
}

// The canvas frame carries the picture's aspect ratio, so fractions of the
// canvas box are fractions of the picture. A box without size yet gives (0, 0).
export function normalized_touch_point(pointer: PointerPosition, box: CanvasBox): TouchPoint {
  if (box.width === 0 || box.height === 0) {
    return { x: 0, y: 0 };
  }
  return {
    x: clamp_unit((pointer.clientX - box.left) / box.width),
    y: clamp_unit((pointer.clientY - box.top) / box.height),
  };
}

// One mouse gesture on the canvas: a press sends "down", movement while
// pressed "move", and the release sends "up". Leaving the canvas while pressed
// ends the gesture with "up" at the (clamped) point where the pointer left, so
// the phone never sees a finger stuck down; a release that follows outside
// the canvas then sends nothing more.
export class TouchGesture {
  private isPressed = false;

  get pressed(): boolean {
    return this.isPressed;
  }

  press(point: TouchPoint): RemoteTouchPayload {
    this.isPressed = true;
    return { ...point, action: "down" };
  }

  move(point: TouchPoint): RemoteTouchPayload | null {
    return this.isPressed ? { ...point, action: "move" } : null;
  }

  release(point: TouchPoint): RemoteTouchPayload | null {
    return this.end(point);
  }

  leave(point: TouchPoint): RemoteTouchPayload | null {
    return this.end(point);
  }

  private end(point: TouchPoint): RemoteTouchPayload | null {
    if (!this.isPressed) {
      return null;
    }
    this.isPressed = false;
    return { ...point, action: "up" };
  }
}

const NAMED_KEYS: ReadonlyMap<string, string> = new Map([
  [" ", "Space"],
  ["Backspace", "Backspace"],
  ["Enter", "Enter"],
  ["Tab", "Tab"],
]);

// The phone's name for a key value (KeyboardEvent.key), or null for keys the
// phone is not sent (arrows, Escape, function keys, modifiers alone). Modifiers
// held with a character are not looked at: Ctrl+C sends "c".
export function remote_key_name(key: string): string | null {
  const named = NAMED_KEYS.get(key);
  if (named !== undefined) {
    return named;
  }
  return key.length === 1 ? key : null;
}
