import { toast } from "../lib/toast-state";

/** One error toast (and a console error) for a user action that failed. */
export function reportFailure(title: string, error: unknown): void {
  console.error(title, error);
  toast({ title, description: error instanceof Error ? error.message : String(error), variant: "error" });
}
