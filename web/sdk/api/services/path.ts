/** Encodes one path parameter so that it stays one path segment. */
export function seg(value: string | number): string {
  return encodeURIComponent(String(value));
}

export interface Paging {
  page?: number;
  pageSize?: number;
}

/**
 * `page` and `pageSize`, both of them, when either is given; the one not
 * given goes as the empty text, so the service sees that it was left out.
 */
export function pagingQuery(paging: Paging | undefined): Record<string, number | string> {
  if (!paging || (paging.page === undefined && paging.pageSize === undefined)) return {};
  return { page: paging.page ?? "", pageSize: paging.pageSize ?? "" };
}
