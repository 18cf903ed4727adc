import type { HttpClient } from "../http-client";
import type { Playlist } from "../records";
import { pagingQuery, seg, type Paging } from "./path";

export class PlaylistService {
  constructor(private readonly http: HttpClient) {}

  async get(args: Paging & { userId?: string } = {}): Promise<Playlist[]> {
    const params = { ...pagingQuery(args), ...(args.userId !== undefined ? { userId: args.userId } : {}) };
    return (await this.http.get<Playlist[]>({ route: "/v1/playlist", params })).data;
  }

  /** With `withAudio` the songs carry their signed `audio`. */
  async getOne(id: string, withAudio = false): Promise<Playlist> {
    const params = withAudio ? { withAudio: "true" } : {};
    return (await this.http.get<Playlist>({ route: `/v1/playlist/${seg(id)}`, params })).data;
  }

  async getNewPlaylists(paging?: Paging): Promise<Playlist[]> {
    const params = { orderBy: "createdAt", ...pagingQuery(paging) };
    return (await this.http.get<Playlist[]>({ route: "/v1/playlist", params })).data;
  }

  async getPopularPlaylists(paging?: Paging): Promise<Playlist[]> {
    return (await this.http.get<Playlist[]>({ route: "/v1/playlist/popular-playlists", params: pagingQuery(paging) }))
      .data;
  }

  async search(query: string): Promise<Playlist[]> {
    return (await this.http.get<Playlist[]>({ route: "/v1/playlist/search", params: { name: query } })).data;
  }

  async createAction(args: { playlistId: string; userId: string; action: number; idempotencyKey: string }): Promise<void> {
    await this.http.post({
      route: `/v1/playlist/${seg(args.playlistId)}/action`,
      headers: { "Idempotency-Key": args.idempotencyKey },
      body: { userId: args.userId, action: args.action },
    });
  }
}
