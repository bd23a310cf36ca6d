// The events the backend declares (backend/core/ui_events.h, written out by
// halcyra-ui-event-list) against the page's list (ui/api/UiEventBus.ts): the same events, the
// same payload fields of matching kinds, and every payload the backend can send passes the
// page's check while one without a field the page needs does not.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";

import { describe, it } from "vitest";

import { UI_EVENT_FIELDS, UI_EVENT_PAYLOAD_CHECKS } from "../../ui/api/UiEventBus.ts";

const program = process.env.HALCYRA_UI_EVENT_LIST_BIN;
if (!program) throw new Error("HALCYRA_UI_EVENT_LIST_BIN is not set");
const backend = JSON.parse(execFileSync(program, { encoding: "utf8" }));

// The JSON kinds a page field kind takes.
const KINDS = {
  text: ["string"],
  string: ["string"],
  boolean: ["boolean"],
  string_or_null: ["null", "string"],
  strings: ["array"],
};

const sorted = (list) => [...list].sort();
const spec = (field) => {
  const optional = field.endsWith("?");
  return { optional, kind: optional ? field.slice(0, -1) : field };
};

describe("the page's events and the backend's", () => {
  it("are the same events", () => {
    assert.deepEqual(sorted(Object.keys(UI_EVENT_FIELDS)), sorted(Object.keys(backend)));
    assert.deepEqual(sorted(Object.keys(UI_EVENT_PAYLOAD_CHECKS)), sorted(Object.keys(backend)));
  });

  for (const [type, declared] of Object.entries(backend)) {
    describe(type, () => {
      const page = UI_EVENT_FIELDS[type] ?? {};

      it("has the same fields, of matching kinds", () => {
        assert.deepEqual(sorted(Object.keys(page)), sorted(Object.keys(declared.fields)));
        for (const [field, pageSpec] of Object.entries(page)) {
          const { optional, kind } = spec(pageSpec);
          assert.deepEqual(sorted(declared.fields[field] ?? []), KINDS[kind], `${type}.${field}`);
          // A field the page needs is one the backend always sends.
          if (!optional) assert.ok(declared.always.includes(field), `${type}.${field}`);
        }
      });

      it("passes the page's check as the backend sends it", () => {
        for (const sample of declared.samples) {
          assert.ok(UI_EVENT_PAYLOAD_CHECKS[type]?.(sample), JSON.stringify(sample));
        }
      });

      it("fails the page's check without a field the page needs", () => {
        const [whole] = declared.samples.slice(-1);
        for (const [field, pageSpec] of Object.entries(page)) {
          if (spec(pageSpec).optional) continue;
          const { [field]: _dropped, ...rest } = whole;
          assert.equal(UI_EVENT_PAYLOAD_CHECKS[type](rest), false, `${type} without ${field}`);
        }
      });
    });
  }
});
