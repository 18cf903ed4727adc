// @ts-check
// The control API for tests (under /__control/, loopback only): faults to
// inject, tokens to expire, reports to read and zone messages to send.
import { randomBytes } from "node:crypto";
import { HttpError, reply } from "../http-util.js";

/** @param {import("../server.js").RouteTable} table @param {import("../server.js").Service} service */
export function controlApiRoutes({ controlRoute }, { accessTokens, appCodes, control, media, mediaUrlTtlSeconds, now, reports, restart, seed, signMediaUrl, users, zoneSync }) {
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
    reports.filter((/** @type {any} */ r) => (!query.get("type") || r.type === query.get("type")) && (!query.get("zoneId") || r.zoneId === query.get("zoneId"))),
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
}
