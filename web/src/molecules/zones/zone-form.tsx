import { zodResolver } from "@hookform/resolvers/zod";
import { Check } from "lucide-react";
import { useForm } from "react-hook-form";
import { CloseIcon } from "../../lib/icons";
import { BaseButton } from "../../lib/ui";
import { CreateZoneInputSchema, EditZoneInputSchema, type ZoneFormValues } from "./zone-schemas";

/** One name field between a cancel and a submit button; checked on submit, then on every change. */
export function ZoneForm({
  defaultValues,
  onCancel,
  onSubmit,
}: {
  defaultValues?: ZoneFormValues;
  onCancel(): void;
  onSubmit(values: ZoneFormValues): void;
}) {
  const editing = defaultValues?.zoneId !== undefined;
  const form = useForm<ZoneFormValues>({
    resolver: zodResolver(editing ? EditZoneInputSchema : CreateZoneInputSchema) as never,
    defaultValues: defaultValues ?? { name: "" },
    mode: "onSubmit",
    reValidateMode: "onChange",
  });
  const error = form.formState.errors.name?.message ?? form.formState.errors.zoneId?.message;
  return (
    <form
      data-testid="zone-form"
      onSubmit={form.handleSubmit(onSubmit)}
      className="flex flex-col gap-2 rounded-2xl bg-brand-background-quintenary p-8"
    >
      <div className="flex items-center gap-4">
        <BaseButton variant="icon" type="button" aria-label="Cancel" onClick={onCancel}>
          <CloseIcon variant="fill" schema="red" className="size-6" />
        </BaseButton>
        <input
          {...form.register("name")}
          placeholder="Type a name"
          aria-label="Zone name"
          aria-invalid={error ? true : undefined}
          aria-describedby={error ? "zone-name-error" : undefined}
          data-intercom-target="zone-name-input"
          className="w-full rounded-none border-0 border-b border-white bg-transparent p-0 text-2xl text-white outline-none placeholder:text-brand-text-secondary"
        />
        <BaseButton variant="icon" type="submit" aria-label="Save">
          <Check className="size-[18px] text-brand-success-primary" />
        </BaseButton>
      </div>
      {error && (
        <p id="zone-name-error" role="alert" className="pl-14 text-sm text-brand-danger-primary">
          {error}
        </p>
      )}
    </form>
  );
}
