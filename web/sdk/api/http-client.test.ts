// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { authAnswer, jsonResponse, scriptedFetch, type FetchCall } from "../testing/scripted-fetch";
import { HttpClient } from "./http-client";
import { HTTPFetchError, isHTTPFetchError } from "./http-fetch-error";

const BASE = "https://service.test/api";

function makeClient(fetchFn: ReturnType<typeof scriptedFetch>, extra: Partial<ConstructorParameters<typeof HttpClient>[0]> = {}) {
  const client = new HttpClient({ baseUrl: BASE, httpClient: fetchFn, ...extra });
  client.setTokenPair("access-old", "refresh-old");
  return client;
}

const ok = (body: unknown = { ok: true }) => () => jsonResponse(200, body);
const unauthorized = () => jsonResponse(401, { message: "Unauthorized" }, "Unauthorized");

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("HttpClient requests", () => {
  it("builds the address, the query and the default headers with the bearer token", async () => {
    const fetchFn = scriptedFetch([ok([1, 2])]);
    const client = makeClient(fetchFn);
    const answer = await client.get({ route: "/v1/playlist", params: { page: 2, pageSize: 10, skip: undefined } });

    expect(answer).toMatchObject({ data: [1, 2], status: 200 });
    const [call] = fetchFn.calls;
    expect(call.url).toBe("https://service.test/api/v1/playlist?page=2&pageSize=10");
    expect(call.method).toBe("GET");
    expect(call.headers).toEqual({
      "Content-Type": "application/json",
      Accept: "application/json",
      "Cache-Control": "no-cache",
      Pragma: "no-cache",
      Expires: "0",
      Authorization: "Bearer access-old",
    });
  });

  it("keeps supplied headers, sends JSON bodies and omits an empty bearer", async () => {
    const fetchFn = scriptedFetch([ok(), ok()]);
    const client = makeClient(fetchFn);
    await client.post({ route: "/v1/x", headers: { authorization: "Bearer mine", accept: "text/plain" }, body: { a: 1 } });
    client.setTokenPair("", "refresh");
    await client.patch({ route: "/v1/y", body: { b: 2 } });

    expect(fetchFn.calls[0].headers.authorization).toBe("Bearer mine");
    expect(fetchFn.calls[0].headers.Authorization).toBeUndefined();
    expect(fetchFn.calls[0].headers.Accept).toBeUndefined();
    expect(fetchFn.calls[0].body).toEqual({ a: 1 });
    expect(fetchFn.calls[1].headers.Authorization).toBeUndefined();
    expect(fetchFn.calls[1].method).toBe("PATCH");
  });

  it("sends the bearer token only to the service's own origin and never refreshes for others", async () => {
    const fetchFn = scriptedFetch([ok(), unauthorized]);
    const client = makeClient(fetchFn);
    await client.get({ route: "https://service.test/other" });
    await expect(client.get({ route: "https://images.elsewhere.test/a.png" })).rejects.toMatchObject({ status: 401 });

    expect(fetchFn.calls[0].headers.Authorization).toBe("Bearer access-old");
    expect(fetchFn.calls[1].headers.Authorization).toBeUndefined();
    expect(fetchFn.calls).toHaveLength(2);
  });

  it("sends a body only when one is given, as its JSON text", async () => {
    const fetchFn = scriptedFetch([ok(), ok(), ok()]);
    const client = makeClient(fetchFn);
    await client.post({ route: "/v1/account/delete" });
    await client.delete({ route: "/v1/x" });
    await client.patch({ route: "/v1/y", body: { a: 1, b: [null, "é"] } });
    expect(fetchFn.calls.map((c) => c.rawBody)).toEqual([undefined, undefined, '{"a":1,"b":[null,"é"]}']);
  });

  it.each([
    ["text/plain", "text/plain; charset=utf-8"],
    ["no content type", undefined],
  ])("yields a body with %s as text", async (_name, type) => {
    // Bytes, not a string: the Response constructor gives a string body a
    // text/plain type of its own.
    const body = new TextEncoder().encode('{"looks":"like json"}');
    const fetchFn = scriptedFetch([() => new Response(body, { status: 200, headers: type ? { "content-type": type } : {} })]);
    const answer = await makeClient(fetchFn).get({ route: "/v1/text" });
    expect(answer.headers.get("content-type")).toBe(type ?? null);
    expect(answer.data).toBe('{"looks":"like json"}');
  });

  it.each([
    [502, "Bad Gateway", "<html><body>502 Bad Gateway</body></html>", "Request failed with status code 502 Bad Gateway"],
    [404, "Not Found", "", "Request failed with status code 404 Not Found"],
    [200, "OK", '{"cut off', undefined],
  ])("fails a %s answer whose body is not the JSON it claims with HTTPFetchError", async (status, statusText, text, message) => {
    const answer = () => new Response(text, { status, statusText, headers: { "content-type": "application/json" } });
    const error = await makeClient(scriptedFetch([answer]))
      .get({ route: "/v1/x" })
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(HTTPFetchError);
    expect(error).toMatchObject({ status, code: String(status) });
    if (message) expect((error as HTTPFetchError).message).toBe(message);
    else expect((error as HTTPFetchError).cause).toBeInstanceOf(SyntaxError);
    expect((error as HTTPFetchError).response?.data).toBe(text === "" ? null : text);
  });

  it("fails a non-2xx answer with HTTPFetchError whose requestInit carries no secrets", async () => {
    const fetchFn = scriptedFetch([() => jsonResponse(404, { message: "missing" }, "Not Found")]);
    const client = makeClient(fetchFn);
    const error = await client
      .post({ route: "/v1/auth/forgot-password", body: { email: "a@b.c", password: "hunter2" } })
      .catch((e: unknown) => e);

    expect(error).toBeInstanceOf(HTTPFetchError);
    const fetchError = error as HTTPFetchError;
    expect(fetchError.message).toBe("Request failed with status code 404 Not Found");
    expect(fetchError).toMatchObject({ code: "404", status: 404, isHTTPFetchError: true });
    expect(fetchError.response?.data).toEqual({ message: "missing" });
    expect(fetchError.rawResponse?.status).toBe(404);
    expect(fetchError.requestInit).toMatchObject({
      url: "https://service.test/api/v1/auth/forgot-password",
      method: "POST",
    });
    expect(fetchError.requestInit?.headers.Accept).toBe("application/json");
    const logged = JSON.stringify(fetchError.requestInit);
    expect(logged).not.toContain("hunter2");
    expect(logged).not.toContain("access-old");
  });

  it("passes a transport failure through unchanged", async () => {
    const failure = new TypeError("Failed to fetch");
    const fetchFn = scriptedFetch([() => Promise.reject(failure)]);
    await expect(makeClient(fetchFn).get({ route: "/v1/x" })).rejects.toBe(failure);
  });

  it("runs request interceptors in insertion order and forgets removed ones", async () => {
    const fetchFn = scriptedFetch([ok(), ok()]);
    const client = makeClient(fetchFn);
    const seen: string[] = [];
    const first = client.addRequestInterceptor(async (request) => {
      seen.push(`first:${request.url}`);
      return { ...request, url: `${request.url}/one` };
    });
    const second = client.addRequestInterceptor((request) => {
      seen.push(`second:${request.url}`);
      return { ...request, headers: { ...request.headers, "X-Trace": "t" } };
    });
    expect([first, second]).toEqual([0, 1]);

    await client.get({ route: "/v1/x" });
    client.removeRequestInterceptor(first);
    await client.get({ route: "/v1/y" });

    expect(seen).toEqual(["first:/v1/x", "second:/v1/x/one", "second:/v1/y"]);
    expect(fetchFn.calls.map((c) => c.url)).toEqual([`${BASE}/v1/x/one`, `${BASE}/v1/y`]);
    expect(fetchFn.calls[0].headers["X-Trace"]).toBe("t");
  });
});

