// The phone's text messages. Failures are SmsApiError.
import { expect_list, expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { SmsApiError } from "./errors";
import { api_query } from "./paths";

// One participant of a conversation, named from the phone's contacts where known.
export interface SmsParticipant {
  address: string;
  name: string;
}

// One entry of GET /sms/conversations. A conversation is the phone's thread, told apart by
// `id`; `address` is its (first) other party, the key where the backend gives no id.
export interface SmsConversation {
  address: string;
  contact_name: string;
  last_message: string;
  direction: string; // "out" when the user sent the last message
  date: string;
  unread: boolean;
  device_id?: string;
  id?: string;
  participants?: SmsParticipant[]; // more than one: a group conversation
  status?: string;
}

// A picture of a message: its thumbnail (a data: URL) and where its full file stands.
export interface SmsAttachment {
  part_id: number;
  mime_type: string;
  thumbnail: string | null;
  state: string; // "remote", "requested", "saved" or "failed"
  saved_name?: string;
  error?: string;
}

export interface SmsMessage {
  id: string;
  body: string;
  date: string;
  direction: string; // "out" for sent messages; anything else is incoming
  status?: string; // "failed" when the phone could not send it
  sender?: string; // in a group: who sent an incoming message
  sender_name?: string;
  attachments?: SmsAttachment[];
}

// GET /sms/thread: the newest messages in the order they are shown.
export interface SmsThread {
  messages: SmsMessage[];
  address?: string;
  id?: string;
  participants?: SmsParticipant[];
  stored?: number; // how many the backend keeps of this thread
  has_older?: boolean; // more to show, or to ask the phone for
  loading_older?: boolean;
}

// Which conversation: its id, or for a backend that gives none, its address.
export interface SmsSelection {
  id?: string;
  address: string;
}

export interface SmsToSend extends SmsSelection {
  body: string;
  device_id: string | null; // null: let the backend choose the phone
}

export async function list_sms_conversations(): Promise<SmsConversation[]> {
  const path = "/sms/conversations";
  return expect_list<SmsConversation>(path, await backend_request(SmsApiError, path));
}

// The address travels as a URI component: "+1 555 0100" as "%2B1%20555%200100". `limit`: how
// many of the newest messages (the backend's own page when absent).
export async function get_sms_thread(which: SmsSelection, limit?: number): Promise<SmsThread> {
  const query: Record<string, string> =
    which.id !== undefined ? { id: which.id } : { address: which.address };
  if (limit !== undefined) query.limit = String(limit);
  const path = `/sms/thread?${api_query(query)}`;
  const thread = expect_record<SmsThread>(path, await backend_request(SmsApiError, path));
  expect_list<SmsMessage>(path, thread.messages);
  return thread;
}

export async function send_sms(message: SmsToSend): Promise<void> {
  const { id, address, body, device_id } = message;
  await backend_post(
    SmsApiError,
    "/sms/send",
    id !== undefined ? { id, address, body, device_id } : { address, body, device_id },
  );
}

// Asks the backend to read the conversations from the phone again.
export async function refresh_sms(): Promise<void> {
  await backend_post(SmsApiError, "/sms/refresh");
}

// Asks the phone for the page of messages before the oldest the backend keeps.
export async function load_older_sms(id: string): Promise<void> {
  await backend_post(SmsApiError, "/sms/older", { id });
}

// Asks the phone for a picture's full file, which is saved in the download folder.
export async function fetch_sms_picture(id: string, message_id: string, part_id: number) {
  await backend_post(SmsApiError, "/sms/attachment", { id, message_id, part_id });
}
