// One error class per feature area, so a card can tell its own failures apart
// from anything else and show their message unchanged. `status` is 0 when the
// backend could not be reached (or the UI token could not be obtained).

export interface FeatureError extends Error {
  readonly status: number;
}

export type FeatureErrorClass = new (message: string, status: number) => FeatureError;

// Each call makes a distinct class deriving directly from Error, so `instanceof`
// tells the features apart; the literal name also keeps their types apart.
function featureErrorClass<Name extends string>(className: Name) {
  const FeatureErrorOfArea = class extends Error implements FeatureError {
    override readonly name: Name = className;
    constructor(
      message: string,
      readonly status: number,
    ) {
      super(message);
    }
  };
  Object.defineProperty(FeatureErrorOfArea, "name", { value: className });
  return FeatureErrorOfArea;
}

// Feature area → its error class. The clipboard has none: its calls report
// plain errors.
export const FEATURE_ERRORS = {
  pairing: featureErrorClass("PairingApiError"),
  devices: featureErrorClass("DevicesApiError"),
  files: featureErrorClass("FilesApiError"),
  call: featureErrorClass("CallApiError"),
  handoff: featureErrorClass("HandoffApiError"),
  media: featureErrorClass("MediaApiError"),
  notifications: featureErrorClass("NotificationsApiError"),
  screen: featureErrorClass("ScreenApiError"),
  sms: featureErrorClass("SmsApiError"),
  webcam: featureErrorClass("WebcamApiError"),
} as const;

export type FeatureArea = keyof typeof FEATURE_ERRORS;

// The error of one area, for type positions: `FeatureErrorOf<"sms">`.
export type FeatureErrorOf<Area extends FeatureArea> = InstanceType<(typeof FEATURE_ERRORS)[Area]>;

export const {
  pairing: PairingApiError,
  devices: DevicesApiError,
  files: FilesApiError,
  call: CallApiError,
  handoff: HandoffApiError,
  media: MediaApiError,
  notifications: NotificationsApiError,
  screen: ScreenApiError,
  sms: SmsApiError,
  webcam: WebcamApiError,
} = FEATURE_ERRORS;
