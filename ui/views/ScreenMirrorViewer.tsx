import { useEffect, useRef, useState, type CSSProperties, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { ScreenControlSocket } from "./ScreenControlSocket";
import {
  ScreenStreamReceiver,
  browser_screen_stream_platform,
  type ScreenStreamPlatform,
} from "./ScreenStreamReceiver";
import {
  TouchGesture,
  normalized_touch_point,
  remote_key_name,
  type RemoteTouchPayload,
} from "./screenInput";

export interface ScreenMirrorViewerProps {
  phoneName: string;
  // Width over height of the phone's picture; kept by the card between openings.
  aspectRatio: number;
  onAspectRatio: (ratio: number) => void;
  onClose: () => void;
  // Where the sockets and the decoder come from; the browser's own when absent.
  platform?: ScreenStreamPlatform | undefined;
}

interface CursorPosition {
  x: number;
  y: number;
}

function leave_fullscreen(): void {
  if (!document.fullscreenElement) return;
  document.exitFullscreen().catch(() => {
    // Refused: the platform keeps its fullscreen, nothing else to do.
  });
}

// The phone's screen in a dialog: the stream receiver draws on the canvas, and
// mouse gestures and typed keys go back over the control socket. Mounted only
// while the viewer is open: mounting opens both sockets, unmounting closes them
// and leaves fullscreen, so nothing of a viewer outlives it.
export function ScreenMirrorViewer({
  phoneName,
  aspectRatio,
  onAspectRatio,
  onClose,
  platform,
}: ScreenMirrorViewerProps) {
  const [controlConnected, setControlConnected] = useState(false);
  const [streamConnected, setStreamConnected] = useState(false);
  const [viewerError, setViewerError] = useState<string | null>(null);
  const [cursor, setCursor] = useState<CursorPosition | null>(null);
  const [fullscreen, setFullscreen] = useState(false);
  const canvasRef = useRef<HTMLCanvasElement | null>(null);
  const viewportRef = useRef<HTMLDivElement | null>(null);
  const controlRef = useRef<ScreenControlSocket | null>(null);
  // The gesture is read and changed by events that can come faster than
  // renders, so it is not render state.
  const gesture = useRef(new TouchGesture());
  // A click that ends on the backdrop closes the viewer only if it also began
  // there: a swipe dragged past the panel's edge must not close it.
  const pressOnBackdrop = useRef(false);
  const aspectOutlet = useRef(onAspectRatio);
  useEffect(() => {
    aspectOutlet.current = onAspectRatio;
  });

  useEffect(() => {
    const chosen = platform ?? browser_screen_stream_platform();
    const control = new ScreenControlSocket(setControlConnected, chosen.createSocket);
    const receiver = new ScreenStreamReceiver(
      {
        setStreamConnected,
        setAspectRatio: (ratio) => aspectOutlet.current(ratio),
        setViewerError,
        canvas: () => canvasRef.current,
      },
      chosen,
    );
    controlRef.current = control;
    gesture.current = new TouchGesture();
    void control.connect();
    void receiver.start();

    // Every key press in the window while the viewer is open, whatever has the focus.
    const forwardKey = (event: KeyboardEvent) => {
      const key = remote_key_name(event.key);
      if (key === null) return;
      event.preventDefault();
      control.sendKey({ key });
    };
    const followFullscreen = () => {
      const viewport = viewportRef.current;
      setFullscreen(viewport !== null && document.fullscreenElement === viewport);
    };
    window.addEventListener("keydown", forwardKey);
    document.addEventListener("fullscreenchange", followFullscreen);

    return () => {
      window.removeEventListener("keydown", forwardKey);
      document.removeEventListener("fullscreenchange", followFullscreen);
      control.close();
      controlRef.current = null;
      receiver.stop();
      setControlConnected(false);
      setFullscreen(false);
      leave_fullscreen();
    };
  }, [platform]);

  const send = (touch: RemoteTouchPayload | null) => {
    if (touch !== null) controlRef.current?.sendTouch(touch);
  };

  const pointerAt = (event: MouseEvent<HTMLCanvasElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    return {
      point: normalized_touch_point(event, box),
      cursor: { x: event.clientX - box.left, y: event.clientY - box.top },
    };
  };

  const onMouseDown = (event: MouseEvent<HTMLCanvasElement>) => {
    event.preventDefault();
    const { point, cursor: at } = pointerAt(event);
    setCursor(at);
    send(gesture.current.press(point));
  };
  const onMouseMove = (event: MouseEvent<HTMLCanvasElement>) => {
    const { point, cursor: at } = pointerAt(event);
    setCursor(at);
    send(gesture.current.move(point));
  };
  const onMouseUp = (event: MouseEvent<HTMLCanvasElement>) => {
    send(gesture.current.release(pointerAt(event).point));
  };
  const onMouseLeave = (event: MouseEvent<HTMLCanvasElement>) => {
    setCursor(null);
    send(gesture.current.leave(pointerAt(event).point));
  };

  const toggleFullscreen = () => {
    if (document.fullscreenElement) {
      leave_fullscreen();
      return;
    }
    const viewport = viewportRef.current;
    if (viewport === null || typeof viewport.requestFullscreen !== "function") return;
    viewport.requestFullscreen().catch(() => {
      // Refused (no user gesture, or not allowed here): the viewer stays as it is.
    });
  };

  const ready = streamConnected && controlConnected;
  // The ratio also sizes the frame, so a wide picture narrows it instead of
  // being stretched to the frame's height.
  const frameStyle = {
    aspectRatio: String(aspectRatio),
    "--screen-aspect": String(aspectRatio),
  } as CSSProperties;

  return createPortal(
    <div
      className="modal-backdrop"
      onMouseDown={(event) => {
        pressOnBackdrop.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget && pressOnBackdrop.current) onClose();
        pressOnBackdrop.current = false;
      }}
    >
      <div
        className="modal-panel screen-viewer"
        role="dialog"
        aria-modal="true"
        aria-label="Screen mirror viewer"
      >
        <div className="modal-header">
          <div className="screen-viewer-title">
            <h2 className="card-title">{phoneName}</h2>
            {ready ? (
              <span className="pill pill-online">● Control ready</span>
            ) : (
              <span className="pill pill-offline">Connecting…</span>
            )}
          </div>
          <div className="screen-viewer-actions">
            <button type="button" className="btn-outline" onClick={toggleFullscreen}>
              {fullscreen ? "Exit Fullscreen" : "Fullscreen"}
            </button>
            <button type="button" className="btn-outline" onClick={onClose}>
              Close
            </button>
          </div>
        </div>
        <p className="muted-text">
          Click/drag to tap and swipe. Type to send keystrokes to the focused field.
        </p>
        {viewerError !== null && viewerError !== "" && (
          <p role="alert" className="error-text">
            {viewerError}
          </p>
        )}
        <div
          ref={viewportRef}
          className={fullscreen ? "screen-viewport screen-viewport-fullscreen" : "screen-viewport"}
        >
          <div className="screen-canvas-wrap" style={frameStyle}>
            <canvas
              ref={canvasRef}
              className="screen-canvas"
              draggable={false}
              onMouseDown={onMouseDown}
              onMouseMove={onMouseMove}
              onMouseUp={onMouseUp}
              onMouseLeave={onMouseLeave}
              // A press with the other buttons is a tap too, not the page's menu.
              onContextMenu={(event) => event.preventDefault()}
            />
            {cursor !== null && (
              <span
                className="screen-cursor"
                aria-hidden="true"
                style={{ left: `${cursor.x}px`, top: `${cursor.y}px` }}
              />
            )}
          </div>
        </div>
      </div>
    </div>,
    document.body,
  );
}
