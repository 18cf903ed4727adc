// Test support for the page: a fake application host and back end, one for
// unit tests (installFakeHost on jsdom's window) and browser tests alike
// (page-script.ts in the page, browser-context.ts from node).
export * from "./fake-host";
export * from "./fake-downloads";
export * from "./fake-zone-players";
export * from "./install";
export * from "./timers";
