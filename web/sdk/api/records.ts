import type { AudioVersionFormat, AudioVersionQuality, AudioVersionTrimType, DesiredUse } from "../zone-sync/enums";

// The service's records as far as the page reads them. The service may send
// more fields; they pass through untouched.

export interface AuthResponse {
  accessToken: string;
  refreshToken: string;
  id: string;
  accountId: string | null;
  userType: UserType | null;
  [extra: string]: unknown;
}

export interface OAuthFinaliseResponse {
  auth: AuthResponse;
  onboardingUri?: string;
}

export interface ImageRef {
  /** A whole address, or a path on the service's image host. */
  filePath: string;
}

export interface Artist {
  id: string;
  name: string;
}

export interface AudioVersion {
  filePath: string;
  durationInSeconds: number;
  trimType: AudioVersionTrimType;
  format: AudioVersionFormat;
  quality: AudioVersionQuality;
}

export interface SongAudio {
  /** Signed address; its query parameter "Expires" is the expiry in Unix seconds. */
  filePath: string;
  audioVersions?: AudioVersion[];
}

export interface Song {
  id: string;
  name: string;
  durationInSeconds: number;
  image: ImageRef;
  audio?: SongAudio;
  songArtists?: { artist: Artist }[];
  [extra: string]: unknown;
}

export interface SongPlaylist {
  song: Song;
}

export interface Playlist {
  id: string;
  position: number;
  name: string;
  instrumentation: string;
  genre: string;
  bpm: string | number;
  description: string;
  playerDescription: string;
  image: ImageRef;
  bannerImage: ImageRef;
  userId: string | null;
  song_playlists: SongPlaylist[];
  [extra: string]: unknown;
}

export interface Category {
  id: string;
  name: string;
  image: ImageRef;
  backgroundColor: string;
  tagIds: number[];
  songs?: Song[];
  playlists?: Playlist[];
  [extra: string]: unknown;
}

export interface Zone {
  id: string;
  name: string;
  [extra: string]: unknown;
}

export interface ZoneListResponse {
  zones: Zone[];
  [extra: string]: unknown;
}

export interface SearchKeyResponse {
  apiKey: string;
}

export interface User {
  id: string;
  accountId: string;
  email: string;
  firstName: string;
  lastName: string;
  companyName?: string;
  createdAt?: string;
  userType: UserType;
  firstHear?: FirstHear;
  desiredUse?: DesiredUse;
  [extra: string]: unknown;
}

type ValueOf<T> = T[keyof T];

export const UserType = { SUBACCOUNT: 1, ACCOUNT_MANAGER: 2, ADMIN: 3, ACCOUNT_OWNER: 4 } as const;
export type UserType = ValueOf<typeof UserType>;

export const USER_TYPE_LABELS: Readonly<Record<UserType, string>> = {
  1: "Subaccount",
  2: "Account Manager",
  3: "Admin",
  4: "Account Owner",
};

export const FirstHear = {
  PROFESSIONAL_BEAUTY_SALON: 1,
  RECOMMENDATION_REFERRAL: 2,
  GLOBAL_WELLNESS_INSTITUTE: 3,
  ISPA: 4,
  SALT_CHAMBER_INC: 5,
  OTHER_CONFERENCE: 6,
  UNIVERSAL_COMPANIES: 7,
  PRESS: 8,
  GOOGLE: 9,
  FACEBOOK_INSTAGRAM: 10,
  OTHER: 11,
  WORLD_WELLNESS_WEEKEND: 12,
  SENSORY_RETREATS: 13,
} as const;
export type FirstHear = ValueOf<typeof FirstHear>;

export const FIRST_HEAR_LABELS: Readonly<Record<FirstHear, string>> = {
  1: "Professional Beauty London",
  2: "Recommendation/ Referral",
  3: "Global Wellness Institute",
  4: "ISPA / other conference",
  5: "SALT Chamber Inc",
  6: "Other Conference",
  7: "Universal Companies",
  8: "Press",
  9: "Google",
  10: "Facebook/ Instagram",
  11: "Other",
  12: "World Wellness Weekend",
  13: "Sensory Retreats",
};
