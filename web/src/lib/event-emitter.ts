// The page's in-page events ("logout").
type Handler = () => void;

class PageEvents {
  private handlers = new Map<string, Set<Handler>>();

  on(event: string, handler: Handler): () => void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) {
      try {
        handler();
      } catch (error) {
        console.error(`handler of ${event} failed`, error);
      }
    }
  }
}

export const eventEmitter = new PageEvents();
export const LOGOUT_EVENT = "logout";
