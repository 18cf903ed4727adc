import { z } from "zod";

const name = z
  .string({ error: "Name is required" })
  .min(1, "Name is required")
  .min(4, "Name must be at least 4 characters long")
  .max(100, "Name must be at most 100 characters long");

export const CreateZoneInputSchema = z.object({ name });
export const EditZoneInputSchema = z.object({ name, zoneId: z.string({ error: "Zone ID is required" }) });

export type ZoneFormValues = { name: string; zoneId?: string };
