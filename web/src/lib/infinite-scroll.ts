import { useEffect, useRef, type RefObject } from "react";

/** The part of a paged query the trigger drives. */
export interface PagedQuery<D> {
  data: D;
  hasNextPage: boolean;
  isFetchingNextPage: boolean;
  fetchNextPage(): unknown;
}

/**
 * Fetches the next page when the element after the last card comes into
 * view. The observer is set up anew only when the next-page flag or the fetch
 * function changes (a new observer reports at once), never while a page is
 * being fetched; reports that arrive while a page is being fetched are
 * ignored. So after a page has arrived, the next one is fetched only when the
 * element leaves the view and enters it again, or when the next-page flag
 * changes while the element is visible.
 */
export function useInfiniteScroll<D>(lastElementRef: RefObject<Element | null>, query: PagedQuery<D>) {
  const { hasNextPage, fetchNextPage, isFetchingNextPage } = query;
  const fetching = useRef(isFetchingNextPage);
  fetching.current = isFetchingNextPage;
  useEffect(() => {
    const element = lastElementRef.current;
    if (!element || fetching.current) return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting) && hasNextPage && !fetching.current) fetchNextPage();
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [hasNextPage, fetchNextPage, lastElementRef]);
  return { data: query.data, isFetchingNextPage };
}
