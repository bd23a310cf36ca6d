// The page's imports point one way: main.tsx -> views/ -> features/ -> api/; styles/ are only
// imported; a feature's folder (features/<name>/) is its own.
// CTest runs this as check.page_imports; by hand: npm run check-imports.
// Paths are relative to ui/, so the rules read the same against tests/layering/page_fixture.

// Test code: the test files, their shared stand-ins (test/) and the test runner's setup.
const TEST_CODE = "(\\.test\\.tsx?$)|(^test/)|(^test-setup\\.ts$)";
// Test-only packages, resolved (node_modules/...) or not (their bare name).
const TEST_PACKAGES = "(^|node_modules/)(vitest|@vitest/|@testing-library/|jsdom)";

export default {
  forbidden: [
    {
      name: "api-imports-no-page",
      comment:
        "api/ is the page's request and event layer: it knows nothing of the views, " +
        "their styles or the entry point.",
      severity: "error",
      from: { path: "^api/" },
      to: { path: "^(views/|features/|styles/|main\\.tsx$)" },
    },
    {
      name: "features-stay-apart",
      comment: "A feature reaches another only through what the shell or api/ offers.",
      severity: "error",
      from: { path: "^features/([^/]+)/" },
      to: { path: "^features/", pathNot: "^features/$1/" },
    },
    {
      name: "view-helpers-import-no-components",
      comment:
        "The shared helpers in views/ (format, usePoll, the screen's units: the .ts files) " +
        "are used by the components and never use one.",
      severity: "error",
      from: { path: "^views/[^/]+\\.ts$", pathNot: TEST_CODE },
      to: { path: "^views/[^/]+\\.tsx$" },
    },
    {
      name: "nothing-imports-the-entry",
      comment: "main.tsx starts the page; nothing depends on it.",
      severity: "error",
      from: {},
      to: { path: "^main\\.tsx$" },
    },
    {
      name: "product-imports-no-test-code",
      comment: "Test doubles and test tools stay out of what the page ships.",
      severity: "error",
      from: { pathNot: TEST_CODE },
      to: { path: [TEST_CODE, TEST_PACKAGES] },
    },
  ],
  options: {
    doNotFollow: { path: "node_modules" },
    tsPreCompilationDeps: true,
    tsConfig: { fileName: "tsconfig.json" },
    exclude: { path: "(^|/)(node_modules|dist)/" },
  },
};
