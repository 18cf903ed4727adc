// The home screen: the greeting carousel of popular playlists, the category
// rows and the endless grid of new playlists.
import { useQueries } from "@tanstack/react-query";
import { useMemo } from "react";
import { TAGS } from "../lib/config";
import { shuffle } from "../lib/format";
import { Loading } from "../lib/ui";
import { Categories, Playlists } from "../molecules/catalogue/catalogue";
import { MostPopular } from "../molecules/catalogue/most-popular";
import type { Category, Playlist } from "../../sdk";
import { useApiClient } from "../use-cases/api-client-context";
import { useCategories } from "../use-cases/categories";
import { getPlaylistQuery, usePopularPlaylist } from "../use-cases/playlists";

export const TAG_ROWS: { key: keyof typeof TAGS; title: string }[] = [
  { key: "ELEVATED_ATMOSPHERE", title: "Elevated Atmosphere" },
  { key: "GUEST_PERSONALIZATION", title: "Guest Personalization" },
  { key: "THERAPEUTIC_PERSONALIZATION", title: "Therapeutic Personalization" },
  { key: "HOLISTIC", title: "Holistic" },
  { key: "TOUCHLESS_WELLNESS", title: "Touchless Wellness" },
  { key: "BRAND_PARTNERSHIPS", title: "Brand Partnerships" },
  { key: "DURATION", title: "Duration" },
];

/** Each category in every row whose tag it holds, in list order; rows of undefined tags are dropped. */
export function categoryRows(categories: Category[]): { title: string; categories: Category[] }[] {
  return TAG_ROWS.filter(({ key }) => TAGS[key] !== undefined).map(({ key, title }) => ({
    title,
    categories: categories.filter((c) => (c.tagIds ?? []).includes(TAGS[key])),
  }));
}

export function Home() {
  const { client } = useApiClient();
  const popular = usePopularPlaylist();
  const categories = useCategories();
  const records = useQueries({
    queries: (popular.data ?? []).map((p) => getPlaylistQuery({ client, input: { playlistId: p.id } })),
  });
  const arrived = records.map((r) => r.data).filter((p): p is Playlist => !!p?.id);
  const arrivedKey = arrived.map((p) => p.id).join(",");
  // Drawn again as each further record arrives, not on every redraw.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const carousel = useMemo(() => shuffle(arrived), [arrivedKey]);
  if (popular.isPending && categories.isPending) return <Loading />;
  const rows = categoryRows(categories.data ?? []).filter((row) => row.categories.length > 0);
  return (
    <div className="flex min-w-0 animate-[rise-in_500ms_ease-out] flex-col gap-10 bg-brand-background-primary pb-16 [contain:inline-size]">
      <h1 className="sr-only">Home</h1>
      {carousel.length > 0 && <MostPopular playlists={carousel} />}
      <div className="flex flex-col gap-10 px-6 xl:px-14">
        {rows.map((row) => (
          <Categories key={row.title} title={row.title} categories={row.categories} />
        ))}
        <Playlists />
      </div>
    </div>
  );
}
