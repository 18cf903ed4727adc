// @ts-check
// The web API's health check and authentication: passwords, rotating tokens,
// provider sign-ins, password resets and invites.
import { randomBytes } from "node:crypto";
import { HttpError, escapeHtml, htmlReply, reply, sameSecret } from "../http-util.js";

/** The providers of the sign-in screen. */
const OAUTH_PROVIDERS = new Set(["google", "apple", "microsoft"]);
const PASSWORD_RESET_TTL_MS = 60 * 60 * 1000;

/** @param {import("../server.js").RouteTable} table @param {import("../server.js").Service} service */
export function authRoutes({ route, PUBLIC, ANY_USER }, { accountExists, appCodes, control, createUser, deletedAccounts, invites, issueTokens, now, passwordResets, record, refreshTokens, requireSelf, seed, userByEmail, users, validEmail, validPassword }) {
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
}
