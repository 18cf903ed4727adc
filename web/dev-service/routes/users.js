// @ts-check
// The web API's users: their records, preferences, onboarding and favourites.
import { randomUUID } from "node:crypto";
import { HttpError, reply } from "../http-util.js";

const USER_FIELDS_A_USER_MAY_CHANGE = new Set(["firstName", "lastName", "companyName", "firstHear"]);

/** @param {import("../server.js").RouteTable} table @param {import("../server.js").Service} service */
export function userRoutes({ route, ANY_USER }, { UserType, accounts, catalogue, favoritesOf, hasAccount, optionalText, preferences, record, requireSelf, userRecord }) {
  route("GET", "/v1/user/:userId", ({ params, user }) => {
    requireSelf(user, params.userId);
    return userRecord(user);
  }, ANY_USER);
  route("PATCH", "/v1/user/:userId", ({ params, user, body }) => {
    requireSelf(user, params.userId);
    if (!body || typeof body !== "object" || Array.isArray(body)) throw new HttpError(400, "A JSON object is required");
    for (const field of Object.keys(body)) {
      if (!USER_FIELDS_A_USER_MAY_CHANGE.has(field)) throw new HttpError(400, `${field} cannot be changed here`);
    }
    const changed = { ...body };
    for (const field of ["firstName", "lastName", "companyName"]) {
      if (field in changed) changed[field] = optionalText(changed[field], field);
    }
    if ("firstHear" in changed && !(Number.isInteger(changed.firstHear) && changed.firstHear >= 1 && changed.firstHear <= 13)) {
      throw new HttpError(400, "firstHear must be a whole number from 1 to 13");
    }
    Object.assign(user, changed);
    return userRecord(user);
  }, ANY_USER);
  route("GET", "/v1/user/:userId/preferences", ({ params, user }) => {
    requireSelf(user, params.userId);
    return preferences.get(user.id) ?? {};
  }, ANY_USER);
  route("POST", "/v1/user/:userId/preferences", ({ params, user, body }) => {
    requireSelf(user, params.userId);
    if (!body || typeof body !== "object" || Array.isArray(body)) throw new HttpError(400, "A JSON object is required");
    const merged = { ...(preferences.get(user.id) ?? {}), ...body };
    preferences.set(user.id, merged);
    return merged;
  }, ANY_USER);
  route("POST", "/v1/user/:userId/onboarding/events", ({ params, user, body }) => {
    requireSelf(user, params.userId);
    record({ type: "onboarding:event", userId: user.id, body });
    return reply(201, { ok: true });
  }, ANY_USER);
  route("POST", "/v1/user/assign-new-account", ({ user, body }) => {
    requireSelf(user, body.userId);
    if (hasAccount(user)) throw new HttpError(400, "The user already has an account");
    const account = { id: `account-${randomUUID()}`, name: user.companyName || `${user.firstName || user.email}'s account`, ownerId: user.id };
    accounts.set(account.id, account);
    Object.assign(user, { accountId: account.id, userType: UserType.ACCOUNT_OWNER });
    return reply(201, userRecord(user));
  }, ANY_USER);
  route("GET", "/v1/user/:userId/favorites/songs", ({ params, user }) => {
    requireSelf(user, params.userId);
    return favoritesOf(user).songIds.map((/** @type {string} */ id) => ({
      id: `favorite-${id}`,
      song: catalogue.songs.has(id) ? catalogue.songRecord(catalogue.songs.get(id), false) : null,
    }));
  });
  route("POST", "/v1/user/:userId/favorites/songs", ({ params, user, body }) => {
    requireSelf(user, params.userId);
    if (!catalogue.songs.has(body.songId)) throw new HttpError(404, "Song not found");
    const list = favoritesOf(user).songIds;
    if (!list.includes(body.songId)) list.push(body.songId);
    return reply(201, { songId: body.songId });
  });
  route("DELETE", "/v1/user/:userId/favorites/songs/:songId", ({ params, user }) => {
    requireSelf(user, params.userId);
    const entry = favoritesOf(user);
    entry.songIds = entry.songIds.filter((/** @type {string} */ id) => id !== params.songId);
    return reply(204);
  });
  route("GET", "/v1/user/:userId/favorites/playlists", ({ params, user }) => {
    requireSelf(user, params.userId);
    return favoritesOf(user).playlistIds.map((/** @type {string} */ id) => ({
      id: `favorite-${id}`,
      playlist: catalogue.playlists.has(id) ? catalogue.playlistRecord(catalogue.playlists.get(id), false) : null,
    }));
  });
  route("POST", "/v1/user/:userId/favorites/playlists", ({ params, user, body }) => {
    requireSelf(user, params.userId);
    if (!catalogue.playlists.has(body.playlistId)) throw new HttpError(404, "Playlist not found");
    const list = favoritesOf(user).playlistIds;
    if (!list.includes(body.playlistId)) list.push(body.playlistId);
    return reply(201, { playlistId: body.playlistId });
  });
  route("DELETE", "/v1/user/:userId/favorites/playlists/:playlistId", ({ params, user }) => {
    requireSelf(user, params.userId);
    const entry = favoritesOf(user);
    entry.playlistIds = entry.playlistIds.filter((/** @type {string} */ id) => id !== params.playlistId);
    return reply(204);
  });
}
