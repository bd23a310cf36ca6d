/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The host embeds the build output; HALCYRA_UI_OUT lets the CMake build put it in its tree.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: process.env.HALCYRA_UI_OUT ?? "dist",
    emptyOutDir: true,
    // The host serves the page under a strict policy: no inline scripts, one module script.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**"],
    setupFiles: ["./test-setup.ts"],
  },
});
