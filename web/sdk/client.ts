import { HttpClient } from "./api/http-client";
import type { ClientHooks, FetchFn, LogoutFn, RefreshFn } from "./api/http-types";
import { AccountService } from "./api/services/account-service";
import { AuthService } from "./api/services/auth-service";
import { BannerService } from "./api/services/banner-service";
import { CategoryService } from "./api/services/category-service";
import { PlaylistService } from "./api/services/playlist-service";
import { SongService } from "./api/services/song-service";
import { TypesenseService } from "./api/services/typesense-service";
import { UserService } from "./api/services/user-service";
import { ConnectedZoneClient, type ConnectedZoneClientConfig } from "./zone-sync/connected-zone-client";

/** The web-API client: one per page, one HttpClient shared by every service. */
export class Client {
  /** The shared fetch wrapper, for routes that have no service (account deletion). */
  readonly http: HttpClient;
  readonly songs: SongService;
  readonly auth: AuthService;
  readonly categories: CategoryService;
  readonly playlists: PlaylistService;
  readonly banners: BannerService;
  readonly users: UserService;
  readonly accounts: AccountService;
  readonly typesense: TypesenseService;

  constructor(baseUrl: string, logoutFn?: LogoutFn, refreshFn?: RefreshFn, hooks?: ClientHooks, httpClient?: FetchFn) {
    this.http = new HttpClient({ baseUrl, logoutFn, refreshFn, hooks, httpClient });
    this.songs = new SongService(this.http);
    this.auth = new AuthService(this.http);
    this.categories = new CategoryService(this.http);
    this.playlists = new PlaylistService(this.http);
    this.banners = new BannerService(this.http);
    this.users = new UserService(this.http);
    this.accounts = new AccountService(this.http);
    this.typesense = new TypesenseService(this.http);
  }

  /**
   * A new zone-synchronisation client over this root's services. Its
   * connections present the access token current at each (re)connection and
   * renew the tokens when the service refuses an expired one.
   */
  getConnectedZoneClient(config: ConnectedZoneClientConfig): ConnectedZoneClient {
    return new ConnectedZoneClient(
      {
        getAccessToken: () => this.http.getTokenPair().accessToken,
        refreshAccessToken: () => this.http.refreshTokens(),
        ...config,
      },
      { users: this.users, playlists: this.playlists, songs: this.songs },
    );
  }
}
