// Test support for the page: a fake application host and back end.
export * from "./fake-host";
export * from "./fake-downloads";
export * from "./fake-zone-players";
export * from "./timers";
