// @ts-check
// Small HTTP helpers of the local music service: JSON answers, answers with
// their own status, bodies, a route table with path parameters, byte ranges
// and the comparison of secrets.
import { createHash, timingSafeEqual } from "node:crypto";

/** @typedef {import("node:http").IncomingMessage} Req */
/** @typedef {import("node:http").ServerResponse} Res */

export class HttpError extends Error {
  /** @param {number} status @param {string} message */
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/** @param {Res} res @param {number} status @param {unknown} [body] */
export function sendJson(res, status, body) {
  if (body === undefined || status === 204) {
    res.writeHead(status).end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, { "content-type": "application/json; charset=utf-8", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

const MAX_BODY_BYTES = 1 << 20;

/** @param {Req} req @returns {Promise<any>} */
export async function readJsonBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, "Request body too large");
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString("utf8");
  if (text.trim() === "") return {};
  try {
    return JSON.parse(text);
  } catch {
    throw new HttpError(400, "Request body is not valid JSON");
  }
}

/**
 * @typedef {{ method: string, pattern: RegExp, handler: any }} Route
 */

/**
 * Compiles "/v1/song/:id" into a regular expression with named groups.
 * @param {string} path
 */
export function compilePath(path) {
  const source = path
    .split("/")
    .map((/** @type {string} */ part) => (part.startsWith(":") ? `(?<${part.slice(1)}>[^/]+)` : part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")))
    .join("/");
  return new RegExp(`^${source}$`);
}

/**
 * Finds the route for a method and path; answers its handler and decoded
 * parameters, or a 404/405 error.
 * @param {Route[]} routes @param {string} method @param {string} path
 */
export function matchRoute(routes, method, path) {
  let pathMatched = false;
  for (const route of routes) {
    const match = route.pattern.exec(path);
    if (!match) continue;
    pathMatched = true;
    if (route.method !== method && !(route.method === "GET" && method === "HEAD")) continue;
    /** @type {Record<string, string>} */
    const params = {};
    for (const [key, value] of Object.entries(match.groups ?? {})) {
      try {
        params[key] = decodeURIComponent(value);
      } catch {
        throw new HttpError(400, "Malformed path parameter");
      }
    }
    return { handler: route.handler, params };
  }
  throw pathMatched ? new HttpError(405, "Method not allowed") : new HttpError(404, "Not found");
}

/**
 * Parses a single "bytes=" range against a size. Answers null for no range,
 * "unsatisfiable" for a range outside the file, else the inclusive bounds.
 * Several ranges are served as the whole file.
 * @param {string | undefined} header @param {number} size
 * @returns {null | "unsatisfiable" | { start: number, end: number }}
 */
export function parseRange(header, size) {
  if (!header) return null;
  const match = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!match) return null;
  const [, first, last] = match;
  if (first === "" && last === "") return null;
  let start;
  let end;
  if (first === "") {
    const suffix = Number(last);
    if (suffix === 0) return "unsatisfiable";
    start = Math.max(0, size - suffix);
    end = size - 1;
  } else {
    start = Number(first);
    end = last === "" ? size - 1 : Math.min(Number(last), size - 1);
  }
  if (start >= size || start > end) return "unsatisfiable";
  return { start, end };
}

/** @param {string} text */
const digest = (text) => createHash("sha256").update(text).digest();

/** Compares two secrets in a time that does not tell how much of them matched. @param {string} a @param {string} b */
export function sameSecret(a, b) {
  return timingSafeEqual(digest(a), digest(b));
}

export const REPLY = Symbol("reply");
/** An answer with its own status. @param {number} status @param {unknown} [body] */
export const reply = (status, body) => ({ [REPLY]: true, status, body });
/** An HTML answer. @param {string} html */
export const htmlReply = (html) => ({ [REPLY]: true, status: 200, html });

/** @param {string} text */
export function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
