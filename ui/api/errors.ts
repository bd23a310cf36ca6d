// One error class per feature area, so a card can tell its own failures apart
// from anything else and show their message unchanged. `status` is 0 when the
// backend could not be reached (or the UI token could not be obtained).

export interface FeatureError extends Error {
  readonly status: number;
}

export type FeatureErrorClass = new (message: string, status: number) => FeatureError;

export class PairingApiError extends Error implements FeatureError {
  override name = "PairingApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class DevicesApiError extends Error implements FeatureError {
  override name = "DevicesApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class FilesApiError extends Error implements FeatureError {
  override name = "FilesApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class CallApiError extends Error implements FeatureError {
  override name = "CallApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class HandoffApiError extends Error implements FeatureError {
  override name = "HandoffApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class MediaApiError extends Error implements FeatureError {
  override name = "MediaApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class NotificationsApiError extends Error implements FeatureError {
  override name = "NotificationsApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class ScreenApiError extends Error implements FeatureError {
  override name = "ScreenApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class SmsApiError extends Error implements FeatureError {
  override name = "SmsApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export class WebcamApiError extends Error implements FeatureError {
  override name = "WebcamApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}
