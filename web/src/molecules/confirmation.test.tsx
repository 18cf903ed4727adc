import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ActionConfirmationProvider, useConfirm } from "./confirmation";

afterEach(cleanup);

function Opener({ onConfirm }: { onConfirm: () => Promise<void> }) {
  const { confirm } = useConfirm();
  return (
    <button type="button" onClick={() => confirm({ title: "Delete zone?", description: "It goes for good.", onConfirm })}>
      open
    </button>
  );
}

describe("confirmation dialog", () => {
  it("stays open when the confirmed action fails, retries on the next press and closes once it succeeds", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const onConfirm = vi.fn().mockRejectedValueOnce(new Error("service down")).mockResolvedValueOnce(undefined);
    render(
      <ActionConfirmationProvider>
        <Opener onConfirm={onConfirm} />
      </ActionConfirmationProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "open" }));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Confirm" })));
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Confirm" })));
    expect(onConfirm).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    quiet.mockRestore();
  });

  it("fails outside its provider", () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Opener onConfirm={async () => undefined} />)).toThrow(
      "useConfirm must be used within a ActionConfirmationProvider",
    );
    quiet.mockRestore();
  });
});
