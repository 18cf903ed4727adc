import type { FetchFn } from "../api/http-types";
import type { AuthResponse } from "../api/records";

export interface FetchCall {
  url: string;
  method: string;
  headers: Record<string, string>;
  /** The body parsed as JSON. */
  body: unknown;
  /** The body exactly as handed to the transport. */
  rawBody: RequestInit["body"];
}

export type FetchStep = (call: FetchCall) => Response | Promise<Response>;

/**
 * A transport that answers each request with the next scripted step (or, when
 * given a router, by the request) and records every call.
 */
export function scriptedFetch(steps: FetchStep[] | FetchStep): FetchFn & { calls: FetchCall[] } {
  const calls: FetchCall[] = [];
  const queue = Array.isArray(steps) ? [...steps] : undefined;
  const fn = async (input: string, init: RequestInit): Promise<Response> => {
    const call: FetchCall = {
      url: input,
      method: init.method ?? "GET",
      headers: { ...(init.headers as Record<string, string>) },
      body: typeof init.body === "string" ? JSON.parse(init.body) : init.body,
      rawBody: init.body,
    };
    calls.push(call);
    const step = queue ? queue.shift() : (steps as FetchStep);
    if (!step) throw new Error(`unexpected request ${call.method} ${call.url}`);
    return step(call);
  };
  return Object.assign(fn, { calls });
}

export function jsonResponse(status: number, body: unknown, statusText = ""): Response {
  return new Response(status === 204 ? null : JSON.stringify(body), {
    status,
    statusText,
    headers: { "content-type": "application/json; charset=utf-8" },
  });
}

export function authAnswer(suffix: string): AuthResponse {
  return {
    accessToken: `access-${suffix}`,
    refreshToken: `refresh-${suffix}`,
    id: "user-1",
    accountId: "account-1",
    userType: 4,
  };
}
