import { HTTPFetchError } from "./http-fetch-error";
import type {
  ApiRequest,
  ApiResponse,
  ClientHooks,
  FetchFn,
  HeaderMap,
  LogoutFn,
  QueryParams,
  RefreshFn,
  RequestInterceptor,
  SentRequest,
  TokenPair,
} from "./http-types";
import type { AuthResponse } from "./records";

export interface HttpClientOptions {
  baseUrl: string;
  logoutFn?: LogoutFn;
  refreshFn?: RefreshFn;
  hooks?: ClientHooks;
  /** The transport; the page's own fetch when absent. */
  httpClient?: FetchFn;
}

interface GetArgs {
  route: string;
  headers?: HeaderMap;
  params?: QueryParams;
}
interface BodyArgs {
  route: string;
  headers?: HeaderMap;
  body?: unknown;
}
interface DeleteArgs {
  route: string;
  headers?: HeaderMap;
}

const DEFAULT_HEADERS: readonly [string, string][] = [
  ["Content-Type", "application/json"],
  ["Accept", "application/json"],
  ["Cache-Control", "no-cache"],
  ["Pragma", "no-cache"],
  ["Expires", "0"],
];

const NO_REFRESH_ROUTES = /auth\/refresh|auth\/sign-in/;

function hasHeader(headers: HeaderMap, name: string): boolean {
  const lower = name.toLowerCase();
  return Object.keys(headers).some((k) => k.toLowerCase() === lower);
}

function withoutAuthorization(headers: HeaderMap): HeaderMap {
  return Object.fromEntries(Object.entries(headers).filter(([k]) => k.toLowerCase() !== "authorization"));
}

/** The body as JSON or text, by content type; `parseError` when JSON was claimed but not sent. */
async function readBody(response: Response): Promise<{ data: unknown; parseError?: unknown }> {
  const type = response.headers.get("content-type") ?? "";
  const text = await response.text();
  if (!type.includes("application/json")) return { data: text };
  if (text === "") return { data: null };
  try {
    return { data: JSON.parse(text) };
  } catch (parseError) {
    return { data: text, parseError };
  }
}

function originOf(address: string): string | undefined {
  try {
    return new URL(address, globalThis.location?.href).origin;
  } catch {
    return undefined;
  }
}

/**
 * The one fetch wrapper of the web-API client: default headers, request
 * interceptors, bearer tokens and the 401 refresh-and-retry rule.
 *
 * The bearer token goes only to the service's own origin (the origin of
 * `baseUrl`); a full address elsewhere gets neither the token nor a refresh.
 * Requests that meet a 401 while a refresh is running wait for that refresh
 * instead of starting their own, so a rotating refresh token is used once.
 */
export class HttpClient {
  readonly baseUrl: string;
  private accessToken: string | null = null;
  private refreshToken: string | null = null;
  private readonly fetchFn: FetchFn;
  private readonly logoutFn?: LogoutFn;
  private readonly refreshFn?: RefreshFn;
  private readonly hooks?: ClientHooks;
  private readonly requestInterceptors = new Map<number, RequestInterceptor>();
  private interceptorIdCounter = 0;
  private refreshing: Promise<void> | undefined;
  private readonly serviceOrigin: string | undefined;

  constructor(options: HttpClientOptions) {
    this.baseUrl = options.baseUrl;
    this.logoutFn = options.logoutFn;
    this.refreshFn = options.refreshFn;
    this.hooks = options.hooks;
    this.fetchFn = options.httpClient ?? ((input, init) => globalThis.fetch(input, init));
    this.serviceOrigin = originOf(options.baseUrl);
  }

  get<T>({ route, headers = {}, params = {} }: GetArgs): Promise<ApiResponse<T>> {
    return this.request<T>({ url: route, method: "GET", headers: { ...headers }, query: params });
  }

  post<T>({ route, headers = {}, body }: BodyArgs): Promise<ApiResponse<T>> {
    return this.request<T>({ url: route, method: "POST", headers: { ...headers }, body });
  }

  patch<T>({ route, headers = {}, body }: BodyArgs): Promise<ApiResponse<T>> {
    return this.request<T>({ url: route, method: "PATCH", headers: { ...headers }, body });
  }

  delete<T>({ route, headers = {} }: DeleteArgs): Promise<ApiResponse<T>> {
    return this.request<T>({ url: route, method: "DELETE", headers: { ...headers } });
  }

  setTokenPair(accessToken: string | null, refreshToken: string | null): void {
    this.accessToken = accessToken;
    this.refreshToken = refreshToken;
  }

