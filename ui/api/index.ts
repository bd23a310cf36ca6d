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
  FilesApiError,
  HandoffApiError,
  MediaApiError,
  NotificationsApiError,
  PairingApiError,
  ScreenApiError,
  SmsApiError,
  WebcamApiError,
} from "./errors";
export type { FeatureError, FeatureErrorClass } from "./errors";
export { invoke_host_command } from "./hostCommands";
export type { HostCommandArgs } from "./hostCommands";
export { UiEventStream, UI_EVENTS_PATH } from "./UiEventStream";
export type { PairingRequestCallback, PairingRequestPayload } from "./UiEventStream";
export type { PairedDevice } from "./types";
