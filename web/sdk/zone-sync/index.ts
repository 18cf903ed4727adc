export * from "./enums";
export * from "./messages";
export * from "./player";
export * from "./records";
