// The modal registry: open flags (and what the opener passed) by id, in memory.
import { create } from "zustand";

export interface ModalEntry {
  id: string;
  isOpen: boolean;
  meta?: Record<string, unknown>;
}

interface ModalRegistry {
  modals: Record<string, ModalEntry>;
  open(id: string, meta?: Record<string, unknown>): void;
  close(id: string): void;
  remove(id: string): void;
  toggle(id: string): void;
  setModal(id: string, fields: Partial<Omit<ModalEntry, "id">>): void;
}

export const modalManagerStore = create<ModalRegistry>()((set, get) => ({
  modals: {},
  open: (id, meta) => set((s) => ({ modals: { ...s.modals, [id]: { ...s.modals[id], id, isOpen: true, meta } } })),
  close: (id) =>
    set((s) => ({ modals: { ...s.modals, [id]: { ...s.modals[id], id, isOpen: false } } })),
  remove: (id) =>
    set((s) => {
      const { [id]: _gone, ...rest } = s.modals;
      return { modals: rest };
    }),
  toggle: (id) => (get().modals[id]?.isOpen ? get().close(id) : get().open(id, get().modals[id]?.meta)),
  setModal: (id, fields) =>
    set((s) => ({ modals: { ...s.modals, [id]: { ...({ isOpen: false } as Partial<ModalEntry>), ...s.modals[id], ...fields, id } as ModalEntry } })),
}));

export const MODAL_IDS = { zoneSelector: "useZoneSelectorModal", deviceSelector: "useDeviceSelectorModal" } as const;

export function useModal(id: string) {
  const entry = modalManagerStore((s) => s.modals[id]);
  const registry = modalManagerStore.getState();
  return {
    isOpen: entry?.isOpen ?? false,
    meta: entry?.meta,
    open: (meta?: Record<string, unknown>) => registry.open(id, meta),
    close: () => registry.close(id),
    toggle: () => registry.toggle(id),
    setModal: (isOpen: boolean, meta?: Record<string, unknown>) => registry.setModal(id, { isOpen, meta }),
  };
}
