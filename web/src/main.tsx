import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app";
import { startCrashReporting } from "./services/crash-reporting";
import "./styles.css";

// Crash reporting starts before anything else (when its DSN is set).
startCrashReporting().catch((error) => console.error("Could not start crash reporting", error));

const root = document.getElementById("root");
if (!root) throw new Error("missing #root element");
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
