import type { AuthResponse } from "./records";

export type HttpMethod = "GET" | "POST" | "PATCH" | "DELETE";
export type HeaderMap = Record<string, string>;
export type QueryParams = Record<string, string | number | boolean | undefined | null>;

/** A request before it is sent; request interceptors receive and return it. */
export interface ApiRequest {
  url: string;
  method: HttpMethod;
  headers: HeaderMap;
  query?: QueryParams;
  body?: unknown;
}

/** The request as an error reports it: no body, no Authorization header. */
export interface SentRequest {
  url: string;
  method: HttpMethod;
  headers: HeaderMap;
}

/** Every request yields one of these; services hand back `data`. */
export interface ApiResponse<T> {
  data: T;
  status: number;
  statusText: string;
  headers: Headers;
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;
export type RequestInterceptor = (request: ApiRequest) => ApiRequest | Promise<ApiRequest>;
export type LogoutFn = () => void | Promise<void>;
export type RefreshFn = (refreshToken: string) => Promise<AuthResponse>;
export interface ClientHooks {
  onRefresh?: (answer: AuthResponse) => void | Promise<void>;
}

export interface TokenPair {
  accessToken: string | null;
  refreshToken: string | null;
}
