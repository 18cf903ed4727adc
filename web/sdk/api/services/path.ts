/** Encodes one path parameter so that it stays one path segment. */
export function seg(value: string | number): string {
  return encodeURIComponent(String(value));
}

export interface Paging {
  page?: number;
  pageSize?: number;
}

/** `page` and `pageSize` when either is given. */
export function pagingQuery(paging: Paging | undefined): Record<string, number | undefined> {
  if (!paging || (paging.page === undefined && paging.pageSize === undefined)) return {};
  return { page: paging.page, pageSize: paging.pageSize };
}
