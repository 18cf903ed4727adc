import { useEffect, type RefObject } from "react";

/** The part of a paged query the trigger drives. */
export interface PagedQuery<D> {
  data: D;
  hasNextPage: boolean;
  isFetchingNextPage: boolean;
  fetchNextPage(): unknown;
}

/**
 * Fetches the next page when the element after the last card comes into
 * view. The observer is set up anew when the next-page flag or the fetch
 * function changes (it reports at once), never while a page is being
 * fetched; a page that leaves the element in view fetches nothing more until
 * the element leaves and comes back.
 */
export function useInfiniteScroll<D>(lastElementRef: RefObject<Element | null>, query: PagedQuery<D>) {
  const { hasNextPage, fetchNextPage, isFetchingNextPage } = query;
  useEffect(() => {
    const element = lastElementRef.current;
    if (!element || isFetchingNextPage) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting) && hasNextPage) fetchNextPage();
    });
    observer.observe(element);
    return () => observer.disconnect();
    // isFetchingNextPage only holds the set-up back; its change alone does not rebuild.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hasNextPage, fetchNextPage, lastElementRef, isFetchingNextPage && hasNextPage]);
  return { data: query.data, isFetchingNextPage };
}
