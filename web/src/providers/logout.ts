// Signing out: the in-page "logout" event (the frame's clean-up listener
// runs), the store file and the protected tokens emptied, then a fresh page
// on the sign-in screen.
import { eventEmitter, LOGOUT_EVENT } from "../lib/event-emitter";
import { AuthTokenStore } from "../services/auth-token-store";

export const pageLocation = {
  /** Loads the page anew at `path` (tests replace it). */
  reloadAt(path: string): void {
    window.location.assign(path);
  },
};

export async function logout(): Promise<void> {
  // Read first: the clean-up empties the store file that names the user.
  const userId = await AuthTokenStore.getUserId().catch(() => undefined);
  await eventEmitter.emit(LOGOUT_EVENT);
  try {
    await AuthTokenStore.removeUserData(userId);
  } catch (error) {
    console.error("Could not remove the signed-in user's data", error);
  }
  pageLocation.reloadAt("/sign-in");
}
