import type { HttpClient } from "../http-client";
import type { Zone, ZoneListResponse } from "../records";
import { pagingQuery, seg, type Paging } from "./path";

export class AccountService {
  constructor(private readonly http: HttpClient) {}

  async getOne(accountId: string): Promise<unknown> {
    return (await this.http.get({ route: `/v1/account/${seg(accountId)}` })).data;
  }

  async getInvites(accountId: string, args: Paging & { status?: string } = {}): Promise<unknown> {
    const params = { ...pagingQuery(args), ...(args.status !== undefined ? { status: args.status } : {}) };
    return (await this.http.get({ route: `/v1/account/${seg(accountId)}/invites`, params })).data;
  }

  async createAccountInvite(accountId: string, data: unknown): Promise<unknown> {
    return (await this.http.post({ route: `/v1/account/${seg(accountId)}/invites`, body: data })).data;
  }

  async completeAccountInvite(accountId: string, inviteId: string, userData: unknown): Promise<unknown> {
    return (
      await this.http.post({ route: `/v1/auth/invites/${seg(accountId)}/${seg(inviteId)}/complete`, body: userData })
    ).data;
  }

  async validateAccountInvite(accountId: string, inviteId: string): Promise<unknown> {
    return (await this.http.get({ route: `/v1/account/${seg(accountId)}/invites/${seg(inviteId)}/validate` })).data;
  }

  async deleteAccountInvite(accountId: string, inviteId: string): Promise<unknown> {
    return (await this.http.delete({ route: `/v1/account/${seg(accountId)}/invites/${seg(inviteId)}` })).data;
  }

  async getUsers(accountId: string, paging?: Paging): Promise<unknown> {
    return (await this.http.get({ route: `/v1/account/${seg(accountId)}/users`, params: pagingQuery(paging) })).data;
  }

  async updateUserType(accountId: string, userId: string, userType: number): Promise<unknown> {
    return (await this.http.patch({ route: `/v1/account/${seg(accountId)}/users/${seg(userId)}`, body: { userType } }))
      .data;
  }

  async removeUser(accountId: string, userId: string): Promise<unknown> {
    return (await this.http.delete({ route: `/v1/account/${seg(accountId)}/users/${seg(userId)}` })).data;
  }

  async getZones(accountId: string, paging?: Paging): Promise<ZoneListResponse> {
    return (
      await this.http.get<ZoneListResponse>({ route: `/v1/account/${seg(accountId)}/zones`, params: pagingQuery(paging) })
    ).data;
  }

  async getZoneById(accountId: string, zoneId: string): Promise<Zone> {
    return (await this.http.get<Zone>({ route: `/v1/account/${seg(accountId)}/zones/${seg(zoneId)}` })).data;
  }

  async createZone(accountId: string, { name }: { name: string }): Promise<Zone> {
    return (await this.http.post<Zone>({ route: `/v1/account/${seg(accountId)}/zones`, body: { name } })).data;
  }

  async updateZone(accountId: string, zoneId: string, { name }: { name: string }): Promise<Zone> {
    return (await this.http.patch<Zone>({ route: `/v1/account/${seg(accountId)}/zones/${seg(zoneId)}`, body: { name } }))
      .data;
  }

  async deleteZone(accountId: string, zoneId: string): Promise<unknown> {
    return (await this.http.delete({ route: `/v1/account/${seg(accountId)}/zones/${seg(zoneId)}` })).data;
  }
}
