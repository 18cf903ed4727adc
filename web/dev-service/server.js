// @ts-check
// The local music service: a stand-in for the music service's web API, its
// media host and its zone-synchronisation endpoint, seeded from a JSON file.
// It is a test and demo service. What it checks: passwords, bearer tokens and
// their expiry, single-use rotating refresh tokens, that a user only reads and
// changes their own user and account records, and the signature and expiry of
// media URLs. What it does not: rate limits, TLS, or any authentication of the
// control API under /__control/, which is meant for tests on loopback only.
import { createHmac, randomBytes, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { open } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Server as SocketServer } from "socket.io";
import { makeCatalogue, pictureSvg } from "./catalogue.js";
import { HttpError, REPLY, compilePath, matchRoute, parseRange, readJsonBody, reply, sameSecret, sendJson } from "./http-util.js";
import { authRoutes } from "./routes/auth.js";
import { catalogueRoutes } from "./routes/catalogue.js";
import { userRoutes } from "./routes/users.js";
import { accountRoutes } from "./routes/accounts.js";
import { controlApiRoutes } from "./routes/control.js";
import { ensureMedia } from "./media.js";
import { SEARCH_COLLECTION, playlistDocuments, searchDocuments } from "./search.js";
import { ZONE_NAMESPACE, attachZoneSync } from "./zone-sync.js";

const HERE = dirname(fileURLToPath(import.meta.url));
export const DEFAULT_SEED_PATH = join(HERE, "seed.json");
export const DEFAULT_MEDIA_DIR = join(HERE, ".media");

const LOOPBACK_ORIGIN = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?$/;

/** What a route answers to a user whose account is gone. */
export const NO_ACCOUNT_MESSAGE = "This user does not have an account.";
const UserType = { SUBACCOUNT: 1, ACCOUNT_MANAGER: 2, ADMIN: 3, ACCOUNT_OWNER: 4 };
const MIN_PASSWORD_LENGTH = 8;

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

/** @param {string} url */
function withoutQuery(url) {
  const i = url.indexOf("?");
  return i < 0 ? url : url.slice(0, i);
}

/** @typedef {{ req: import("node:http").IncomingMessage, params: Record<string, string>, query: URLSearchParams, body: any, user: any }} Ctx */
/** @typedef {(ctx: Ctx) => any} Handler */
/**
 * How a group of routes (routes/*.js) adds its routes: `route` for the web
 * API (signed in and with a live account unless PUBLIC or ANY_USER says
 * otherwise), `controlRoute` for the control API.
 * @typedef {{
 *   route: (method: string, path: string, handler: Handler, opts?: { auth?: boolean, account?: boolean }) => void,
 *   controlRoute: (method: string, path: string, handler: Handler) => void,
 *   PUBLIC: { auth: boolean },
 *   ANY_USER: { account: boolean },
 * }} RouteTable
 */
/** The state and helpers of one running service that the route groups use, by name. @typedef {Record<string, any>} Service */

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

  // Control API for tests.
  /** @type {import("./http-util.js").Route[]} */
  const controlRoutes = [];
  /** @param {string} method @param {string} path @param {Handler} handler */
  const controlRoute = (method, path, handler) => {
    controlRoutes.push({ method, pattern: compilePath(path), handler });
  };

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

  // The routes, one file per group; they reach the service's state and helpers through `service`.
  /** @type {Service} */
  const service = {
    UserType,
    accessTokens,
    accountExists,
    accounts,
    appCodes,
    catalogue,
    control,
    createUser,
    deletedAccounts,
    favoritesOf,
    grantableUserType,
    hasAccount,
    invites,
    issueTokens,
    media,
    mediaUrlTtlSeconds,
    memberOf,
    now,
    optionalText,
    paginate,
    passwordResets,
    preferences,
    record,
    recordAction,
    refreshTokens,
    reports,
    requireAccount,
    requireManager,
    requireSelf,
    restart,
    searchKeyOf,
    seed,
    signMediaUrl,
    userByEmail,
    userRecord,
    users,
    validEmail,
    validPassword,
    validZoneName,
    zoneSync,
    zones,
  };
  /** @type {RouteTable} */
  const table = { route, controlRoute, PUBLIC, ANY_USER };
  authRoutes(table, service);
  catalogueRoutes(table, service);
  userRoutes(table, service);
  accountRoutes(table, service);
  controlApiRoutes(table, service);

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
