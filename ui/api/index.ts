// The page's way to the backend and the host. Views import from here only.
export {
  BACKEND_BASE_URL,
  auth_headers,
  backend_delete,
  backend_post,
  backend_request,
  backend_request_plain,
  backend_socket_url,
  detail_to_text,
  get_cached_ui_token,
} from "./backend";
export type { BackendInit } from "./backend";
export {
  CallApiError,
  DevicesApiError,
  FEATURE_ERRORS,
  FilesApiError,
  HandoffApiError,
  MediaApiError,
  NotificationsApiError,
  PairingApiError,
  ScreenApiError,
  SmsApiError,
  WebcamApiError,
} from "./errors";
export type { FeatureArea, FeatureError, FeatureErrorClass, FeatureErrorOf } from "./errors";
export { invoke_host_command, open_external_url, show_open_dialog } from "./hostCommands";
export type { HostCommandArgs } from "./hostCommands";
export { api_path, api_query, path_segment } from "./paths";
export type { PathValue } from "./paths";

export { UI_EVENTS_PATH, UiEventStream } from "./UiEventStream";
export { UI_EVENT_PAYLOAD_CHECKS, UiEventBus, is_ui_event_type } from "./UiEventBus";
export type {
  CallChangedPayload,
  ClipboardChangedPayload,
  FileReceivedPayload,
  NotificationPostedPayload,
  NotificationRemovedPayload,
  PairingRequestPayload,
  TransferChangedPayload,
  UiEventListener,
  UiEventMap,
  UiEventSink,
  UiEventType,
} from "./UiEventBus";
export { UiEventChannel, subscribe_ui_event } from "./UiEventChannel";
export type { UiEventSource } from "./UiEventChannel";

export {
  approve_pairing,
  deny_pairing,
  get_pairing_payload,
  get_pairing_status,
  is_pairing_payload,
  list_paired_devices,
  parse_paired_devices,
  remove_paired_device,
} from "./pairing";
export type { PairedDevice, PairingPayload, PairingStatus } from "./pairing";
export { ping_device, ring_device, stop_ringing_device } from "./devices";
export type { StopRingAnswer } from "./devices";
export { get_pending_handoff } from "./handoff";
export type { HandoffId, PendingHandoff } from "./handoff";
export { clear_clipboard, get_clipboard_last_sync } from "./clipboard";
export type { ClipboardSync } from "./clipboard";
export { cancel_transfer, clear_transfer_history, get_last_transfer, send_file } from "./files";
export type { FileTransfer, TransferStatus } from "./files";
export {
  fetch_sms_picture,
  get_sms_thread,
  list_sms_conversations,
  load_older_sms,
  refresh_sms,
  send_sms,
} from "./sms";
export type {
  SmsAttachment,
  SmsConversation,
  SmsMessage,
  SmsParticipant,
  SmsSelection,
  SmsThread,
  SmsToSend,
} from "./sms";
export { control_call, get_call_state } from "./call";
export type { CallAction, CallPhase, CallState } from "./call";
export {
  clear_notifications,
  dismiss_notification,
  get_notification_icon,
  list_notifications,
  press_notification_action,
  reply_to_notification,
} from "./notifications";
export type { NotificationIcon, PhoneNotification } from "./notifications";
export {
  PC_MEDIA,
  device_media,
  get_album_art,
  get_media_state,
  media_command_path,
  media_next,
  media_pause,
  media_play,
  media_previous,
  media_seek,
  media_set_muted,
  media_set_volume,
} from "./media";
export type { AlbumArt, MediaCommand, MediaSnapshot, MediaState, MediaTarget } from "./media";
export { get_screen_state, list_screen_sources, start_screen, stop_screen } from "./screen";
export type { ScreenSource, ScreenState } from "./screen";
export { flip_webcam, get_webcam_state, start_webcam, stop_webcam } from "./webcam";
export type { WebcamResolution, WebcamState } from "./webcam";
