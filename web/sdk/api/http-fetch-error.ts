import type { ApiResponse, SentRequest } from "./http-types";

export interface HTTPFetchErrorOptions {
  code?: string;
  status?: number;
  requestInit?: SentRequest;
  response?: ApiResponse<unknown>;
  rawResponse?: Response;
  cause?: unknown;
}

/**
 * A failed web-API request. `requestInit` is the request as sent but without
 * its body and its Authorization header, so a logged or reported error never
 * carries a password or a token.
 */
export class HTTPFetchError extends Error {
  readonly isHTTPFetchError = true;
  code?: string;
  status?: number;
  requestInit?: SentRequest;
  response?: ApiResponse<unknown>;
  rawResponse?: Response;

  constructor(message: string, options: HTTPFetchErrorOptions = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.name = "HTTPFetchError";
    this.code = options.code;
    this.status = options.status;
    this.requestInit = options.requestInit;
    this.response = options.response;
    this.rawResponse = options.rawResponse;
  }

  /** Returns an HTTPFetchError unchanged and wraps anything else. */
  static from(error: unknown, options: Omit<HTTPFetchErrorOptions, "cause"> = {}): HTTPFetchError {
    if (error instanceof HTTPFetchError) return error;
    const message = error instanceof Error ? error.message : "Unknown error";
    return new HTTPFetchError(message, { ...options, cause: error });
  }
}

export function isHTTPFetchError(value: unknown): value is HTTPFetchError {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as { isHTTPFetchError?: unknown }).isHTTPFetchError === "boolean" &&
    (value as { isHTTPFetchError: boolean }).isHTTPFetchError
  );
}
