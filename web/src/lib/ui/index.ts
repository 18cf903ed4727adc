export * from "./button";
export * from "./display";
export * from "./form";
export * from "./input";
export * from "./overlays";
export * from "./toast";
