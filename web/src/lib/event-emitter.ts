// The page's in-page events ("logout"). A handler may answer a promise;
// `emit` resolves once every handler has finished (failures are logged).
type Handler = () => unknown;

class PageEvents {
  private handlers = new Map<string, Set<Handler>>();

  on(event: string, handler: Handler): () => void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => {
      set.delete(handler);
    };
  }

  async emit(event: string): Promise<void> {
    const runs = [...(this.handlers.get(event) ?? [])].map(async (handler) => {
      try {
        await handler();
      } catch (error) {
        console.error(`handler of ${event} failed`, error);
      }
    });
    await Promise.all(runs);
  }
}

export const eventEmitter = new PageEvents();
export const LOGOUT_EVENT = "logout";
