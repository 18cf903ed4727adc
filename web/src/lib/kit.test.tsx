import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { useRef } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { z } from "zod";
import { useInfiniteScroll } from "./infinite-scroll";
import { useMediaQuery } from "./media-query";
import { modalManagerStore, useModal } from "./modal";
import { resetToasts, scheduledRemovals, toast, TOAST_REMOVE_DELAY, useToast } from "./toast-state";
import { Case, Conditional, CustomLink, Form, IconButton, Input, PasswordInput, Switch } from "./ui";

afterEach(cleanup);

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetToasts();
  });
  afterEach(() => vi.useRealTimers());

  it("keeps one toast: a new one replaces the one on screen, ids count from 1", () => {
    const { result } = renderHook(() => useToast());
    act(() => {
      toast({ title: "first" });
      toast({ title: "second" });
    });
    expect(result.current.toasts.map((t) => [t.id, t.title, t.open])).toEqual([["2", "second", true]]);
  });

  it("closes a dismissed toast at once and removes it 1,000,000 ms later, scheduling one removal however often dismissed", () => {
    const { result } = renderHook(() => useToast());
    let handle!: ReturnType<typeof toast>;
    act(() => {
      handle = toast({ title: "saved", variant: "success" });
    });
    act(() => {
      handle.dismiss();
      result.current.dismiss(handle.id);
    });
    expect(scheduledRemovals()).toEqual([handle.id]);
    expect(result.current.toasts[0].open).toBe(false);
    act(() => void vi.advanceTimersByTime(TOAST_REMOVE_DELAY - 1));
    expect(result.current.toasts).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(1));
    expect(result.current.toasts).toEqual([]);
  });

  it("dismisses through onOpenChange(false) and merges updates", () => {
    const { result } = renderHook(() => useToast());
    let handle!: ReturnType<typeof toast>;
    act(() => {
      handle = toast({ title: "a" });
    });
    act(() => handle.update({ description: "more" }));
    expect(result.current.toasts[0]).toMatchObject({ title: "a", description: "more", open: true });
    act(() => result.current.toasts[0].onOpenChange?.(false));
    expect(result.current.toasts[0].open).toBe(false);
  });
});

describe("modal registry", () => {
  it("reports an unknown id closed, opens it on toggle and keeps meta on close", () => {
    const { result } = renderHook(() => useModal("useZoneSelectorModal"));
    expect(result.current.isOpen).toBe(false);
    act(() => result.current.toggle());
    expect(result.current.isOpen).toBe(true);
    act(() => result.current.open({ zoneId: "z1" }));
    act(() => result.current.close());
    expect(result.current).toMatchObject({ isOpen: false, meta: { zoneId: "z1" } });
    act(() => modalManagerStore.getState().remove("useZoneSelectorModal"));
    expect(modalManagerStore.getState().modals).not.toHaveProperty("useZoneSelectorModal");
  });
});

describe("useMediaQuery", () => {
  it("answers false on the first display and the query's result right after it and on resize", () => {
    let matches = true;
    window.matchMedia = vi.fn(() => ({ matches }) as MediaQueryList);
    const seen: boolean[] = [];
    const { result } = renderHook(() => {
      const value = useMediaQuery("(min-width: 640px)");
      seen.push(value);
      return value;
    });
    expect(seen[0]).toBe(false);
    expect(result.current).toBe(true);
    matches = false;
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(result.current).toBe(false);
  });
});

