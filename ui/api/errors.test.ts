import { describe, expect, it } from "vitest";
import * as api from "./index";

const TABLE: [api.FeatureArea, string][] = [
  ["pairing", "PairingApiError"],
  ["devices", "DevicesApiError"],
  ["files", "FilesApiError"],
  ["call", "CallApiError"],
  ["handoff", "HandoffApiError"],
  ["media", "MediaApiError"],
  ["notifications", "NotificationsApiError"],
  ["screen", "ScreenApiError"],
  ["sms", "SmsApiError"],
  ["webcam", "WebcamApiError"],
];

describe("feature error table", () => {
  it("has exactly the ten areas, each exported under its class name", () => {
    expect(Object.keys(api.FEATURE_ERRORS).sort()).toEqual(TABLE.map(([area]) => area).sort());
    for (const [area, name] of TABLE) {
      expect(api[name as keyof typeof api], name).toBe(api.FEATURE_ERRORS[area]);
      expect(api.FEATURE_ERRORS[area].name).toBe(name);
    }
  });

  it.each(TABLE)("%s: an error is an instance of its own class only", (area, name) => {
    const error = new api.FEATURE_ERRORS[area]("boom", 0);
    expect(error).toBeInstanceOf(Error);
    expect(String(error)).toBe(`${name}: boom`);
    for (const [other] of TABLE) {
      expect(error instanceof api.FEATURE_ERRORS[other], `${area} vs ${other}`).toBe(
        other === area,
      );
    }
  });
});
