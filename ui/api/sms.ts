// The phone's text messages. Failures are SmsApiError.
import { expect_list, expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { SmsApiError } from "./errors";
import { api_query } from "./paths";

// One entry of GET /sms/conversations; conversations are told apart by address.
export interface SmsConversation {
  address: string;
  contact_name: string;
  last_message: string;
  direction: string; // "out" when the user sent the last message
  date: string;
  unread: boolean;
  device_id?: string;
}

export interface SmsMessage {
  id: string;
  body: string;
  date: string;
  direction: string; // "out" for sent messages; anything else is incoming
}

// GET /sms/thread?address=…: the messages in the order they are shown.
export interface SmsThread {
  messages: SmsMessage[];
  address?: string;
}

export interface SmsToSend {
  address: string;
  body: string;
  device_id: string | null; // null: let the backend choose the phone
}

export async function list_sms_conversations(): Promise<SmsConversation[]> {
  const path = "/sms/conversations";
  return expect_list<SmsConversation>(path, await backend_request(SmsApiError, path));
}

// The address travels as a URI component: "+1 555 0100" as "%2B1%20555%200100".
export async function get_sms_thread(address: string): Promise<SmsThread> {
  const path = `/sms/thread?${api_query({ address })}`;
  const thread = expect_record<SmsThread>(path, await backend_request(SmsApiError, path));
  expect_list<SmsMessage>(path, thread.messages);
  return thread;
}

export async function send_sms(message: SmsToSend): Promise<void> {
  const { address, body, device_id } = message;
  await backend_post(SmsApiError, "/sms/send", { address, body, device_id });
}

// Asks the backend to read the conversations from the phone again.
export async function refresh_sms(): Promise<void> {
  await backend_post(SmsApiError, "/sms/refresh");
}
