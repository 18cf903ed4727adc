import type { SongAction } from "../../zone-sync/enums";
import type { HttpClient } from "../http-client";
import type { Song } from "../records";
import { seg } from "./path";

export interface SongActionArgs {
  songId: string;
  userId: string;
  /** Absent for REPEAT. */
  timestampInSeconds?: number;
  action: SongAction;
  idempotencyKey: string;
}

export class SongService {
  constructor(private readonly http: HttpClient) {}

  async getOne(id: string): Promise<Song> {
    return (await this.http.get<Song>({ route: `/v1/song/${seg(id)}` })).data;
  }

  async createAction({ songId, userId, timestampInSeconds, action, idempotencyKey }: SongActionArgs): Promise<void> {
    await this.http.post({
      route: `/v1/song/${seg(songId)}/action`,
      headers: { "Idempotency-Key": idempotencyKey },
      body: { userId, timestampInSeconds, action },
    });
  }
}
