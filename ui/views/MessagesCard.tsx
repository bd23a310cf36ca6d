import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent as ReactMouseEvent,
} from "react";
import { RefreshCw, Send } from "lucide-react";
import {
  SmsApiError,
  get_sms_thread,
  list_sms_conversations,
  refresh_sms,
  send_sms,
  type PairedDevice,
  type SmsConversation,
  type SmsMessage,
  type SmsThread,
} from "../api";
import { avatar_initials, format_clock_time, format_relative_time } from "./format";
import { usePoll } from "./usePoll";
import "../styles/messages-card.css";

export const CONVERSATION_POLL_MS = 3000;
export const THREAD_POLL_MS = 2000;
export const LIST_WIDTH_START = 240;
export const LIST_WIDTH_MIN = 150;

export interface MessagesCardProps {
  devices: PairedDevice[];
}

function message(failure: unknown, fallback: string): string {
  return failure instanceof SmsApiError ? failure.message : fallback;
}

// Each answer is logged as it lands, also one that arrives after its poll was
// stopped and is then dropped.
async function fetchConversations(): Promise<SmsConversation[]> {
  try {
    const list = await list_sms_conversations();
    console.log("[SMS] fetchConversations ->", list.length, "conversation(s):", list);
    return list;
  } catch (failure) {
    console.warn("[SMS] fetchConversations failed:", failure);
    throw failure;
  }
}

async function fetchThread(address: string): Promise<SmsThread> {
  try {
    const thread = await get_sms_thread(address);
    console.log(
      "[SMS] fetchThread(",
      address,
      ") ->",
      thread.messages.length,
      "message(s):",
      thread,
    );
    return thread;
  } catch (failure) {
    console.warn("[SMS] fetchThread failed:", failure);
    throw failure;
  }
}

// At least 150 px, then at most half the pane: in a narrow pane half wins.
export function boundedListWidth(pointerX: number, paneWidth: number): number {
  return Math.min(Math.max(pointerX, LIST_WIDTH_MIN), paneWidth / 2);
}

