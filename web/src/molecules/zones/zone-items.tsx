import { Plus } from "lucide-react";
import { useState } from "react";
import type { Zone } from "../../../sdk";
import { EditIcon, SettingsIcon } from "../../lib/icons";
import { BaseButton, Dropdown } from "../../lib/ui";
import { useCreateZone, useDeleteZone, useEditZone } from "../../use-cases/zones";
import { reportFailure } from "../report-failure";
import { ZoneForm } from "./zone-form";

/** A zone item's view: its name, or the form that renames it. */
export function useItem() {
  return useState<"preview" | "form">("preview");
}

function Actions({ zone, canDelete, onEdit }: { zone: Zone; canDelete: boolean; onEdit(): void }) {
  const remove = useDeleteZone();
  return (
    <Dropdown.Root>
      <Dropdown.Trigger asChild>
        <BaseButton variant="icon" aria-label="Zone actions" className="hover:bg-brand-background-quaternary-hover data-[state=open]:bg-brand-background-quaternary-hover">
          <SettingsIcon variant="horizontal" className="size-6 text-white" />
        </BaseButton>
      </Dropdown.Trigger>
      <Dropdown.Content align="end">
        <Dropdown.Item onSelect={onEdit}>Edit Zone</Dropdown.Item>
        {canDelete && (
          <Dropdown.Item
            onSelect={() => {
              remove.execute({ id: zone.id, name: zone.name }).catch((error) => reportFailure("Failed to delete the zone", error));
            }}
          >
            Delete Zone
          </Dropdown.Item>
        )}
      </Dropdown.Content>
    </Dropdown.Root>
  );
}

function EditTrigger({ onEdit }: { onEdit(): void }) {
  return (
    <BaseButton variant="icon" aria-label="Rename zone" className="hover:bg-brand-background-quaternary-hover" onClick={onEdit}>
      <EditIcon className="size-[18px] text-white" />
    </BaseButton>
  );
}

function Preview({ zone, canDelete, onEdit }: { zone: Zone; canDelete: boolean; onEdit(): void }) {
  return (
    <div data-testid="zone-item" className="flex items-center justify-between gap-4 rounded-2xl bg-brand-background-quaternary p-8">
      <div className="flex min-w-0 items-center gap-4">
        <EditTrigger onEdit={onEdit} />
        <span className="break-all text-2xl text-white">{zone.name}</span>
      </div>
      <Actions zone={zone} canDelete={canDelete} onEdit={onEdit} />
    </div>
  );
}

function EditForm({ zone, onDone }: { zone: Zone; onDone(): void }) {
  const edit = useEditZone();
  return (
    <ZoneForm
      defaultValues={{ name: zone.name, zoneId: zone.id }}
      onCancel={onDone}
      onSubmit={({ name, zoneId }) => {
        onDone();
        edit.execute({ zoneId: zoneId ?? zone.id, name }).catch((error) => reportFailure("Failed to rename the zone", error));
      }}
    />
  );
}

export function Item({ zone, canDelete }: { zone: Zone; canDelete: boolean }) {
  const [view, setView] = useItem();
  return view === "form" ? (
    <EditForm zone={zone} onDone={() => setView("preview")} />
  ) : (
    <Preview zone={zone} canDelete={canDelete} onEdit={() => setView("form")} />
  );
}

export function CreateForm() {
  const [shown, setShown] = useState(false);
  const create = useCreateZone();
  return (
    <div className="flex flex-col gap-6">
      {shown && (
        <ZoneForm
          onCancel={() => setShown(false)}
          onSubmit={({ name }) => {
            setShown(false);
            create.execute({ name }).catch((error) => reportFailure("Failed to create the zone", error));
          }}
        />
      )}
      <BaseButton variant="primary" data-intercom-target="add-zone-button" className="w-full text-white" onClick={() => setShown(true)}>
        <span className="flex-1 text-center font-semibold">New Zone</span>
        <Plus className="size-[18px]" />
      </BaseButton>
    </div>
  );
}
