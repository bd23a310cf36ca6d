// The phone's notifications. Failures are NotificationsApiError.
import { expect_list, expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { NotificationsApiError } from "./errors";
import { api_path } from "./paths";

// One entry of GET /notifications; entries are told apart by notification_id.
export interface PhoneNotification {
  notification_id: string;
  app_name: string;
  title: string;
  text: string;
  posted_at: string;
  can_reply: boolean;
  device_id?: string;
  // Names the notification's icon (GET /notifications/icons/{name}) once the PC has it.
  icon?: string | null;
  // The titles of the notification's buttons, pressed on the phone by title.
  actions?: string[];
}

// GET /notifications/icons/{name}
export interface NotificationIcon {
  icon: string; // a data: URL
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

export async function get_notification_icon(name: string): Promise<NotificationIcon> {
  const path = api_path`/notifications/icons/${name}`;
  return expect_record<NotificationIcon>(path, await backend_request(NotificationsApiError, path));
}

export async function press_notification_action(
  notification_id: string,
  action: string,
): Promise<void> {
  await backend_post(NotificationsApiError, "/notifications/action", { notification_id, action });
}

export async function clear_notifications(): Promise<void> {
  await backend_post(NotificationsApiError, "/notifications/clear");
}
