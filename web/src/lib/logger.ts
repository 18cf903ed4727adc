// The page's console logger: "[prefix] message" and a JSON text of
// {prefix, context}. Addresses lose their query and fragment wherever they
// appear (signed song addresses carry their signature there).

export type LogContext = Record<string, unknown>;

const URL_WITH_QUERY = /\b(https?:\/\/[^\s?#"'<>]*)[?#][^\s"'<>]*/gi;

/** The text with every http(s) address cut before its query or fragment. */
export function redactUrls(text: string): string {
  return text.replace(URL_WITH_QUERY, "$1");
}

/** A JSON-ready copy: errors as their own fields plus message, stack and name; texts redacted. */
function plain(value: unknown, seen: Set<object>): unknown {
  if (typeof value === "string") return redactUrls(value);
  if (value === null || typeof value !== "object") return value;
  if (seen.has(value)) throw new TypeError("Converting circular structure to JSON");
  seen.add(value);
  try {
    if (Array.isArray(value)) return value.map((v) => plain(v, seen));
    const source: Record<string, unknown> =
      value instanceof Error
        ? { ...value, message: value.message, stack: value.stack, name: value.name }
        : (value as Record<string, unknown>);
    if (!(value instanceof Error) && typeof (value as { toJSON?: unknown }).toJSON === "function") {
      return plain((value as { toJSON(): unknown }).toJSON(), seen);
    }
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(source)) {
      const v = source[key];
      if (v !== undefined && typeof v !== "function") out[key] = plain(v, seen);
    }
    return out;
  } finally {
    seen.delete(value);
  }
}

type Level = "log" | "info" | "warn" | "error" | "debug";

export class Logger {
  constructor(private readonly prefix?: string) {}

  private write(level: Level, message: string, context?: LogContext): void {
    const first = redactUrls(this.prefix ? `[${this.prefix}] ${message}` : message);
    let second = "";
    try {
      second = JSON.stringify(plain({ prefix: this.prefix, context }, new Set()));
    } catch (error) {
      console.error("Error formatting context", error);
    }
    const out = level === "info" ? console.log : console[level];
    out.call(console, first, second);
  }

  log(message: string, context?: LogContext): void {
    this.write("log", message, context);
  }
  info(message: string, context?: LogContext): void {
    this.write("info", message, context);
  }
  warn(message: string, context?: LogContext): void {
    this.write("warn", message, context);
  }
  error(message: string, context?: LogContext): void {
    this.write("error", message, context);
  }
  debug(message: string, context?: LogContext): void {
    this.write("debug", message, context);
  }
}
