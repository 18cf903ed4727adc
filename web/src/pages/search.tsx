// Playlist search over the search service, and every category below it.
import { useEffect, useRef, useState } from "react";
import { getConfig } from "../lib/config";
import { SpinnerIcon } from "../lib/icons";
import { Loading } from "../lib/ui";
import { CARD_GRID, Categories, PlaylistCard } from "../molecules/catalogue/catalogue";
import { AnalyticsService } from "../molecules/tracking";
import { useCategories } from "../use-cases/categories";
import { useSearchHits, useTypesenseSearchClient, type SearchClient } from "../use-cases/search";

export function SearchBox({ value, onChange }: { value: string; onChange(text: string): void }) {
  return (
    <input
      type="search"
      autoFocus
      aria-label="Search"
      placeholder="Search by playlist"
      value={value}
      onChange={(event) => onChange(event.target.value)}
      className="mt-14 mb-4 h-[60px] w-full max-w-[560px] rounded-[30px] bg-[#4e5769] pl-7 font-semibold text-white outline-none placeholder:font-semibold placeholder:text-white [&::-webkit-search-cancel-button]:appearance-none md:mt-28 xl:mt-14 2xl:max-w-[600px]"
    />
  );
}

export function SearchHits({ searchClient, text }: { searchClient: SearchClient; text: string }) {
  const query = useSearchHits(searchClient, text);
  const hits = (query.data?.pages ?? []).flatMap((page) => page.hits);
  const marker = useRef<HTMLDivElement>(null);
  const { hasNextPage, fetchNextPage, isFetchingNextPage } = query;
  useEffect(() => {
    const element = marker.current;
    if (!element || hits.length === 0 || !hasNextPage || isFetchingNextPage) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) void fetchNextPage();
      },
      { threshold: 0.1 },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [text, hits.length, hasNextPage, fetchNextPage, isFetchingNextPage]);

  const answered = query.isSuccess && (query.data?.pages[0]?.nbHits !== undefined);
  const idle = !query.isFetching;
  if (answered && idle && hits.length === 0 && text.trim() !== "") {
    return <p className="text-lg text-white">No results found</p>;
  }
  if (query.isFetching && hits.length === 0 && text.trim() !== "") {
    return <SpinnerIcon className="size-6" />;
  }
  return (
    <div>
      <div className={CARD_GRID} data-testid="search-hits">
        {hits.map((hit) => (
          <PlaylistCard
            key={hit.id}
            playlist={{ id: hit.id, name: hit.name, image: hit.imageUrl ? { filePath: hit.imageUrl } : undefined }}
          />
        ))}
      </div>
      {hits.length > 0 && <div ref={marker} aria-hidden="true" className="h-4" />}
    </div>
  );
}

export function Search() {
  const config = getConfig();
  const searchClient = useTypesenseSearchClient({ ...config.TYPESENSE, ENV: config.ENV }, ({ query, hitCount }) =>
    AnalyticsService.Search.Search({ query, hitCount }),
  );
  const categories = useCategories();
  const [text, setText] = useState("");
  if (!searchClient) return <Loading />;
  return (
    <div className="flex flex-col bg-brand-background-primary pb-16 pl-6 pr-6 xl:pl-14">
      <SearchBox value={text} onChange={setText} />
      <SearchHits searchClient={searchClient} text={text} />
      {(categories.data?.length ?? 0) > 0 && (
        <div className="mt-2">
          <Categories categories={categories.data!} />
        </div>
      )}
    </div>
  );
}
