// Wrong way: the shipped page takes a test double and a test tool, and a view reaches the entry.
import { FakeBackend } from "../test/fakeBackend";
import { vi } from "vitest";
import { page } from "../main";

export function card(): unknown {
  return [new FakeBackend(), vi, page];
}
