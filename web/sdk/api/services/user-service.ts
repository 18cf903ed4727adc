import type { HttpClient } from "../http-client";
import type { Playlist, Song, User } from "../records";
import { seg } from "./path";

export class UserService {
  constructor(private readonly http: HttpClient) {}

  async getOne(id: string): Promise<User> {
    return (await this.http.get<User>({ route: `/v1/user/${seg(id)}` })).data;
  }

  async updateUser(id: string, data: Partial<User>): Promise<unknown> {
    return (await this.http.patch({ route: `/v1/user/${seg(id)}`, body: data })).data;
  }

  async getPreferences(id: string): Promise<unknown> {
    return (await this.http.get({ route: `/v1/user/${seg(id)}/preferences` })).data;
  }

  async updatePreferences({ userId, ...rest }: { userId: string; [field: string]: unknown }): Promise<{ ok: true; data: object }> {
    await this.http.post({ route: `/v1/user/${seg(userId)}/preferences`, body: rest });
    return { ok: true, data: {} };
  }

  async submitOnboardingEvent(userId: string, event: unknown): Promise<unknown> {
    return (await this.http.post({ route: `/v1/user/${seg(userId)}/onboarding/events`, body: event })).data;
  }

  async getFavoriteSongs(userId: string): Promise<Song[]> {
    const { data } = await this.http.get<{ song?: Song | null }[]>({ route: `/v1/user/${seg(userId)}/favorites/songs` });
    return data.flatMap((entry) => (entry?.song ? [entry.song] : []));
  }

  async addFavoriteSong(userId: string, songId: string): Promise<void> {
    await this.http.post({ route: `/v1/user/${seg(userId)}/favorites/songs`, body: { songId } });
  }

  async removeFavoriteSong(userId: string, songId: string): Promise<void> {
    await this.http.delete({ route: `/v1/user/${seg(userId)}/favorites/songs/${seg(songId)}` });
  }

  async getFavoritePlaylists(userId: string): Promise<Playlist[]> {
    const { data } = await this.http.get<{ playlist?: Playlist | null }[]>({
      route: `/v1/user/${seg(userId)}/favorites/playlists`,
    });
    return data.flatMap((entry) => (entry?.playlist ? [entry.playlist] : []));
  }

  async addFavoritePlaylist(userId: string, playlistId: string): Promise<void> {
    await this.http.post({ route: `/v1/user/${seg(userId)}/favorites/playlists`, body: { playlistId } });
  }

  async removeFavoritePlaylist(userId: string, playlistId: string): Promise<void> {
    await this.http.delete({ route: `/v1/user/${seg(userId)}/favorites/playlists/${seg(playlistId)}` });
  }

  async assignNewAccount(userId: string): Promise<unknown> {
    return (await this.http.post({ route: "/v1/user/assign-new-account", body: { userId } })).data;
  }
}
