// The phone's notifications. Failures are NotificationsApiError.
import { expect_list } from "./answers";
import { backend_post, backend_request } from "./backend";
import { NotificationsApiError } from "./errors";

// One entry of GET /notifications; entries are told apart by notification_id.
export interface PhoneNotification {
  notification_id: string;
  app_name: string;
  title: string;
  text: string;
  posted_at: string;
  can_reply: boolean;
  device_id?: string;
}

export async function list_notifications(): Promise<PhoneNotification[]> {
  const path = "/notifications";
  return expect_list<PhoneNotification>(path, await backend_request(NotificationsApiError, path));
}

export async function dismiss_notification(notification_id: string): Promise<void> {
  await backend_post(NotificationsApiError, "/notifications/dismiss", { notification_id });
}

// `text` is sent as given; the caller trims it.
export async function reply_to_notification(notification_id: string, text: string): Promise<void> {
  await backend_post(NotificationsApiError, "/notifications/reply", { notification_id, text });
}

export async function clear_notifications(): Promise<void> {
  await backend_post(NotificationsApiError, "/notifications/clear");
}