export function MessagesCard({ devices }: MessagesCardProps) {
  const [conversations, setConversations] = useState<SmsConversation[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [messages, setMessages] = useState<SmsMessage[]>([]);
  const [compose, setCompose] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [listWidth, setListWidth] = useState(LIST_WIDTH_START);
  const [dragging, setDragging] = useState(false);
  const paneRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);

  usePoll({
    request: fetchConversations,
    everyMs: CONVERSATION_POLL_MS,
    onAnswer: (list) => setConversations(list),
  });

  // Restarted for each selection; answers for an earlier one are dropped.
  usePoll(
    {
      request: () => fetchThread(selected ?? ""),
      everyMs: THREAD_POLL_MS,
      onAnswer: (thread) => setMessages(thread.messages),
    },
    selected,
  );

  useLayoutEffect(() => {
    const scroll = scrollRef.current;
    if (scroll) scroll.scrollTop = scroll.scrollHeight;
  }, [messages, selected]);

  useEffect(() => {
    if (!dragging) return;
    const move = (event: MouseEvent) => {
      const pane = paneRef.current;
      if (!pane) return;
      const box = pane.getBoundingClientRect();
      setListWidth(boundedListWidth(event.clientX - box.left, box.width));
    };
    const release = () => setDragging(false);
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", release);
    return () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", release);
    };
  }, [dragging]);

  const select = (address: string) => {
    setError(null);
    if (address !== selected) setMessages([]);
    setSelected(address);
    setConversations((list) =>
      list.map((convo) => (convo.address === address ? { ...convo, unread: false } : convo)),
    );
  };

  const send = async () => {
    const text = compose.trim();
    if (selected === null || text === "" || sending) return;
    setError(null);
    setSending(true);
    const optimistic: SmsMessage = {
      id: `optim-${Date.now()}`,
      body: text,
      date: new Date().toISOString(),
      direction: "out",
    };
    setMessages((list) => [...list, optimistic]);
    setCompose("");
    try {
      const phone = devices.find((device) => device.connected === true);
      await send_sms({ address: selected, body: text, device_id: phone?.id ?? null });
    } catch (failure) {
      setError(message(failure, "Failed to send message."));
      // By identity: a poll answer may already have replaced the list.
      setMessages((list) =>
        list.includes(optimistic) ? list.filter((m) => m !== optimistic) : list,
      );
      setCompose(text);
    } finally {
      setSending(false);
    }
  };

  const refresh = async () => {
    setError(null);
    try {
      await refresh_sms();
      setConversations(await list_sms_conversations());
    } catch (failure) {
      setError(message(failure, "Failed to refresh conversations."));
    }
  };

  const onComposeKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter" || event.shiftKey) return;
    event.preventDefault();
    void send();
  };

  const startDrag = (event: ReactMouseEvent) => {
    event.preventDefault(); // no text selection while dragging
    setDragging(true);
  };

  const entry = conversations.find((convo) => convo.address === selected);
  const displayName = entry?.contact_name ?? selected ?? "";
  const canSend = !sending && compose.trim() !== "";

  return (
    <div className="card messages-card">
      <div className="messages-header">
        <h2 className="card-title">Messages</h2>
        <button
          type="button"
          className="messages-refresh"
          aria-label="Refresh conversations"
          title="Refresh conversations"
          onClick={() => void refresh()}
        >
          <RefreshCw size={16} aria-hidden="true" />
        </button>
      </div>
      {error !== null && (
        <p role="alert" className="error-text messages-error">
          {error}
        </p>
      )}
      <div className="messages-pane" ref={paneRef}>
        <div className="messages-list" style={{ width: listWidth }}>
          {conversations.length === 0 ? (
            <p className="muted-text messages-list-empty">
              No conversations. Text messages from your phone appear here.
            </p>
          ) : (
            conversations.map((convo) => {
              const active = convo.address === selected;
              return (
                <button
                  type="button"
                  key={convo.address}
                  className={active ? "messages-convo messages-convo-active" : "messages-convo"}
                  aria-pressed={active}
                  onClick={() => select(convo.address)}
                >
                  <span className="messages-avatar" aria-hidden="true">
                    {avatar_initials(convo.contact_name)}
                  </span>
                  <span className="messages-convo-body">
                    <span className="messages-convo-top">
                      <span className="messages-convo-name">{convo.contact_name}</span>
                      <span className="messages-convo-time">
                        {format_relative_time(convo.date)}
                      </span>
                    </span>
                    <span className="messages-convo-preview">
                      {convo.direction === "out"
                        ? `You: ${convo.last_message}`
                        : convo.last_message}
                    </span>
                  </span>
                  {convo.unread === true && (
                    <span className="messages-unread-dot" role="img" aria-label="unread" />
                  )}
                </button>
              );
            })
          )}
        </div>
        <div
          className="messages-splitter"
          data-dragging={dragging ? "true" : undefined}
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize conversation list"
          onMouseDown={startDrag}
        />
        <div className="messages-chat">
          {selected === null ? (
            <div className="messages-empty">
              <p className="muted-text">Select a conversation to view and reply.</p>
            </div>
          ) : (
            <>
              <div className="messages-chat-header">
                <span className="messages-avatar messages-avatar-sm" aria-hidden="true">
                  {avatar_initials(displayName)}
                </span>
                <div className="messages-chat-title">
                  <span className="messages-chat-name">{displayName}</span>
                  {entry !== undefined && entry.contact_name !== entry.address && (
                    <span className="muted-text messages-chat-number">{entry.address}</span>
                  )}
                </div>
              </div>
              <div className="messages-scroll" ref={scrollRef}>
                {messages.length === 0 ? (
                  <p className="muted-text">No messages yet.</p>
                ) : (
                  messages.map((msg) => {
                    const side = msg.direction === "out" ? "out" : "in";
                    return (
                      <div
                        key={msg.id}
                        className={`messages-bubble-row messages-bubble-row-${side}`}
                      >
                        <div className={`messages-bubble messages-bubble-${side}`}>
                          <span className="messages-bubble-text">{msg.body}</span>
                          <span className="messages-bubble-time">
                            {format_clock_time(msg.date)}
                          </span>
                        </div>
                      </div>
                    );
                  })
                )}
              </div>
              <div className="messages-compose">
                <input
                  type="text"
                  className="messages-input"
                  placeholder="Text message"
                  aria-label="Text message"
                  value={compose}
                  onChange={(event) => setCompose(event.target.value)}
                  onKeyDown={onComposeKey}
                />
                <button
                  type="button"
                  className="messages-send"
                  aria-label="Send message"
                  disabled={!canSend}
                  onClick={() => void send()}
                >
                  <Send size={16} aria-hidden="true" />
                </button>
              </div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
