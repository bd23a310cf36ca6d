import { Download } from "lucide-react";
import type { SmsAttachment, SmsMessage } from "../api";
import { format_clock_time } from "./format";

// Only pictures the page can show as they are: JPEG or PNG given as base64 data. The backend
// checks the same; this keeps anything else out of an <img> should it ever pass.
const PICTURE_DATA = /^data:image\/(jpeg|png);base64,[A-Za-z0-9+/]+=*$/;

export function shownThumbnail(attachment: SmsAttachment): string | null {
  const data = attachment.thumbnail;
  return typeof data === "string" && PICTURE_DATA.test(data) ? data : null;
}

interface PictureProps {
  attachment: SmsAttachment;
  onFetch: () => void;
}

// A picture of a message: its thumbnail, and the full picture saved on request.
function MessagePicture({ attachment, onFetch }: PictureProps) {
  const thumbnail = shownThumbnail(attachment);
  const kind = attachment.mime_type.startsWith("image/") ? "Picture" : "Attachment";
  return (
    <div className="messages-picture">
      {thumbnail !== null ? (
        <img className="messages-picture-thumb" src={thumbnail} alt={kind} />
      ) : (
        <span className="messages-picture-none">{kind}</span>
      )}
      {attachment.state === "saved" ? (
        <span className="messages-picture-state">Saved as {attachment.saved_name}</span>
      ) : attachment.state === "requested" ? (
        <span className="messages-picture-state">Fetching the full picture…</span>
      ) : (
        <>
          {attachment.state === "failed" && (
            <span className="messages-picture-state messages-picture-failed">
              {attachment.error ?? "The picture could not be fetched."}
            </span>
          )}
          <button type="button" className="messages-picture-fetch" onClick={onFetch}>
            <Download size={14} aria-hidden="true" />
            Save full picture
          </button>
        </>
      )}
    </div>
  );
}

interface BubbleProps {
  message: SmsMessage;
  // In a group: incoming bubbles name their sender.
  group: boolean;
  onFetchPicture: (attachment: SmsAttachment) => void;
}

export function MessageBubble({ message, group, onFetchPicture }: BubbleProps) {
  const side = message.direction === "out" ? "out" : "in";
  const failed = message.status === "failed";
  const attachments = Array.isArray(message.attachments) ? message.attachments : [];
  return (
    <div className={`messages-bubble-row messages-bubble-row-${side}`}>
      <div
        className={`messages-bubble messages-bubble-${side}${failed ? " messages-bubble-failed" : ""}`}
      >
        {group && side === "in" && message.sender_name !== undefined && (
          <span className="messages-bubble-sender">{message.sender_name}</span>
        )}
        {attachments.map((attachment) => (
          <MessagePicture
            key={attachment.part_id}
            attachment={attachment}
            onFetch={() => onFetchPicture(attachment)}
          />
        ))}
        {(message.body !== "" || attachments.length === 0) && (
          <span className="messages-bubble-text">{message.body}</span>
        )}
        <span className="messages-bubble-time">
          {failed && <span className="messages-bubble-status">Not sent · </span>}
          {format_clock_time(message.date)}
        </span>
      </div>
    </div>
  );
}
