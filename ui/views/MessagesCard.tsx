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
  fetch_sms_picture,
  get_sms_thread,
  list_sms_conversations,
  load_older_sms,
  refresh_sms,
  send_sms,
  type PairedDevice,
  type SmsAttachment,
  type SmsConversation,
  type SmsMessage,
  type SmsSelection,
  type SmsThread,
} from "../api";
import { avatar_initials, format_relative_time } from "./format";
import { MessageBubble } from "./MessageBubble";
import { usePoll } from "./usePoll";
import "../styles/messages-card.css";

export const CONVERSATION_POLL_MS = 3000;
export const THREAD_POLL_MS = 2000;
export const LIST_WIDTH_START = 240;
export const LIST_WIDTH_MIN = 150;
// Messages shown at first, and added by each "Load older messages".
export const THREAD_PAGE = 100;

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

// A conversation is its phone thread where the backend names it, else its address.
interface Selection extends SmsSelection {
  key: string;
}

function selectionOf(convo: SmsConversation): Selection {
  const id = typeof convo.id === "string" && convo.id !== "" ? convo.id : undefined;
  return { key: id ?? convo.address, id, address: convo.address };
}

async function fetchThread(which: Selection, shown: number): Promise<SmsThread> {
  try {
    const thread = await get_sms_thread(which, shown > THREAD_PAGE ? shown : undefined);
    console.log(
      "[SMS] fetchThread(",
      which.id ?? which.address,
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
  const [selected, setSelected] = useState<Selection | null>(null);
  const [messages, setMessages] = useState<SmsMessage[]>([]);
  const [thread, setThread] = useState<SmsThread | null>(null);
  const [shown, setShown] = useState(THREAD_PAGE);
  const [compose, setCompose] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [listWidth, setListWidth] = useState(LIST_WIDTH_START);
  const [dragging, setDragging] = useState(false);
  const paneRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  // While older messages come in above, the view keeps its distance from the thread's end.
  const keepFromEnd = useRef<number | null>(null);

  usePoll({
    request: fetchConversations,
    everyMs: CONVERSATION_POLL_MS,
    onAnswer: (list) => setConversations(list),
  });

  // Restarted for each selection; answers for an earlier one are dropped.
  usePoll(
    {
      request: () => fetchThread(selected ?? { key: "", address: "" }, shown),
      everyMs: THREAD_POLL_MS,
      onAnswer: (answer) => {
        setThread(answer);
        setMessages(answer.messages);
      },
    },
    selected === null ? null : `${selected.key}\n${shown}`,
  );

  useLayoutEffect(() => {
    const scroll = scrollRef.current;
    if (!scroll) return;
    const fromEnd = keepFromEnd.current;
    scroll.scrollTop = fromEnd === null ? scroll.scrollHeight : scroll.scrollHeight - fromEnd;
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

  const select = (convo: SmsConversation) => {
    const which = selectionOf(convo);
    setError(null);
    if (which.key !== selected?.key) {
      setMessages([]);
      setThread(null);
      setShown(THREAD_PAGE);
      keepFromEnd.current = null;
    }
    setSelected(which);
    setConversations((list) =>
      list.map((c) => (selectionOf(c).key === which.key ? { ...c, unread: false } : c)),
    );
  };

  // Shows a page more; when the backend has no more kept, it asks the phone for them.
  const loadOlder = async () => {
    if (selected === null || thread?.has_older !== true) return;
    const scroll = scrollRef.current;
    keepFromEnd.current = scroll ? scroll.scrollHeight - scroll.scrollTop : null;
    const kept = thread.stored ?? messages.length;
    setShown((n) => n + THREAD_PAGE);
    if (kept > shown || thread.id === undefined) return;
    try {
      await load_older_sms(thread.id);
    } catch (failure) {
      setError(message(failure, "Failed to load older messages."));
    }
  };

  const fetchPicture = async (attachment: SmsAttachment, messageId: string) => {
    const id = thread?.id ?? selected?.id;
    if (id === undefined) return;
    setError(null);
    try {
      await fetch_sms_picture(id, messageId, attachment.part_id);
    } catch (failure) {
      setError(message(failure, "Failed to fetch the picture."));
    }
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
    keepFromEnd.current = null;
    setMessages((list) => [...list, optimistic]);
    setCompose("");
    try {
      const phone = devices.find((device) => device.connected === true);
      const { id, address } = selected;
      await send_sms({ id, address, body: text, device_id: phone?.id ?? null });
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

  const entry = conversations.find((convo) => selectionOf(convo).key === selected?.key);
  const displayName = entry?.contact_name ?? selected?.address ?? "";
  const participants = entry?.participants ?? thread?.participants ?? [];
  const group = participants.length > 1;
  const number = group
    ? participants.map((p) => p.address).join(", ")
    : entry !== undefined && entry.contact_name !== entry.address
      ? entry.address
      : null;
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
              const key = selectionOf(convo).key;
              const active = key === selected?.key;
              return (
                <button
                  type="button"
                  key={key}
                  className={active ? "messages-convo messages-convo-active" : "messages-convo"}
                  aria-pressed={active}
                  onClick={() => select(convo)}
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
                      {convo.status === "failed" && (
                        <span className="messages-convo-failed">Not sent: </span>
                      )}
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
                  {number !== null && (
                    <span className="muted-text messages-chat-number">{number}</span>
                  )}
                </div>
              </div>
              <div
                className="messages-scroll"
                ref={scrollRef}
                onScroll={(event) => {
                  // Reaching the top of a long thread brings the page before it.
                  if (event.currentTarget.scrollTop === 0 && thread?.loading_older !== true)
                    void loadOlder();
                }}
              >
                {thread?.has_older === true && messages.length > 0 && (
                  <button
                    type="button"
                    className="messages-older"
                    disabled={thread.loading_older === true}
                    onClick={() => void loadOlder()}
                  >
                    {thread.loading_older === true
                      ? "Loading older messages…"
                      : "Load older messages"}
                  </button>
                )}
                {messages.length === 0 ? (
                  <p className="muted-text">No messages yet.</p>
                ) : (
                  messages.map((msg) => (
                    <MessageBubble
                      key={msg.id}
                      message={msg}
                      group={group}
                      onFetchPicture={(attachment) => void fetchPicture(attachment, msg.id)}
                    />
                  ))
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
