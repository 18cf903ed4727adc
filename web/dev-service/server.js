// @ts-check
// The local music service: a stand-in for the music service's web API, its
// media host and its zone-synchronisation endpoint, seeded from a JSON file.
// It is a test and demo service. What it checks: passwords, bearer tokens and
// their expiry, single-use rotating refresh tokens, that a user only reads and
// changes their own user and account records, and the signature and expiry of
// media URLs. What it does not: rate limits, TLS, or any authentication of the
// control API under /__control/, which is meant for tests on loopback only.
import { createHash, createHmac, randomBytes, randomUUID, timingSafeEqual } from "node:crypto";
import { readFileSync } from "node:fs";
import { open } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Server as SocketServer } from "socket.io";
import { imagePath, makeCatalogue, pictureSvg } from "./catalogue.js";
import { HttpError, compilePath, matchRoute, parseRange, readJsonBody, sendJson } from "./http-util.js";
import { ensureMedia } from "./media.js";
import { SEARCH_COLLECTION, playlistDocuments, searchDocuments } from "./search.js";
import { ZONE_NAMESPACE, attachZoneSync } from "./zone-sync.js";

const HERE = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_SEED_PATH = join(HERE, "seed.json");
export const DEFAULT_MEDIA_DIR = join(HERE, ".media");

const LOOPBACK_ORIGIN = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;

/** The providers of the sign-in screen. */
const OAUTH_PROVIDERS = new Set(["google", "apple", "microsoft"]);
/** What a route answers to a user whose account is gone. */
export const NO_ACCOUNT_MESSAGE = "This user does not have an account.";
const UserType = { SUBACCOUNT: 1, ACCOUNT_MANAGER: 2, ADMIN: 3, ACCOUNT_OWNER: 4 };
const MIN_PASSWORD_LENGTH = 8;
const PASSWORD_RESET_TTL_MS = 60 * 60 * 1000;
const USER_FIELDS_A_USER_MAY_CHANGE = new Set(["firstName", "lastName", "companyName", "firstHear"]);

/**
 * @typedef {{
 *   host?: string,
 *   port?: number,
 *   seed?: any,
 *   mediaDir?: string,
 *   now?: () => number,
 *   accessTokenTtlMs?: number,
 *   refreshTokenTtlMs?: number,
 *   mediaUrlTtlSeconds?: number,
 *   allowedOrigins?: string[],
 *   log?: (line: string) => void,
 * }} DevServiceOptions
 */

/** @param {string} text */
const digest = (text) => createHash("sha256").update(text).digest();

/** @param {string} a @param {string} b */
function sameSecret(a, b) {
  return timingSafeEqual(digest(a), digest(b));
}

const REPLY = Symbol("reply");
/** An answer with its own status. @param {number} status @param {unknown} [body] */
const reply = (status, body) => ({ [REPLY]: true, status, body });
/** An HTML answer. @param {string} html */
const htmlReply = (html) => ({ [REPLY]: true, status: 200, html });

/** @param {string} text */
function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/** @param {string} url */
function withoutQuery(url) {
  const i = url.indexOf("?");
  return i < 0 ? url : url.slice(0, i);
}

/**
 * Generates (or finds) the audio of every song of a seed.
 * @param {any} seed @param {string} [mediaDir] @param {{ log?: (line: string) => void }} [options]
 */
export function ensureSeedMedia(seed, mediaDir = DEFAULT_MEDIA_DIR, options = {}) {
  const artistNames = new Map(seed.artists.map((/** @type {any} */ a) => [a.id, a.name]));
  const songs = seed.songs.map((/** @type {any} */ s) => ({
    ...s,
    artistNames: s.artistIds.map((/** @type {string} */ id) => artistNames.get(id)),
  }));
  return ensureMedia(songs, mediaDir, options);
}

/**
 * Starts the service on a free port (or the given one) and answers its
 * addresses, its state for tests and `close()`.
 * @param {DevServiceOptions} [options]
 */
