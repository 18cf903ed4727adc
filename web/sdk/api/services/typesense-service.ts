import type { HttpClient } from "../http-client";
import type { SearchKeyResponse } from "../records";
import { seg } from "./path";

export class TypesenseService {
  constructor(private readonly http: HttpClient) {}

  /** A per-user search key, fetched at run time and never stored. */
  async getApiKey(userId: string): Promise<SearchKeyResponse> {
    return (await this.http.get<SearchKeyResponse>({ route: `/v1/typesense/api-key/user/${seg(userId)}` })).data;
  }
}
