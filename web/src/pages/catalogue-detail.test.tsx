import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Client, HTTPFetchError } from "../../sdk";
import { isDeletedUserError, NO_ACCOUNT_MESSAGE } from "../molecules/deleted-user";
import { logout } from "../providers/logout";
import { queryWrapper, testQueryClient } from "../use-cases/query-testing";
import { CategoryScreen, PlaylistScreen } from "./catalogue-detail";

vi.mock("../providers/logout", () => ({ logout: vi.fn(async () => {}) }));

beforeEach(() => {
  vi.mocked(logout).mockClear();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const text = (status: number, body: string) => new Response(body, { status, headers: { "content-type": "text/plain" } });

/** A web-API client whose every request gets `answer`, so the error is the one the real client makes of it. */
const clientAnswering = (answer: () => Response) => new Client("http://service.test/api", undefined, undefined, undefined, async () => answer());

const failureOf = (answer: () => Response) =>
  clientAnswering(answer)
    .categories.getOne("c1")
    .catch((error: unknown) => error);

describe("the deleted-user check", () => {
  it.each([
    ["403 with the message in a JSON body", () => json(403, { message: NO_ACCOUNT_MESSAGE, statusCode: 403 }), true],
    ["403 with the message among a list of messages", () => json(403, { message: [NO_ACCOUNT_MESSAGE] }), true],
    ["403 with the message as a plain-text body", () => text(403, NO_ACCOUNT_MESSAGE), true],
    ["403 with another message", () => json(403, { message: "Forbidden resource" }), false],
    ["403 without a body", () => new Response(null, { status: 403 }), false],
    ["404 with the message", () => json(404, { message: NO_ACCOUNT_MESSAGE }), false],
    ["500 with the message", () => json(500, { message: NO_ACCOUNT_MESSAGE }), false],
  ])("%s", async (_name, answer, deleted) => {
    const error = await failureOf(answer);
    expect(error).toBeInstanceOf(HTTPFetchError);
    expect(isDeletedUserError(error)).toBe(deleted);
  });

  it("is false for a failure that is not an answer of the service", () => {
    expect(isDeletedUserError(new Error(NO_ACCOUNT_MESSAGE))).toBe(false);
    expect(isDeletedUserError(undefined)).toBe(false);
  });
});

describe("catalogue screens whose fetch fails", () => {
  function renderAt(path: string, answer: () => Response) {
    const queryClient = testQueryClient();
    const Wrapper = queryWrapper(queryClient, clientAnswering(answer));
    render(
      <Wrapper>
        <MemoryRouter initialEntries={[path]}>
          <Routes>
            <Route path="/category/:id" element={<CategoryScreen />} />
            <Route path="/playlist/:id" element={<PlaylistScreen />} />
          </Routes>
        </MemoryRouter>
      </Wrapper>,
    );
    return queryClient;
  }

  /** The query failed and the screen has drawn the failure (its effects have run). */
  async function failed(queryClient: ReturnType<typeof testQueryClient>) {
    await waitFor(() => expect(queryClient.getQueryCache().getAll().map((q) => q.state.status)).toEqual(["error"]));
    await waitFor(() => expect(screen.queryByRole("status", { name: "Loading" })).toBeNull());
  }

  it.each(["/category/c1", "/playlist/p1"])("%s signs a deleted user out, once", async (path) => {
    const queryClient = renderAt(path, () => json(403, { message: NO_ACCOUNT_MESSAGE }));
    await failed(queryClient);
    await waitFor(() => expect(logout).toHaveBeenCalledTimes(1));
  });

  it.each(["/category/c1", "/playlist/p1"])("%s keeps a user signed in on any other refusal", async (path) => {
    const queryClient = renderAt(path, () => json(403, { message: "Forbidden resource" }));
    await failed(queryClient);
    expect(logout).not.toHaveBeenCalled();
  });
});
