export * from "./enums";
export * from "./messages";
export * from "./player";
export * from "./records";
export * from "./connected-zone-client";
export * from "./mutex";
export * from "./storage";