describe("HttpClient 401 rule", () => {
  it.each(["/v1/auth/sign-in", "/v1/auth/refresh"])("fails a 401 from %s at once without a refresh", async (route) => {
    const fetchFn = scriptedFetch([unauthorized]);
    const logoutFn = vi.fn();
    const client = makeClient(fetchFn, { logoutFn });
    await expect(client.post({ route, body: {} })).rejects.toMatchObject({ status: 401, isHTTPFetchError: true });
    expect(fetchFn.calls).toHaveLength(1);
    expect(logoutFn).not.toHaveBeenCalled();
    expect(client.getTokenPair()).toEqual({ accessToken: "access-old", refreshToken: "refresh-old" });
  });

  it("refreshes and retries with exactly three fetches", async () => {
    const onRefresh = vi.fn();
    const fetchFn = scriptedFetch([unauthorized, () => jsonResponse(200, authAnswer("new")), ok({ songs: 3 })]);
    const client = makeClient(fetchFn, { hooks: { onRefresh } });

    const answer = await client.get({ route: "/v1/song/s1" });

    expect(answer.data).toEqual({ songs: 3 });
    expect(fetchFn.calls.map((c) => `${c.method} ${c.url}`)).toEqual([
      `GET ${BASE}/v1/song/s1`,
      `POST ${BASE}/v1/auth/refresh`,
      `GET ${BASE}/v1/song/s1`,
    ]);
    expect(fetchFn.calls[1].body).toEqual({ refreshToken: "refresh-old" });
    expect(fetchFn.calls[2].headers.Authorization).toBe("Bearer access-new");
    expect(onRefresh).toHaveBeenCalledWith(authAnswer("new"));
    expect(client.getTokenPair()).toEqual({ accessToken: "access-new", refreshToken: "refresh-new" });
  });

  it("fails with HTTPFetchError when the retry is still 401, without a second refresh", async () => {
    const fetchFn = scriptedFetch([unauthorized, () => jsonResponse(200, authAnswer("new")), unauthorized]);
    const client = makeClient(fetchFn);
    await expect(client.get({ route: "/v1/user/u1" })).rejects.toMatchObject({
      status: 401,
      message: "Request failed with status code 401 Unauthorized",
    });
    expect(fetchFn.calls).toHaveLength(3);
  });

  it("without a refresh token fails with 'No refresh token found', logs out and clears both tokens", async () => {
    const fetchFn = scriptedFetch([unauthorized]);
    const logoutFn = vi.fn();
    const client = makeClient(fetchFn, { logoutFn });
    client.setTokenPair("access-old", "");

    await expect(client.get({ route: "/v1/user/u1" })).rejects.toThrow("No refresh token found");
    expect(logoutFn).toHaveBeenCalledTimes(1);
    expect(client.getTokenPair()).toEqual({ accessToken: null, refreshToken: null });
    expect(console.error).toHaveBeenCalledWith("Error refreshing auth token", expect.any(Error));
  });

  it("fails the request with the refresh's own error when the refresh is refused", async () => {
    const fetchFn = scriptedFetch([unauthorized, unauthorized]);
    const logoutFn = vi.fn();
    const client = makeClient(fetchFn, { logoutFn });
    const error = await client.get({ route: "/v1/category" }).catch((e: unknown) => e);

    expect(isHTTPFetchError(error)).toBe(true);
    expect((error as HTTPFetchError).requestInit?.url).toBe(`${BASE}/v1/auth/refresh`);
    expect(logoutFn).toHaveBeenCalledTimes(1);
    expect(client.getTokenPair()).toEqual({ accessToken: null, refreshToken: null });
  });

  it("stores the new pair and retries even when the onRefresh hook throws", async () => {
    const fetchFn = scriptedFetch([unauthorized, () => jsonResponse(200, authAnswer("new")), ok()]);
    const client = makeClient(fetchFn, {
      hooks: {
        onRefresh: () => {
          throw new Error("hook broke");
        },
      },
    });
    await expect(client.get({ route: "/v1/x" })).resolves.toMatchObject({ status: 200 });
    expect(client.getTokenPair().accessToken).toBe("access-new");
    expect(console.error).toHaveBeenCalledWith("Error calling onRefresh hook", expect.any(Error));
  });

  it("uses refreshFn instead of the refresh route when given", async () => {
    const refreshFn = vi.fn(async () => authAnswer("fn"));
    const fetchFn = scriptedFetch([unauthorized, ok()]);
    const client = makeClient(fetchFn, { refreshFn });
    await client.get({ route: "/v1/x" });
    expect(refreshFn).toHaveBeenCalledWith("refresh-old");
    expect(fetchFn.calls).toHaveLength(2);
    expect(fetchFn.calls[1].headers.Authorization).toBe("Bearer access-fn");
  });

  it("lets concurrent 401s share one refresh", async () => {
    let refreshes = 0;
    let release!: () => void;
    const refreshGate = new Promise<void>((resolve) => (release = resolve));
    const fetchFn = scriptedFetch(async (call: FetchCall) => {
      if (call.url.endsWith("/v1/auth/refresh")) {
        refreshes += 1;
        await refreshGate;
        return jsonResponse(200, authAnswer(`r${refreshes}`));
      }
      return call.headers.Authorization === "Bearer access-old" ? unauthorized() : jsonResponse(200, call.url);
    });
    const client = makeClient(fetchFn);

    const pending = ["/v1/a", "/v1/b", "/v1/c"].map((route) => client.get({ route }));
    await vi.waitFor(() => expect(fetchFn.calls).toHaveLength(4));
    release();
    const answers = await Promise.all(pending);

    expect(refreshes).toBe(1);
    expect(answers.map((a) => a.data)).toEqual([`${BASE}/v1/a`, `${BASE}/v1/b`, `${BASE}/v1/c`]);
    expect(fetchFn.calls).toHaveLength(7);
  });

  it("retries without refreshing again when a refresh finished after the request went out", async () => {
    let releaseSlow!: () => void;
    const slowGate = new Promise<void>((resolve) => (releaseSlow = resolve));
    const fetchFn = scriptedFetch(async (call: FetchCall) => {
      if (call.url.endsWith("/v1/auth/refresh")) return jsonResponse(200, authAnswer("new"));
      if (call.url.endsWith("/slow") && call.headers.Authorization === "Bearer access-old") {
        await slowGate;
        return unauthorized();
      }
      return call.headers.Authorization === "Bearer access-old" ? unauthorized() : jsonResponse(200, "fine");
    });
    const client = makeClient(fetchFn);

    const slow = client.get({ route: "/slow" });
    await client.get({ route: "/fast" });
    releaseSlow();
    await expect(slow).resolves.toMatchObject({ data: "fine" });
    expect(fetchFn.calls.filter((c) => c.url.endsWith("/v1/auth/refresh"))).toHaveLength(1);
  });
});

describe("HTTPFetchError", () => {
  it("from() keeps an HTTPFetchError and wraps anything else", () => {
    const original = new HTTPFetchError("boom", { status: 500 });
    expect(HTTPFetchError.from(original)).toBe(original);

    const cause = new RangeError("bad range");
    const wrapped = HTTPFetchError.from(cause, { status: 416 });
    expect(wrapped).toMatchObject({ message: "bad range", status: 416, cause });
    expect(HTTPFetchError.from("text").message).toBe("Unknown error");
  });

  it.each([
    [{ isHTTPFetchError: true }, true],
    [{ isHTTPFetchError: "true" }, false],
    [{ isHTTPFetchError: false }, false],
    [null, false],
    [new Error("x"), false],
  ])("isHTTPFetchError(%o) is %s", (value, expected) => {
    expect(isHTTPFetchError(value)).toBe(expected);
  });
});
