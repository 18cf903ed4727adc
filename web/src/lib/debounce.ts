/** Calls `fn` with the last arguments once `waitMs` passed without a further call. */
export function debounce<A extends unknown[]>(fn: (...args: A) => unknown, waitMs: number) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const call = (...args: A) => {
    if (timer !== undefined) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = undefined;
      Promise.resolve()
        .then(() => fn(...args))
        .catch((error) => console.error("Delayed call failed", error));
    }, waitMs);
  };
  call.cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };
  return call;
}
