// A list of listeners of one event type, called in the order they were added.

export interface EventListener<T> {
  onEvent(event: T): unknown;
}

export class EventEmitter<T> {
  private listeners: EventListener<T>[] = [];

  /** Appends the listener unless that very object is already listed. */
  addListener(listener: EventListener<T>): void {
    if (!this.listeners.includes(listener)) this.listeners.push(listener);
  }

  /** Removes every entry that is that listener object. */
  removeListener(listener: EventListener<T>): void {
    this.listeners = this.listeners.filter((l) => l !== listener);
  }

  /**
   * Calls every listener synchronously, in order. A listener that throws is
   * reported on the console and the next one is still called; a later
   * failure of an asynchronous listener is not observed.
   */
  emit(event: T): void {
    for (const listener of [...this.listeners]) {
      try {
        const result = listener.onEvent(event);
        if (result instanceof Promise) result.catch(() => undefined);
      } catch (error) {
        console.error(error);
      }
    }
  }

  get size(): number {
    return this.listeners.length;
  }
}
