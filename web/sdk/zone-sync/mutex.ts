/**
 * A first-come-first-served asynchronous lock. `lock()` completes at once when
 * the lock is free; otherwise waiters get it one at a time in the order in
 * which they asked. Not re-entrant: a holder that asks again waits for itself.
 */
export class Mutex {
  private locked = false;
  private readonly waiters: (() => void)[] = [];

  lock(): Promise<void> {
    if (!this.locked) {
      this.locked = true;
      return Promise.resolve();
    }
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  /** Hands the lock straight to the first waiter, or frees it. */
  unlock(): void {
    const next = this.waiters.shift();
    if (next) next();
    else this.locked = false;
  }

  async runExclusive<T>(fn: () => Promise<T>): Promise<T> {
    await this.lock();
    try {
      return await fn();
    } finally {
      this.unlock();
    }
  }
}

/**
 * A first-in-first-out queue of items handled one at a time, each to its
 * end, under a state lock it may share with other queues. The queue's own
 * lock is held while it is processed, so an item that arrives meanwhile
 * waits its turn. A failing item is logged, reported as "<what> <item>:
 * <message>" under "<what> queue", and dropped; processing then ends, and
 * the next item to arrive is handled as usual.
 */
export class SerialQueue<T> {
  private readonly items: T[] = [];
  private readonly lock = new Mutex();
  private processing = false;

  constructor(
    private readonly stateLock: Mutex,
    private readonly handle: (item: T) => Promise<void>,
    /** "Error processing command", "Error processing remote message". */
    private readonly what: string,
  ) {}

  async enqueue(item: T): Promise<void> {
    await this.lock.lock();
    try {
      this.items.push(item);
      if (this.processing) return;
      this.processing = true;
      try {
        while (this.items.length > 0) {
          const next = this.items.shift()!;
          await this.stateLock.lock();
          try {
            await this.handle(next);
          } catch (error) {
            console.error(error);
            const message = error instanceof Error ? error.message : String(error);
            throw new Error(`${this.what} ${JSON.stringify(next)}: ${message}`);
          } finally {
            this.stateLock.unlock();
          }
        }
      } catch (error) {
        console.error(`${this.what} queue`, error);
      } finally {
        this.processing = false;
      }
    } finally {
      this.lock.unlock();
    }
  }
}
