import type { HttpClient } from "../http-client";
import { seg } from "./path";

export class BannerService {
  constructor(private readonly http: HttpClient) {}

  async get({ page, type }: { page: string; type?: string }): Promise<unknown> {
    const params = type !== undefined ? { type } : {};
    return (await this.http.get({ route: `/v1/banner/${seg(page)}`, params })).data;
  }
}
