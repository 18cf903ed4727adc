import type { HttpClient } from "../http-client";
import type { Category, Playlist, Song } from "../records";
import { seg } from "./path";

export class CategoryService {
  constructor(private readonly http: HttpClient) {}

  async get(): Promise<Category[]> {
    return (await this.http.get<Category[]>({ route: "/v1/category" })).data;
  }

  /**
   * The category with its songs and playlists. The three requests run
   * together; a list is added only when its answer's status is exactly 200.
   */
  async getOne(id: string): Promise<Category> {
    const [category, songs, playlists] = await Promise.all([
      this.http.get<Category>({ route: `/v1/category/${seg(id)}` }),
      this.http.get<Song[]>({ route: "/v1/song", params: { categoryId: id } }),
      this.http.get<Playlist[]>({ route: "/v1/playlist", params: { categoryId: id } }),
    ]);
    const result: Category = { ...category.data };
    if (songs.status === 200) result.songs = songs.data;
    else delete result.songs;
    if (playlists.status === 200) result.playlists = playlists.data;
    else delete result.playlists;
    return result;
  }

  async createAction(args: { categoryId: string; userId: string; action: number; idempotencyKey: string }): Promise<void> {
    await this.http.post({
      route: `/v1/category/${seg(args.categoryId)}/action`,
      headers: { "Idempotency-Key": args.idempotencyKey },
      body: { userId: args.userId, action: args.action },
    });
  }
}