  getTokenPair(): TokenPair {
    return { accessToken: this.accessToken, refreshToken: this.refreshToken };
  }

  addRequestInterceptor(interceptor: RequestInterceptor): number {
    const id = this.interceptorIdCounter++;
    this.requestInterceptors.set(id, interceptor);
    return id;
  }

  removeRequestInterceptor(id: number): void {
    this.requestInterceptors.delete(id);
  }

  private async request<T>(request: ApiRequest): Promise<ApiResponse<T>> {
    let intercepted = request;
    for (const interceptor of [...this.requestInterceptors.values()]) {
      intercepted = await interceptor(intercepted);
    }
    return this.send<T>(intercepted, false);
  }

  private buildUrl(request: ApiRequest): URL {
    const address = request.url.startsWith("http") ? request.url : this.baseUrl + request.url;
    const url = new URL(address, globalThis.location?.href);
    for (const [key, value] of Object.entries(request.query ?? {})) {
      if (value !== undefined && value !== null) url.searchParams.set(key, String(value));
    }
    return url;
  }

  private buildHeaders(supplied: HeaderMap, toService: boolean): HeaderMap {
    const headers = { ...supplied };
    for (const [name, value] of DEFAULT_HEADERS) {
      if (!hasHeader(headers, name)) headers[name] = value;
    }
    if (toService && this.accessToken && !hasHeader(headers, "Authorization")) {
      headers.Authorization = `Bearer ${this.accessToken}`;
    }
    return headers;
  }

  private async send<T>(request: ApiRequest, isRetry: boolean): Promise<ApiResponse<T>> {
    const url = this.buildUrl(request);
    const toService = url.origin === this.serviceOrigin;
    const headers = this.buildHeaders(request.headers, toService);
    const tokenSent = this.accessToken;
    const init: RequestInit = { method: request.method, headers };
    if (request.body !== undefined) init.body = JSON.stringify(request.body);

    const raw = await this.fetchFn(url.toString(), init);

    if (raw.status === 401 && toService && !isRetry && !NO_REFRESH_ROUTES.test(request.url)) {
      await raw.body?.cancel().catch(() => undefined);
      await this.refreshAfterUnauthorized(tokenSent);
      // The retry reuses the intercepted request: interceptors run once.
      return this.send<T>(request, true);
    }

    const { data, parseError } = await readBody(raw);
    const response: ApiResponse<T> = { data: data as T, status: raw.status, statusText: raw.statusText, headers: raw.headers };
    const failure = {
      code: String(raw.status),
      status: response.status,
      requestInit: { url: url.toString(), method: request.method, headers: withoutAuthorization(headers) } satisfies SentRequest,
      response,
      rawResponse: raw,
    };
    // A failed status wins over a body that is not what it claims to be (an
    // HTML error page of a proxy); its text is kept in the answer record.
    if (raw.status < 200 || raw.status > 299) {
      throw new HTTPFetchError(`Request failed with status code ${raw.status} ${raw.statusText}`, failure);
    }
    if (parseError !== undefined) throw HTTPFetchError.from(parseError, failure);
    return response;
  }

  /**
   * Renews the token pair now (sharing a refresh already running), for
   * callers outside HTTP that met an expired token, like the zone connection.
   */
  refreshTokens(): Promise<void> {
    return this.refreshAfterUnauthorized(this.accessToken);
  }

  private async refreshAfterUnauthorized(tokenSent: string | null): Promise<void> {
    // A refresh finished after this request went out: retry with the new token.
    if (!this.refreshing && this.accessToken && this.accessToken !== tokenSent) return;
    this.refreshing ??= this.refresh().finally(() => {
      this.refreshing = undefined;
    });
    await this.refreshing;
  }

  private async refresh(): Promise<void> {
    let answer: AuthResponse;
    try {
      const refreshToken = this.refreshToken;
      if (!refreshToken) throw new Error("No refresh token found");
      answer = this.refreshFn
        ? await this.refreshFn(refreshToken)
        : (await this.post<AuthResponse>({ route: "/v1/auth/refresh", body: { refreshToken } })).data;
    } catch (error) {
      console.error("Error refreshing auth token", error);
      try {
        await this.logoutFn?.();
      } catch (logoutError) {
        console.error("Error calling logoutFn", logoutError);
      }
      this.setTokenPair(null, null);
      throw error;
    }
    try {
      await this.hooks?.onRefresh?.(answer);
    } catch (error) {
      console.error("Error calling onRefresh hook", error);
    }
    this.setTokenPair(answer.accessToken, answer.refreshToken);
  }
}
