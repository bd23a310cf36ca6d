// Allowed: tests use the stand-ins and the test tools.
import { FakeBackend } from "../test/fakeBackend";
import { vi } from "vitest";
import { card } from "./Card";

export const used = [FakeBackend, vi, card];