export async function createDevService(options = {}) {
  const {
    host = "127.0.0.1",
    port = 0,
    mediaDir = DEFAULT_MEDIA_DIR,
    now = Date.now,
    accessTokenTtlMs = 15 * 60 * 1000,
    refreshTokenTtlMs = 30 * 24 * 3600 * 1000,
    mediaUrlTtlSeconds = 4 * 3600,
    allowedOrigins = [],
    log = () => {},
  } = options;
  const seed = structuredClone(options.seed ?? JSON.parse(readFileSync(DEFAULT_SEED_PATH, "utf8")));

  const media = await ensureSeedMedia(seed, mediaDir, { log });

  // Secrets are made per start; nothing is built in.
  const mediaSecret = randomBytes(32);
  const searchKeySecret = randomBytes(32);
  let origin = "";

  /** @param {string} songId @param {number} [expiresAt] Unix seconds */
  function signMediaUrl(songId, expiresAt = Math.floor(now() / 1000) + mediaUrlTtlSeconds) {
    const file = media.get(songId);
    if (!file) throw new HttpError(404, "Song not found");
    const path = `/media/${encodeURIComponent(songId)}.${file.format}`;
    const signature = createHmac("sha256", mediaSecret).update(`${path}?Expires=${expiresAt}`).digest("base64url");
    return `${origin}${path}?Expires=${expiresAt}&Signature=${signature}`;
  }

  const catalogue = makeCatalogue(seed, { signMediaUrl, media });
  /** @type {Map<string, any>} */
  const users = new Map(seed.users.map((/** @type {any} */ u) => [u.id, u]));
  /** @type {Map<string, any>} */
  const accounts = new Map(seed.accounts.map((/** @type {any} */ a) => [a.id, { ...a }]));
  /** @type {Map<string, Record<string, unknown>>} */
  const preferences = new Map();
  /** @type {Map<string, { userId: string, expiresAt: number }>} */
  const passwordResets = new Map();
  const zones = new Map(seed.zones.map((/** @type {any} */ z) => [z.id, { ...z }]));
  const invites = new Map((seed.invites ?? []).map((/** @type {any} */ i) => [i.id, i]));
  /** @type {Map<string, { songIds: string[], playlistIds: string[] }>} */
  const favorites = new Map(
    Object.entries(seed.favorites ?? {}).map(([userId, f]) => [userId, { songIds: [...f.songIds], playlistIds: [...f.playlistIds] }]),
  );
  const deletedAccounts = new Set();

  /** @type {Map<string, { userId: string, expiresAt: number }>} */
  const accessTokens = new Map();
  /** @type {Map<string, { userId: string, expiresAt: number }>} */
  const refreshTokens = new Map();
  /** @type {Map<string, { userId: string, expiresAt: number }>} */
  const appCodes = new Map();
  /** @type {Map<string, true>} */
  const seenIdempotencyKeys = new Map();

  /** Everything clients reported: listening reports and actions. */
  /** @type {{ type: string, at: number, zoneId?: string, deviceId?: string, userId?: string, message?: unknown, [k: string]: unknown }[]} */
  const reports = [];
  /** @param {{ type: string, [k: string]: unknown }} report */
  const record = (report) => reports.push({ ...report, at: now() });

  const control = {
    healthy: true,
    /** When false, every search answers 503. */
    searchWorks: true,
    /** Web-API requests to refuse: "METHOD /path" (without "/api") -> status. */
    /** @type {Map<string, number>} */
    refusals: new Map(),
    /** When set, provider sign-ins fail and link back with this message. */
    /** @type {string | undefined} */
    oauthError: undefined,
    /** @type {Map<string, { mode: string, afterBytes?: number, bytesPerSecond?: number, status?: number }>} */
    media: new Map(),
    /** Picture requests held unanswered while pictures stall; answered when they stop stalling. */
    /** @type {Array<() => void> | undefined} */
    stalledImages: undefined,
  };

  /** @param {any} user */
  function issueTokens(user) {
    const accessToken = `at_${randomBytes(24).toString("base64url")}`;
    const refreshToken = `rt_${randomBytes(24).toString("base64url")}`;
    accessTokens.set(accessToken, { userId: user.id, expiresAt: now() + accessTokenTtlMs });
    refreshTokens.set(refreshToken, { userId: user.id, expiresAt: now() + refreshTokenTtlMs });
    return { accessToken, refreshToken, id: user.id, accountId: user.accountId ?? null, userType: user.userType ?? null };
  }

  /** The user of a live access token. @param {unknown} token */
  function userForAccessToken(token) {
    if (typeof token !== "string") return undefined;
    const entry = accessTokens.get(token);
    if (!entry || entry.expiresAt <= now()) return undefined;
    return users.get(entry.userId);
  }

  /** @param {unknown} accountId */
  function accountExists(accountId) {
    return typeof accountId === "string" && accounts.has(accountId) && !deletedAccounts.has(accountId);
  }

  /** Whether the user belongs to an account that still exists. @param {any} user */
  function hasAccount(user) {
    return accountExists(user.accountId);
  }

  /** @param {import("node:http").IncomingMessage} req */
  function requireUser(req) {
    const header = req.headers.authorization ?? "";
    const match = /^Bearer (.+)$/.exec(header);
    if (!match) throw new HttpError(401, "Missing bearer token");
    const entry = accessTokens.get(match[1]);
    if (entry && entry.expiresAt <= now()) throw new HttpError(401, "Access token expired");
    const user = userForAccessToken(match[1]);
    if (!user) throw new HttpError(401, "Invalid access token");
    return user;
  }

  /** A user record as the web API answers it. @param {any} user */
  function userRecord(user) {
    const { password: _password, username: _username, ...record } = user;
    return record;
  }

  /** @param {string} email */
  function userByEmail(email) {
    const wanted = email.toLowerCase();
    return [...users.values()].find((u) => u.email.toLowerCase() === wanted);
  }

  /** @param {unknown} email @returns {string} */
  function validEmail(email) {
    if (typeof email !== "string" || !/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) throw new HttpError(400, "A valid email is required");
    return email;
  }

  /** @param {unknown} password @returns {string} */
  function validPassword(password) {
    if (typeof password !== "string" || password.length < MIN_PASSWORD_LENGTH) {
      throw new HttpError(400, `Passwords have at least ${MIN_PASSWORD_LENGTH} characters`);
    }
    return password;
  }

  /** @param {unknown} value @param {string} field @returns {string} */
  function optionalText(value, field) {
    if (value === undefined) return "";
    if (typeof value !== "string" || value.length > 200) throw new HttpError(400, `${field} must be a text of at most 200 characters`);
    return value;
  }

  /** Makes a user; refuses an email that is taken. @param {Record<string, any>} fields */
  function createUser(fields) {
    const email = validEmail(fields.email);
    if (userByEmail(email)) throw new HttpError(409, "Email is already in use");
    const user = {
      id: `user-${randomUUID()}`,
      email,
      password: validPassword(fields.password),
      firstName: optionalText(fields.firstName, "firstName"),
      lastName: optionalText(fields.lastName, "lastName"),
      companyName: optionalText(fields.companyName, "companyName"),
      userType: fields.userType ?? null,
      accountId: fields.accountId ?? null,
      ...(Number.isInteger(fields.firstHear) ? { firstHear: fields.firstHear } : {}),
      createdAt: new Date(now()).toISOString(),
    };
    users.set(user.id, user);
    return user;
  }

  /** Account managers, admins and owners manage the account's users and invites. @param {any} user */
  function requireManager(user) {
    if (!(user.userType >= UserType.ACCOUNT_MANAGER)) throw new HttpError(403, "Only account managers may do this");
  }

  /** @param {any} manager @param {unknown} userType */
  function grantableUserType(manager, userType) {
    if (!Number.isInteger(userType) || /** @type {number} */ (userType) < UserType.SUBACCOUNT || /** @type {number} */ (userType) >= UserType.ACCOUNT_OWNER) {
      throw new HttpError(400, "userType must be 1, 2 or 3");
    }
    if (/** @type {number} */ (userType) > manager.userType) throw new HttpError(403, "Cannot grant a higher user type than one's own");
    return /** @type {number} */ (userType);
  }

  /** @param {string} accountId @param {string} userId */
  function memberOf(accountId, userId) {
    const member = users.get(userId);
    if (!member || member.accountId !== accountId) throw new HttpError(404, "User not found");
    return member;
  }

  /** @param {any} user @param {string} userId */
  function requireSelf(user, userId) {
    if (user.id !== userId) throw new HttpError(403, "Not allowed for another user");
  }

  /** @param {any} user @param {string} accountId */
  function requireAccount(user, accountId) {
    if (user.accountId !== accountId) throw new HttpError(403, "Not allowed for another account");
  }

  /** An absent or empty `page` is 1; an absent or empty `pageSize` means all. @param {URLSearchParams} query @param {any[]} list */
  function paginate(query, list) {
    const page = Number(query.get("page") || 1);
    const pageSize = Number(query.get("pageSize") || 0);
    if (!Number.isInteger(page) || page < 1 || !Number.isInteger(pageSize) || pageSize < 0) {
      throw new HttpError(400, "page and pageSize must be positive whole numbers");
    }
    return pageSize === 0 ? list : list.slice((page - 1) * pageSize, page * pageSize);
  }

  /** @param {any} user */
  const favoritesOf = (user) => {
    let entry = favorites.get(user.id);
    if (!entry) favorites.set(user.id, (entry = { songIds: [], playlistIds: [] }));
    return entry;
  };

  /** @param {string} name @returns {string} */
  function validZoneName(name) {
    if (typeof name !== "string" || name.trim() === "") throw new HttpError(400, "name is required");
    if (name.length > 100) throw new HttpError(400, "name is too long");
    return name.trim();
  }

  /**
   * An action report (song, playlist, category). A repeated Idempotency-Key
   * is answered without a second record.
   * @param {string} kind @param {any} user @param {string} targetId @param {any} body @param {import("node:http").IncomingMessage} req
   */
  function recordAction(kind, user, targetId, body, req) {
    const key = req.headers["idempotency-key"];
    if (typeof key !== "string" || key === "") throw new HttpError(400, "Idempotency-Key header is required");
    if (body.userId !== user.id) throw new HttpError(403, "userId does not match the signed-in user");
    if (!Number.isInteger(body.action)) throw new HttpError(400, "action must be a whole number");
    const dedupeKey = `${kind}:${key}`;
    if (seenIdempotencyKeys.has(dedupeKey)) return reply(200, { duplicate: true });
    seenIdempotencyKeys.set(dedupeKey, true);
    record({ type: `${kind}:action`, userId: user.id, targetId, idempotencyKey: key, body });
    return reply(201, { ok: true });
  }

  /** @typedef {{ req: import("node:http").IncomingMessage, params: Record<string, string>, query: URLSearchParams, body: any, user: any }} Ctx */
  /** @typedef {(ctx: Ctx) => any} Handler */
  /** @type {import("./http-util.js").Route[]} */
  const apiRoutes = [];
  /**
   * Routes need a signed-in user, and most of them a user of a live
   * account (else 403 with the no-account message).
   * @param {string} method @param {string} path @param {Handler} handler
   * @param {{ auth?: boolean, account?: boolean }} [opts]
   */
  const route = (method, path, handler, opts = {}) => {
    const auth = opts.auth !== false;
    const account = auth && opts.account !== false;
    apiRoutes.push({ method, pattern: compilePath(path), handler: Object.assign(handler, { auth, account }) });
  };
  const PUBLIC = { auth: false };
  /** Signed in, with or without an account. */
  const ANY_USER = { account: false };

  // Health check and authentication.
  route("GET", "/v1/health-check", () => {
    if (!control.healthy) throw new HttpError(503, "Service unavailable (health check failure requested)");
    return { status: "ok" };
  }, PUBLIC);
  route("POST", "/v1/auth/sign-in", ({ body }) => {
    const login = String(body.usernameOrEmail ?? "").toLowerCase();
    const user = [...users.values()].find((u) => u.email.toLowerCase() === login || u.username === login);
    if (!user || !sameSecret(String(body.password ?? ""), user.password) || deletedAccounts.has(user.accountId)) {
      throw new HttpError(401, "Invalid credentials");
    }
    return issueTokens(user);
  }, PUBLIC);
  route("POST", "/v1/auth/refresh", ({ body }) => {
    const entry = refreshTokens.get(body.refreshToken);
    // Refresh tokens rotate: each one is good for one refresh.
    refreshTokens.delete(body.refreshToken);
    const user = entry && users.get(entry.userId);
    if (!entry || entry.expiresAt <= now() || !user || deletedAccounts.has(user.accountId)) {
      throw new HttpError(401, "Invalid refresh token");
    }
    return issueTokens(user);
  }, PUBLIC);
  route("GET", "/v1/auth/oauth2/finalise", ({ query }) => {
    const code = query.get("app_code") ?? "";
    const entry = appCodes.get(code);
    appCodes.delete(code);
    const user = entry && users.get(entry.userId);
    if (!entry || entry.expiresAt <= now() || !user) throw new HttpError(400, "Invalid app code");
    return { auth: issueTokens(user) };
  }, PUBLIC);
  route("GET", "/v1/auth/oauth2/:provider", ({ params }) => {
    // Stands in for a provider's sign-in: signs in the first seeded user, or
    // fails when a test asked for it; either way it links back to the program.
    const provider = params.provider;
    if (!OAUTH_PROVIDERS.has(provider)) throw new HttpError(404, "Unknown sign-in provider");
    let link;
    let text;
    if (control.oauthError !== undefined) {
      link = `quorvalune://oauth?${new URLSearchParams({ errorMessage: control.oauthError })}`;
      text = `Sign-in with ${provider} failed.`;
    } else {
      const code = randomBytes(16).toString("base64url");
      appCodes.set(code, { userId: seed.users[0].id, expiresAt: now() + 5 * 60 * 1000 });
      link = `quorvalune://oauth?app_code=${code}`;
      text = `Local music service: sign in with ${provider} as ${escapeHtml(seed.users[0].email)}.`;
    }
    return htmlReply(
      `<!doctype html><meta charset="utf-8"><title>Local sign-in</title>
<p>${text}</p>
<p><a id="open-app" href="${escapeHtml(link)}">Open Quorvalune</a></p>`,
    );
  }, PUBLIC);
  route("POST", "/v1/auth/sign-up", ({ body }) => reply(201, issueTokens(createUser({ ...body, userType: null, accountId: null }))), PUBLIC);
  route("POST", "/v1/auth/:userId/change-password", ({ params, user, body }) => {
    requireSelf(user, params.userId);
    if (!sameSecret(String(body.currentPassword ?? ""), user.password)) throw new HttpError(400, "Current password is incorrect");
    user.password = validPassword(body.newPassword);
    return { ok: true };
  }, ANY_USER);
  route("POST", "/v1/auth/forgot-password", ({ body }) => {
    // The same answer whether or not the address is known. The "email" with
    // the reset token is a report that tests read through the control API.
    const user = userByEmail(validEmail(body.email));
    if (user) {
      const token = randomBytes(24).toString("base64url");
      passwordResets.set(token, { userId: user.id, expiresAt: now() + PASSWORD_RESET_TTL_MS });
      record({ type: "email:password-reset", userId: user.id, token });
    }
    return { ok: true };
  }, PUBLIC);
  /** @param {Record<string, string>} params */
  const passwordReset = (params) => {
    const entry = passwordResets.get(params.token);
    if (!entry || entry.userId !== params.userId || entry.expiresAt <= now()) {
      throw new HttpError(400, "Invalid or expired password reset token");
    }
    return entry;
  };
  route("GET", "/v1/auth/:userId/forgot-password/:token", ({ params }) => {
    passwordReset(params);
    return { valid: true };
  }, PUBLIC);
  route("POST", "/v1/auth/:userId/forgot-password/:token", ({ params, body }) => {
    const entry = passwordReset(params);
    const password = validPassword(body.password);
    passwordResets.delete(params.token);
    users.get(entry.userId).password = password;
    return { ok: true };
  }, PUBLIC);
  route("POST", "/v1/auth/invites/:accountId/:inviteId/complete", ({ params, body }) => {
    const invite = invites.get(params.inviteId);
    if (!invite || invite.accountId !== params.accountId || !accountExists(invite.accountId)) throw new HttpError(404, "Invite not found");
    if (invite.status !== "PENDING") throw new HttpError(400, "Invite is no longer valid");
    const user = createUser({ ...body, email: invite.email, userType: invite.userType, accountId: invite.accountId });
    invite.status = "ACCEPTED";
    return reply(201, issueTokens(user));
  }, PUBLIC);

  // Catalogue.
  route("GET", "/v1/song", ({ query }) => {
    const categoryId = query.get("categoryId");
    const category = categoryId ? catalogue.categories.get(categoryId) : undefined;
    if (categoryId && !category) throw new HttpError(404, "Category not found");
    const ids = category ? category.songIds : [...catalogue.songs.keys()];
    return paginate(query, ids.map((/** @type {string} */ id) => catalogue.songRecord(catalogue.songs.get(id), false)));
  });
  route("GET", "/v1/song/:id", ({ params }) => {
    const song = catalogue.songs.get(params.id);
    if (!song) throw new HttpError(404, "Song not found");
    return catalogue.songRecord(song, true);
  });
  route("POST", "/v1/song/:id/action", ({ params, user, body, req }) => {
    if (!catalogue.songs.has(params.id)) throw new HttpError(404, "Song not found");
    return recordAction("song", user, params.id, body, req);
  });
  route("GET", "/v1/playlist", ({ query }) => {
    let list = [...catalogue.playlists.values()];
    const categoryId = query.get("categoryId");
    if (categoryId) {
      const category = catalogue.categories.get(categoryId);
      if (!category) throw new HttpError(404, "Category not found");
      list = list.filter((p) => category.playlistIds.includes(p.id));
    }
    const userId = query.get("userId");
    if (userId) list = list.filter((p) => p.userId === userId);
    if (query.get("orderBy") === "createdAt") list.sort((a, b) => b.createdAt.localeCompare(a.createdAt));
    else list.sort((a, b) => a.position - b.position);
    return paginate(query, list.map((p) => catalogue.playlistRecord(p, false)));
  });
  route("GET", "/v1/playlist/popular-playlists", ({ query }) => {
    const list = [...catalogue.playlists.values()].sort((a, b) => b.popularity - a.popularity);
    return paginate(query, list.map((p) => catalogue.playlistRecord(p, false)));
  });
  route("GET", "/v1/playlist/search", ({ query }) => {
    const name = (query.get("name") ?? "").trim().toLowerCase();
    if (!name) throw new HttpError(400, "name is required");
    return [...catalogue.playlists.values()]
      .filter((p) => p.name.toLowerCase().includes(name))
      .map((p) => catalogue.playlistRecord(p, false));
  });
  route("GET", "/v1/playlist/:id", ({ params, query }) => {
    const playlist = catalogue.playlists.get(params.id);
    if (!playlist) throw new HttpError(404, "Playlist not found");
    return catalogue.playlistRecord(playlist, query.get("withAudio") === "true");
  });
  route("POST", "/v1/playlist/:id/action", ({ params, user, body, req }) => {
    if (!catalogue.playlists.has(params.id)) throw new HttpError(404, "Playlist not found");
    return recordAction("playlist", user, params.id, body, req);
  });
  route("GET", "/v1/category", () => [...catalogue.categories.values()].map(catalogue.categoryRecord));
  route("GET", "/v1/category/:id", ({ params }) => {
    const category = catalogue.categories.get(params.id);
    if (!category) throw new HttpError(404, "Category not found");
    return catalogue.categoryRecord(category);
  });
  route("POST", "/v1/category/:id/action", ({ params, user, body, req }) => {
    if (!catalogue.categories.has(params.id)) throw new HttpError(404, "Category not found");
    return recordAction("category", user, params.id, body, req);
  });
  route("GET", "/v1/typesense/api-key/user/:userId", ({ params, user }) => {
    requireSelf(user, params.userId);
    // A per-user key for the search endpoints below.
    return { apiKey: searchKeyOf(user.id) };
  });

  route("GET", "/v1/banner/:page", ({ params, query }) => {
    const type = query.get("type");
    return (seed.banners ?? [])
      .filter((/** @type {any} */ b) => b.page === params.page && (!type || b.type === type))
      .map((/** @type {any} */ banner) => {
        const { imageId, ...fields } = banner;
        return { ...fields, image: { filePath: imagePath(imageId) } };
      });
  });

  // Users and favourites.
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
    return favoritesOf(user).songIds.map((id) => ({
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
    entry.songIds = entry.songIds.filter((id) => id !== params.songId);
    return reply(204);
  });
  route("GET", "/v1/user/:userId/favorites/playlists", ({ params, user }) => {
    requireSelf(user, params.userId);
    return favoritesOf(user).playlistIds.map((id) => ({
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
    entry.playlistIds = entry.playlistIds.filter((id) => id !== params.playlistId);
    return reply(204);
  });

  // Accounts and zones.
  route("POST", "/v1/account/delete", ({ user }) => {
    deletedAccounts.add(user.accountId);
    record({ type: "account:deleted", userId: user.id, accountId: user.accountId });
    return { ok: true };
  });
  route("GET", "/v1/account/:accountId", ({ params, user }) => {
    requireAccount(user, params.accountId);
    return accounts.get(params.accountId);
  });
  route("GET", "/v1/account/:accountId/users", ({ params, user, query }) => {
    requireAccount(user, params.accountId);
    const list = [...users.values()].filter((u) => u.accountId === params.accountId).map(userRecord);
    return { users: paginate(query, list), total: list.length };
  });
  route("PATCH", "/v1/account/:accountId/users/:userId", ({ params, user, body }) => {
    requireAccount(user, params.accountId);
    requireManager(user);
    const member = memberOf(params.accountId, params.userId);
    if (member.userType === UserType.ACCOUNT_OWNER) throw new HttpError(403, "The account owner's type cannot be changed");
    member.userType = grantableUserType(user, body.userType);
    return userRecord(member);
  });
  route("DELETE", "/v1/account/:accountId/users/:userId", ({ params, user }) => {
    requireAccount(user, params.accountId);
    requireManager(user);
    const member = memberOf(params.accountId, params.userId);
    if (member.userType === UserType.ACCOUNT_OWNER) throw new HttpError(403, "The account owner cannot be removed");
    if (member.id === user.id) throw new HttpError(400, "Users cannot remove themselves");
    Object.assign(member, { accountId: null, userType: null });
    return reply(204);
  });
  route("GET", "/v1/account/:accountId/invites", ({ params, user, query }) => {
    requireAccount(user, params.accountId);
    const status = query.get("status");
    const list = [...invites.values()].filter((i) => i.accountId === params.accountId && (!status || i.status === status));
    return { invites: paginate(query, list), total: list.length };
  });
  route("POST", "/v1/account/:accountId/invites", ({ params, user, body }) => {
    requireAccount(user, params.accountId);
    requireManager(user);
    const email = validEmail(body.email);
    if (userByEmail(email)) throw new HttpError(409, "Email is already in use");
    const invite = {
      id: `invite-${randomUUID()}`,
      accountId: params.accountId,
      email,
      userType: grantableUserType(user, body.userType ?? UserType.SUBACCOUNT),
      status: "PENDING",
      createdAt: new Date(now()).toISOString(),
    };
    invites.set(invite.id, invite);
    return reply(201, invite);
  });
  route("DELETE", "/v1/account/:accountId/invites/:inviteId", ({ params, user }) => {
    requireAccount(user, params.accountId);
    requireManager(user);
    const invite = invites.get(params.inviteId);
    if (!invite || invite.accountId !== params.accountId) throw new HttpError(404, "Invite not found");
    invites.delete(params.inviteId);
    return reply(204);
  });
  route("GET", "/v1/account/:accountId/invites/:inviteId/validate", ({ params }) => {
    const invite = invites.get(params.inviteId);
    if (!invite || invite.accountId !== params.accountId || !accountExists(invite.accountId)) throw new HttpError(404, "Invite not found");
    if (invite.status !== "PENDING") throw new HttpError(400, "Invite is no longer valid");
    return invite;
  }, PUBLIC);
  route("GET", "/v1/account/:accountId/zones", ({ params, user, query }) => {
    requireAccount(user, params.accountId);
    const list = [...zones.values()].filter((z) => z.accountId === params.accountId);
    return { zones: paginate(query, list), total: list.length };
  });
  route("POST", "/v1/account/:accountId/zones", ({ params, user, body }) => {
    requireAccount(user, params.accountId);
    const zone = { id: `zone-${randomUUID()}`, accountId: params.accountId, name: validZoneName(body.name) };
    zones.set(zone.id, zone);
    return reply(201, zone);
  });
  route("GET", "/v1/account/:accountId/zones/:zoneId", ({ params, user }) => {
    requireAccount(user, params.accountId);
    const zone = zones.get(params.zoneId);
    if (!zone || zone.accountId !== params.accountId) throw new HttpError(404, "Zone not found");
    return zone;
  });
  route("PATCH", "/v1/account/:accountId/zones/:zoneId", ({ params, user, body }) => {
    requireAccount(user, params.accountId);
    const zone = zones.get(params.zoneId);
    if (!zone || zone.accountId !== params.accountId) throw new HttpError(404, "Zone not found");
    zone.name = validZoneName(body.name);
    return zone;
  });
  route("DELETE", "/v1/account/:accountId/zones/:zoneId", ({ params, user }) => {
    requireAccount(user, params.accountId);
    const zone = zones.get(params.zoneId);
    if (!zone || zone.accountId !== params.accountId) throw new HttpError(404, "Zone not found");
    zones.delete(params.zoneId);
    zoneSync.closeZone(params.zoneId);
    return reply(204);
  });

  // Control API for tests.
  /** @type {import("./http-util.js").Route[]} */
  const controlRoutes = [];
  /** @param {string} method @param {string} path @param {Handler} handler */
  const controlRoute = (method, path, handler) => controlRoutes.push({ method, pattern: compilePath(path), handler });
  controlRoute("POST", "/__control/expire-access-tokens", ({ body }) => {
    let expired = 0;
    for (const entry of accessTokens.values()) {
      if (body.userId && entry.userId !== body.userId) continue;
      entry.expiresAt = Math.min(entry.expiresAt, now());
      expired += 1;
    }
    return { expired };
  });
  controlRoute("POST", "/__control/refuse", ({ body }) => {
    const key = `${String(body.method ?? "GET").toUpperCase()} ${body.path}`;
    if (body.status) control.refusals.set(key, Number(body.status));
    else control.refusals.delete(key);
    return { refusals: Object.fromEntries(control.refusals) };
  });
  controlRoute("POST", "/__control/search", ({ body }) => {
    control.searchWorks = body.ok !== false;
    return { ok: control.searchWorks };
  });
  controlRoute("POST", "/__control/health", ({ body }) => {
    control.healthy = body.ok !== false;
    return { ok: control.healthy };
  });
  controlRoute("POST", "/__control/media/:songId", ({ params, body }) => {
    if (!media.has(params.songId)) throw new HttpError(404, "Song not found");
    const mode = body.mode ?? "normal";
    if (!["normal", "stall", "throttle", "fail"].includes(mode)) throw new HttpError(400, `Unknown mode: ${mode}`);
    if (mode === "normal") control.media.delete(params.songId);
    else control.media.set(params.songId, { mode, afterBytes: body.afterBytes, bytesPerSecond: body.bytesPerSecond, status: body.status });
    return { songId: params.songId, mode };
  });
  controlRoute("POST", "/__control/images", ({ body }) => {
    if (body.stall) {
      control.stalledImages ??= [];
    } else {
      const held = control.stalledImages ?? [];
      control.stalledImages = undefined;
      for (const answer of held) answer();
    }
    return { stall: control.stalledImages !== undefined };
  });
  controlRoute("POST", "/__control/sign-media", ({ body }) => {
    const expiresAt = Math.floor(now() / 1000) + Number(body.expiresInSeconds ?? mediaUrlTtlSeconds);
    return { url: signMediaUrl(String(body.songId), expiresAt) };
  });
  controlRoute("POST", "/__control/app-code", ({ body }) => {
    const user = users.get(body.userId ?? seed.users[0].id);
    if (!user) throw new HttpError(404, "User not found");
    const code = randomBytes(16).toString("base64url");
    appCodes.set(code, { userId: user.id, expiresAt: now() + 5 * 60 * 1000 });
    return { appCode: code };
  });
  controlRoute("POST", "/__control/oauth", ({ body }) => {
    const message = body.errorMessage;
    if (message !== undefined && message !== null && typeof message !== "string") throw new HttpError(400, "errorMessage must be a text or null");
    control.oauthError = message ?? undefined;
    return { errorMessage: message ?? null };
  });
  controlRoute("POST", "/__control/drop-sockets", ({ body }) => ({ dropped: zoneSync.dropSockets(body) }));
  controlRoute("POST", "/__control/disconnect-sockets", ({ body }) => ({ disconnected: zoneSync.disconnectSockets(body) }));
  controlRoute("POST", "/__control/hold-acks", ({ body }) => ({
    held: zoneSync.holdAcknowledgements(String(body.deviceId), body.hold !== false),
  }));
  controlRoute("POST", "/__control/restart", ({ body }) => {
    const downMs = Number(body.downMs ?? 500);
    // Answered first: the restart ends this very connection.
    setTimeout(() => void restart(downMs), 0);
    return { downMs };
  });
  controlRoute("GET", "/__control/reports", ({ query }) =>
    reports.filter((r) => (!query.get("type") || r.type === query.get("type")) && (!query.get("zoneId") || r.zoneId === query.get("zoneId"))),
  );
  controlRoute("DELETE", "/__control/reports", () => {
    reports.length = 0;
    return reply(204);
  });
  controlRoute("GET", "/__control/zones/:zoneId", ({ params }) => zoneSync.snapshot(params.zoneId));
  controlRoute("POST", "/__control/zones/:zoneId/send", ({ params, body }) => {
    if (typeof body.type !== "string") throw new HttpError(400, "type is required");
    const { type, recipient = [], ...payload } = body;
    return zoneSync.send(params.zoneId, type, recipient, payload);
  });

  /** @param {string | undefined} requestOrigin */
  function allowedOrigin(requestOrigin) {
    if (!requestOrigin) return undefined;
    if (LOOPBACK_ORIGIN.test(requestOrigin) || allowedOrigins.includes(requestOrigin)) return requestOrigin;
    // The embedded page is served from the program's own scheme.
    if (!/^https?:/.test(requestOrigin)) return requestOrigin;
    return undefined;
  }

  /** @param {import("node:http").IncomingMessage} req @param {import("node:http").ServerResponse} res */
  function applyCors(req, res) {
    const allowed = allowedOrigin(req.headers.origin);
    if (!allowed) return;
    res.setHeader("Access-Control-Allow-Origin", allowed);
    res.setHeader("Vary", "Origin");
    res.setHeader("Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
    if (req.method === "OPTIONS") {
      res.setHeader("Access-Control-Allow-Methods", "GET, HEAD, POST, PATCH, DELETE, OPTIONS");
      res.setHeader(
        "Access-Control-Allow-Headers",
        "Content-Type, Accept, Authorization, Cache-Control, Pragma, Expires, Idempotency-Key, Range, X-TYPESENSE-API-KEY",
      );
      res.setHeader("Access-Control-Max-Age", "600");
    }
  }

  /** @param {import("node:http").IncomingMessage} req @param {import("node:http").ServerResponse} res @param {string} path @param {URLSearchParams} query */
  async function serveMedia(req, res, path, query) {
    const match = /^\/media\/([^/]+)\.(mp3|flac|ogg|wav)$/.exec(path);
    const songId = match ? decodeURIComponent(match[1]) : "";
    const file = media.get(songId);
    if (!match || !file || file.format !== match[2]) throw new HttpError(404, "Not found");
    const expires = query.get("Expires") ?? "";
    const signature = query.get("Signature") ?? "";
    const expected = createHmac("sha256", mediaSecret).update(`${path}?Expires=${expires}`).digest("base64url");
    if (!/^\d+$/.test(expires) || !sameSecret(signature, expected)) throw new HttpError(403, "Invalid signature");
    if (Number(expires) * 1000 <= now()) throw new HttpError(403, "Request has expired");

    const behaviour = control.media.get(songId);
    if (behaviour?.mode === "fail") throw new HttpError(behaviour.status ?? 500, "Failure requested by the control API");

    const size = /** @type {number} */ (file.size);
    const range = parseRange(req.headers.range, size);
    if (range === "unsatisfiable") {
      res.writeHead(416, { "content-range": `bytes */${size}`, "accept-ranges": "bytes" }).end();
      return;
    }
    const start = range ? range.start : 0;
    const end = range ? range.end : size - 1;
    const length = end - start + 1;
    const headers = {
      "content-type": file.contentType,
      "content-length": String(length),
      "accept-ranges": "bytes",
      "cache-control": "private, max-age=3600",
      ...(range ? { "content-range": `bytes ${start}-${end}/${size}` } : {}),
    };
    res.writeHead(range ? 206 : 200, headers);
    if (req.method === "HEAD" || length === 0) {
      res.end();
      return;
    }
    const handle = await open(file.path, "r");
    try {
      const body = Buffer.alloc(length);
      await handle.read(body, 0, length, start);
      await sendBody(res, body, behaviour);
    } finally {
      await handle.close();
    }
  }

  /**
   * Writes a media body: at once, throttled, or stalled after some bytes.
   * @param {import("node:http").ServerResponse} res @param {Buffer} body
   * @param {{ mode: string, afterBytes?: number, bytesPerSecond?: number } | undefined} behaviour
   */
  async function sendBody(res, body, behaviour) {
    if (!behaviour) {
      res.end(body);
      return;
    }
    if (behaviour.mode === "stall") {
      // Sends the first bytes, then nothing until the client gives up.
      res.write(body.subarray(0, Math.min(body.length, behaviour.afterBytes ?? 0)));
      await new Promise((resolve) => res.once("close", resolve));
      return;
    }
    const perTick = Math.max(1, Math.floor((behaviour.bytesPerSecond ?? 64 * 1024) / 10));
    for (let offset = 0; offset < body.length && !res.destroyed; offset += perTick) {
      res.write(body.subarray(offset, offset + perTick));
      if (offset + perTick < body.length) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    res.end();
  }

  /** @param {string} userId */
  const searchKeyOf = (userId) => createHmac("sha256", searchKeySecret).update(userId).digest("hex").slice(0, 32);

  /**
   * The search endpoints: a key handed out to a user of a live account is
   * required; parameters come from the query (and, for a multi-search, from
   * each search of the body over the query's common ones).
   * @param {import("node:http").IncomingMessage} req @param {string} method @param {string} path @param {URLSearchParams} query
   */
  async function search(req, method, path, query) {
    const header = req.headers["x-typesense-api-key"];
    const key = typeof header === "string" ? header : (query.get("x-typesense-api-key") ?? "");
    const owner = [...users.values()].find((u) => key !== "" && sameSecret(searchKeyOf(u.id), key));
    if (!owner || !hasAccount(owner)) {
      throw new HttpError(401, "Forbidden - a valid `x-typesense-api-key` header must be sent.");
    }
    if (!control.searchWorks) throw new HttpError(503, "Not Ready or Lagging");
    const common = Object.fromEntries([...query].filter(([name]) => name !== "x-typesense-api-key"));
    const documentsOf = (/** @type {unknown} */ collection) => {
      if (collection !== SEARCH_COLLECTION) throw new HttpError(404, "Not found.");
      return playlistDocuments(catalogue);
    };
    const single = /^\/collections\/([^/]+)\/documents\/search$/.exec(path);
    if (single && method === "GET") return searchDocuments(documentsOf(decodeURIComponent(single[1])), common);
    if (path === "/multi_search" && method === "POST") {
      const body = await readJsonBody(req);
      if (!Array.isArray(body?.searches)) throw new HttpError(400, "Missing `searches` array.");
      return {
        results: body.searches.map((/** @type {any} */ s) => {
          try {
            const params = { ...common, ...s };
            return searchDocuments(documentsOf(params.collection), params);
          } catch (error) {
            if (!(error instanceof HttpError)) throw error;
            return { code: error.status, error: error.message };
          }
        }),
      };
    }
    throw new HttpError(404, "Not Found");
  }

  /** @param {import("node:http").IncomingMessage} req @param {import("node:http").ServerResponse} res */
  async function handleRequest(req, res) {
    const url = new URL(req.url ?? "/", "http://local");
    const path = url.pathname;
    const method = req.method ?? "GET";
    applyCors(req, res);
    if (method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    if (path.startsWith("/media/")) return serveMedia(req, res, path, url.searchParams);
    if (path.startsWith("/images/")) {
      const id = /^\/images\/([\w-]+)\.svg$/.exec(path)?.[1];
      if (!id) throw new HttpError(404, "Not found");
      if (control.stalledImages) {
        // No answer at all, not even the head, until pictures stop stalling.
        control.stalledImages.push(() => res.writeHead(200, { "content-type": "image/svg+xml" }).end(pictureSvg(id)));
        return;
      }
      res.writeHead(200, { "content-type": "image/svg+xml", "cache-control": "public, max-age=86400" });
      res.end(method === "HEAD" ? undefined : pictureSvg(id));
      return;
    }
    if (path.startsWith("/collections/") || path === "/multi_search") {
      return answer(res, await search(req, method, path, url.searchParams));
    }
    if (path.startsWith("/__control/")) {
      const { handler, params } = matchRoute(controlRoutes, method, path);
      const body = method === "GET" ? {} : await readJsonBody(req);
      return answer(res, handler({ req, params, query: url.searchParams, body, user: undefined }));
    }
    if (path.startsWith("/api/")) {
      const refused = control.refusals.get(`${method} ${path.slice("/api".length)}`);
      if (refused) throw new HttpError(refused, "Request refused (requested through the control API)");
      const { handler, params } = matchRoute(apiRoutes, method, path.slice("/api".length));
      const user = handler.auth ? requireUser(req) : undefined;
      if (handler.account && !hasAccount(user)) throw new HttpError(403, NO_ACCOUNT_MESSAGE);
      const body = method === "GET" || method === "HEAD" || method === "DELETE" ? {} : await readJsonBody(req);
      return answer(res, handler({ req, params, query: url.searchParams, body, user }));
    }
    if (path === "/") {
      return sendJson(res, 200, {
        name: "Quorvalune local music service",
        api: `${origin}/api`,
        images: origin,
        zoneSync: `${origin}${ZONE_NAMESPACE}`,
      });
    }
    throw new HttpError(404, "Not found");
  }

  /** @param {import("node:http").ServerResponse} res @param {any} result */
  function answer(res, result) {
    if (result && typeof result === "object" && result[REPLY] && "html" in result) {
      res.writeHead(result.status, { "content-type": "text/html; charset=utf-8" }).end(result.html);
    } else if (result && typeof result === "object" && result[REPLY]) {
      sendJson(res, result.status, result.body);
    } else {
      sendJson(res, 200, result);
    }
  }

  const server = createServer((req, res) => {
    const started = now();
    res.on("finish", () => log(`${req.method} ${withoutQuery(req.url ?? "")} ${res.statusCode} ${now() - started} ms`));
    handleRequest(req, res).catch((/** @type {unknown} */ error) => {
      if (res.headersSent) {
        res.destroy();
        return;
      }
      const status = error instanceof HttpError ? error.status : 500;
      const message = error instanceof Error ? error.message : String(error);
      if (status === 500) log(`internal error: ${message}`);
      sendJson(res, status, { statusCode: status, message });
    });
  });

  const io = new SocketServer(server, {
    transports: ["websocket"],
    serveClient: false,
    cors: { origin: (o, cb) => cb(null, o === undefined || allowedOrigin(o) !== undefined) },
  });
  const zoneSync = attachZoneSync(io.of(ZONE_NAMESPACE), {
    now,
    authenticate: (accessToken) => {
      const user = userForAccessToken(accessToken);
      return user && hasAccount(user) ? user : undefined;
    },
    findZone: (zoneId) => (typeof zoneId === "string" ? zones.get(zoneId) : undefined),
    record: (report) => record(report),
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(undefined));
  });
  const address = /** @type {import("node:net").AddressInfo} */ (server.address());
  origin = `http://${host.includes(":") ? `[${host}]` : host}:${address.port}`;

  /**
   * Goes away as a restarting service does and comes back on the same port:
   * every connection ends, connections are refused for `downMs`, then the
   * service listens again with everything it knew (accounts, tokens, zones).
   * @param {number} downMs
   */
  async function restart(downMs) {
    const stopped = new Promise((resolve) => server.close(() => resolve(undefined)));
    io.engine.close();
    server.closeAllConnections();
    await stopped;
    await new Promise((resolve) => setTimeout(resolve, downMs));
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(address.port, host, () => {
        server.off("error", reject);
        resolve(undefined);
      });
    });
  }

  return {
    /** The service's web root; the zone endpoint lives here. */
    url: origin,
    /** The web API's base address. */
    apiUrl: `${origin}/api`,
    /** The image host: the page puts it and "/" before a picture's path. */
    imageUrl: origin,
    port: address.port,
    reports,
    signMediaUrl,
    zoneSnapshot: zoneSync.snapshot,
    restart,
    /** Ends every connection (also stalled media responses) and stops listening. */
    async close() {
      // io.close() disconnects the sockets and closes the HTTP server.
      const closed = new Promise((resolve) => io.close(() => resolve(undefined)));
      server.closeAllConnections();
      await closed;
    },
  };
}