describe("useInfiniteScroll", () => {
  let observers: { callback: IntersectionObserverCallback; disconnected: boolean }[];
  beforeEach(() => {
    observers = [];
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        entry: { callback: IntersectionObserverCallback; disconnected: boolean };
        constructor(callback: IntersectionObserverCallback) {
          this.entry = { callback, disconnected: false };
          observers.push(this.entry);
        }
        observe() {}
        disconnect() {
          this.entry.disconnected = true;
        }
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  const report = (visible: boolean) =>
    act(() => {
      for (const o of observers.filter((o) => !o.disconnected)) {
        o.callback([{ isIntersecting: visible } as IntersectionObserverEntry], {} as IntersectionObserver);
      }
    });

  it("after a page, fetches only when the end leaves the view and comes back, or the next-page flag changes while it is visible", () => {
    const fetchNextPage = vi.fn();
    const element = document.createElement("div");
    const { rerender } = renderHook(
      ({ fetching, hasNext }) => {
        const ref = useRef<Element | null>(element);
        return useInfiniteScroll(ref, { data: [], hasNextPage: hasNext, isFetchingNextPage: fetching, fetchNextPage });
      },
      { initialProps: { fetching: false, hasNext: true } },
    );
    report(true); // the first report of the observer: visible
    expect(fetchNextPage).toHaveBeenCalledTimes(1);
    rerender({ fetching: true, hasNext: true });
    report(true); // while the page is fetched
    expect(fetchNextPage).toHaveBeenCalledTimes(1);
    const before = observers.length;
    rerender({ fetching: false, hasNext: true });
    expect(observers.length).toBe(before); // the page arrived: no new observer, nothing reported
    expect(fetchNextPage).toHaveBeenCalledTimes(1);
    report(false);
    report(true);
    expect(fetchNextPage).toHaveBeenCalledTimes(2);
    rerender({ fetching: false, hasNext: false });
    report(true);
    expect(fetchNextPage).toHaveBeenCalledTimes(2);
    rerender({ fetching: false, hasNext: true });
    report(true); // a new observer for the changed flag reports at once
    expect(fetchNextPage).toHaveBeenCalledTimes(3);
  });
});

describe("kit components", () => {
  it("Conditional needs exactly two children; Switch shows the first true case, else the default, else nothing", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Conditional show>{"only one"}</Conditional>)).toThrow("Conditional component requires exactly two children.");
    quiet.mockRestore();
    const { container, rerender } = render(
      <Switch>
        <Case condition={false}>a</Case>
        <Case condition>b</Case>
        <Case>default</Case>
      </Switch>,
    );
    expect(container.textContent).toBe("b");
    rerender(
      <Switch>
        <Case condition={false}>a</Case>
        <Case>default</Case>
      </Switch>,
    );
    expect(container.textContent).toBe("default");
    rerender(
      <Switch>
        <Case condition={false}>a</Case>
      </Switch>,
    );
    expect(container.textContent).toBe("");
  });

  it("IconButton treats an unknown size or variant as md and default", () => {
    const Glyph = ({ className }: { className?: string }) => <svg data-testid="glyph" className={className} />;
    render(<IconButton icon={Glyph} size="huge" variant="neon" aria-label="x" />);
    const button = screen.getByRole("button", { name: "x" });
    expect(button.getAttribute("type")).toBe("button");
    expect(button.className).toContain("size-12");
    expect(button.className).toContain("bg-brand-background-primary");
    expect(screen.getByTestId("glyph").getAttribute("class")).toBe("size-6");
  });

  it("a disabled CustomLink renders no link", () => {
    render(
      <MemoryRouter>
        <CustomLink to="/search" disabled>
          Search
        </CustomLink>
      </MemoryRouter>,
    );
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.getByText("Search").className).toContain("cursor-not-allowed");
  });

  it("an Input's error text describes the input, which is marked invalid", () => {
    render(<Input name="email" label="Email address" error="Username or email is required" />);
    const field = screen.getByRole("textbox", { name: "Email address", description: "Username or email is required" });
    expect(field.getAttribute("aria-invalid")).toBe("true");
  });

  it("an Input with an error and hideErrorText shows the red border without the text", () => {
    render(<Input name="x" error="Bad" hideErrorText />);
    expect(screen.getByRole("textbox").className).toContain("border-brand-danger-primary");
    expect(screen.queryByText("Bad")).toBeNull();
  });
});

describe("Form", () => {
  const schema = z.object({ email: z.string().min(1, "Username or email is required"), password: z.string().min(1, "Password is required") });

  function renderForm(onSubmit = vi.fn(), onChange = vi.fn()) {
    render(
      <Form.Root schema={schema} options={{ defaultValues: { email: "", password: "" } }} onSubmit={onSubmit} onChange={onChange}>
        <Form.Text name="email" label="Email address" />
        <PasswordInput name="password" label="Password" />
        <button type="submit">Login</button>
      </Form.Root>,
    );
    return { onSubmit, onChange };
  }

  it("validates first on submit, then on every change, and submits only valid values", async () => {
    const { onSubmit } = renderForm();
    const email = screen.getByLabelText("Email address");
    fireEvent.change(email, { target: { value: "a" } });
    fireEvent.change(email, { target: { value: "" } });
    await act(async () => {});
    expect(screen.queryByText("Username or email is required")).toBeNull();

    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Login" })));
    expect(screen.getByText("Username or email is required")).toBeTruthy();
    expect(screen.getByText("Password is required")).toBeTruthy();
    expect(onSubmit).not.toHaveBeenCalled();

    await act(async () => void fireEvent.change(email, { target: { value: "demo@x.test" } }));
    expect(screen.queryByText("Username or email is required")).toBeNull();
    await act(async () => void fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } }));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Login" })));
    expect(onSubmit).toHaveBeenCalledWith({ email: "demo@x.test", password: "pw" });
  });

  it("toggles the password between hidden and shown", async () => {
    renderForm();
    const field = screen.getByLabelText("Password") as HTMLInputElement;
    expect(field.type).toBe("password");
    fireEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(field.type).toBe("text");
    expect(screen.getByRole("button", { name: "Hide password" })).toBeTruthy();
  });

  it("a form field without a name throws", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() =>
      render(
        <Form.Root schema={schema} onSubmit={() => undefined}>
          <Form.Text />
        </Form.Root>,
      ),
    ).toThrow("You must include a name when using Form.Input.Text component");
    quiet.mockRestore();
  });
});
