// @ts-check
// The web API's accounts: members, invites and zones.
import { randomUUID } from "node:crypto";
import { HttpError, reply } from "../http-util.js";

/** @param {import("../server.js").RouteTable} table @param {import("../server.js").Service} service */
export function accountRoutes({ route, PUBLIC }, { UserType, accountExists, accounts, deletedAccounts, grantableUserType, invites, memberOf, now, paginate, record, requireAccount, requireManager, userByEmail, userRecord, users, validEmail, validZoneName, zoneSync, zones }) {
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
}
