// The check the catalogue screens run on a failed fetch: a user whose account
// was deleted is answered 403 with the service's no-account message, and is
// signed out.
import { useEffect } from "react";
import { isHTTPFetchError } from "../../sdk";
import { logout } from "../providers/logout";

export const NO_ACCOUNT_MESSAGE = "This user does not have an account.";

/** The message of a service answer: a JSON body's `message` (a text or a list of texts), or a plain-text body. */
function answerMessages(data: unknown): string[] {
  if (typeof data === "string") return [data.trim()];
  if (data && typeof data === "object" && "message" in data) {
    const message = (data as { message: unknown }).message;
    if (typeof message === "string") return [message];
    if (Array.isArray(message)) return message.filter((m): m is string => typeof m === "string");
  }
  return [];
}

/** Whether a failed fetch says that the signed-in user no longer has an account. */
export function isDeletedUserError(error: unknown): boolean {
  if (!isHTTPFetchError(error) || error.status !== 403) return false;
  return answerMessages(error.response?.data).includes(NO_ACCOUNT_MESSAGE);
}

/** Signs the user out once for each failed fetch that says the user was deleted. */
export function useDeletedUserCheck(error: unknown): void {
  useEffect(() => {
    if (isDeletedUserError(error)) void logout();
  }, [error]);
}
