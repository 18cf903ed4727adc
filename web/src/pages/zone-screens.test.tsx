import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PlayStatus } from "../../sdk";
import { modalManagerStore } from "../lib/modal";
import { resetToasts } from "../lib/toast-state";
import { ToasterProvider } from "../lib/ui";
import { ZoneSelection } from "./zone-selection";
import { ZonesPage } from "./zones-page";
import { createFixture, ZONES, type Fixture } from "../molecules/testing/screens-fixture";
import { installDomShims } from "../molecules/testing/dom";
import { ZoneForm } from "../molecules/zones/zone-form";
import { ZoneSelector } from "../molecules/zones/zone-selector";

installDomShims();
let f: Fixture;
beforeEach(() => {
  f = createFixture();
  resetToasts();
  modalManagerStore.setState({ modals: {} });
});
afterEach(cleanup);

function renderAt(path: string) {
  const Wrapper = f.wrapper;
  return render(
    <Wrapper>
      <MemoryRouter initialEntries={[path]}>
        <ZoneSelector.Root>
          <Routes>
            <Route path="/" element={<p>Home screen</p>} />
            <Route path="/zones" element={<ZonesPage />} />
            <Route path="/zones/selection" element={<ZoneSelection />} />
            <Route path="/bar" element={<ZoneSelector.Trigger />} />
          </Routes>
        </ZoneSelector.Root>
        <ToasterProvider />
      </MemoryRouter>
    </Wrapper>,
  );
}

describe("zone form", () => {
  const long = "x".repeat(101);
  it.each([
    ["", "Name is required"],
    ["abc", "Name must be at least 4 characters long"],
    [long, "Name must be at most 100 characters long"],
    ["    ", undefined],
    ["x".repeat(100), undefined],
  ])("%j gives %s", async (name, message) => {
    const submitted: string[] = [];
    render(<ZoneForm onCancel={() => undefined} onSubmit={(values) => submitted.push(values.name)} />);
    fireEvent.change(screen.getByLabelText("Zone name"), { target: { value: name } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    if (message) {
      expect((await screen.findByRole("alert")).textContent).toBe(message);
      expect(screen.getByRole("textbox", { name: "Zone name", description: message })).toBeTruthy();
      expect(submitted).toEqual([]);
    } else {
      await waitFor(() => expect(submitted).toEqual([name]));
    }
  });

  it("checks nothing before the first submit, and every change after a failed one", async () => {
    render(<ZoneForm onCancel={() => undefined} onSubmit={() => undefined} />);
    const field = screen.getByLabelText("Zone name");
    fireEvent.change(field, { target: { value: "ab" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await screen.findByText("Name must be at least 4 characters long");
    fireEvent.change(field, { target: { value: "abcd" } });
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("zone screens", () => {
  it("selection: welcome, rows in order; a row selects the zone and goes home", async () => {
    renderAt("/zones/selection");
    expect(await screen.findByText("Welcome Dana!")).toBeTruthy();
    const rows = await screen.findAllByTestId("zone-selection-row");
    expect(rows.map((row) => row.textContent)).toEqual(["Reception", "Treatment Room"]);
    fireEvent.click(rows[1]);
    expect(await screen.findByText("Home screen")).toBeTruthy();
    expect(f.sources.zoneStore.state.getState().selected?.id).toBe(ZONES[1].id);
    expect(localStorage.getItem("defaultZoneId")).toBe(ZONES[1].id);
  });

  it("zones page: create shows the zone at once; delete is offered only while two or more exist", async () => {
    renderAt("/zones");
    await screen.findAllByTestId("zone-item");
    fireEvent.click(screen.getByRole("button", { name: /New Zone/ }));
    fireEvent.change(screen.getByLabelText("Zone name"), { target: { value: "Lobby" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getAllByTestId("zone-item").map((i) => i.textContent)).toEqual(["Reception", "Treatment Room", "Lobby"]));
    expect(f.calls.filter((c) => c.name === "createZone")).toEqual([{ name: "createZone", args: ["Lobby"] }]);

    f.zones.splice(1, 2);
    await act(() => f.queryClient.invalidateQueries());
    await waitFor(() => expect(screen.getAllByTestId("zone-item")).toHaveLength(1));
    fireEvent.pointerDown(screen.getByRole("button", { name: "Zone actions" }), { button: 0, ctrlKey: false });
    expect(await screen.findByText("Edit Zone")).toBeTruthy();
    expect(screen.queryByText("Delete Zone")).toBeNull();
  });

  it("rename replaces the name in place; a refused request restores the list and shows one error toast", async () => {
    renderAt("/zones");
    const items = await screen.findAllByTestId("zone-item");
    fireEvent.click(within(items[0]).getByRole("button", { name: "Rename zone" }));
    fireEvent.change(screen.getByLabelText("Zone name"), { target: { value: "Front Desk" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.getAllByTestId("zone-item")[0].textContent).toBe("Front Desk"));
    await waitFor(() => expect(f.zones[0].name).toBe("Front Desk"));

    f.failures.zones = true;
    fireEvent.pointerDown(within(screen.getAllByTestId("zone-item")[1]).getByRole("button", { name: "Zone actions" }), { button: 0 });
    fireEvent.click(await screen.findByText("Delete Zone"));
    expect(await screen.findByText("Failed to delete the zone")).toBeTruthy();
    await waitFor(() => expect(screen.getAllByTestId("zone-item")).toHaveLength(2));
    expect(document.querySelectorAll("li[data-variant=error]")).toHaveLength(1);
  });

  it("the popover switches the zone with a toast, the selected one included", async () => {
    f.setPlayStatus(PlayStatus.PLAYING);
    renderAt("/bar");
    fireEvent.click(screen.getByTestId("zone-selector-trigger"));
    const rows = await screen.findAllByTestId("zone-selector-row");
    expect(rows[0].textContent).toContain("You're here!");
    expect(rows[0].textContent).toContain("Playing");
    fireEvent.click(rows[0]);
    expect(await screen.findByText("Zone changed to Reception")).toBeTruthy();
    await waitFor(() => expect(screen.queryByTestId("zone-selector")).toBeNull());
    fireEvent.click(screen.getByTestId("zone-selector-trigger"));
    fireEvent.click((await screen.findAllByTestId("zone-selector-row"))[1]);
    expect(await screen.findByText("Zone changed to Treatment Room")).toBeTruthy();
    expect(f.sources.zoneStore.state.getState().selected?.id).toBe(ZONES[1].id);
  });
});
