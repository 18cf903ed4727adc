// The zone client's connection to the service's zone endpoint: a Socket.IO
// connection that is re-established after every loss for as long as the
// user is signed in. Socket.IO retries lost transports itself; a connection
// the service refused or ended is opened again here, after a growing wait,
// with fresh tokens after an authentication refusal.
import type { ManagerOptions, SocketOptions } from "socket.io-client";
import { MessageType } from "./enums";
import type { AckReply, ZoneSyncAuth } from "./messages";

/** The subset of a Socket.IO client socket the zone client uses. */
export interface ZoneSocket {
  readonly connected: boolean;
  readonly active: boolean;
  on(event: string, listener: (...args: any[]) => void): unknown;
  onAny(listener: (event: string, ...args: any[]) => void): unknown;
  emit(event: string, ...args: unknown[]): unknown;
  emitWithAck(event: string, ...args: unknown[]): Promise<any>;
  connect(): unknown;
  disconnect(): unknown;
}

export type ZoneSocketOptions = Partial<ManagerOptions & SocketOptions>;
export type ZoneSocketFactory = (url: string, options: ZoneSocketOptions) => ZoneSocket;

export const RECONNECTION_DELAY_MS = 1_000;
export const RECONNECTION_DELAY_MAX_MS = 5_000;

export interface ZoneConnectionOptions {
  url: string;
  transport: string;
  socketFactory: ZoneSocketFactory;
  /** Overrides of the connection's settings (tests shorten the waits). */
  socketOptions?: ZoneSocketOptions;
  /** Read on every attempt, so a refreshed token is presented. */
  auth: () => ZoneSyncAuth;
  /** Renews the tokens after the service refused a connection's token. */
  refreshAccessToken?: () => Promise<unknown>;
  /** Whether there still is a token to present (the user is signed in). */
  hasAccessToken: () => boolean;
  /** The service acknowledged a connection ("ack"). */
  onAck: () => void;
  /** Any other event of the service, with its argument. */
  onMessage: (event: string, argument: unknown) => void;
  /** The connection came up or went down. */
  onUpChange: (up: boolean) => void;
}

const AUTHENTICATION_REFUSAL = /unauthori[sz]ed|expired|token|401/i;

export class ZoneConnection {
  private readonly socket: ZoneSocket;
  private closed = false;
  private up = false;
  /** Attempts since the service last acknowledged a connection; sets the wait. */
  private attempts = 0;
  private retrying = false;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly options: ZoneConnectionOptions) {
    const socket = options.socketFactory(options.url, {
      path: "/socket.io",
      transports: [options.transport],
      forceNew: true,
      reconnection: true,
      reconnectionAttempts: Infinity,
      reconnectionDelay: RECONNECTION_DELAY_MS,
      reconnectionDelayMax: RECONNECTION_DELAY_MAX_MS,
      randomizationFactor: 0.5,
      timeout: 20_000,
      ...options.socketOptions,
      auth: (cb: (auth: object) => void) => cb(options.auth()),
    });
    this.socket = socket;

    socket.on("connect", () => this.setUp(true));
    socket.on("disconnect", (reason: string) => {
      this.setUp(false);
      // Socket.IO re-establishes a lost transport by itself, but not a
      // connection the service ended ("io server disconnect").
      if (!socket.active) this.retry(new Error(reason));
    });
    socket.on("connect_error", (error: Error) => {
      // A refusal by the service (as opposed to a transport failure) ends
      // Socket.IO's own retries.
      if (!socket.active) this.retry(error);
    });
    socket.onAny((event: string, ...args: unknown[]) => {
      if (this.closed) return;
      if (event === MessageType.ACK) {
        this.attempts = 0;
        options.onAck();
        return;
      }
      options.onMessage(event, args[0]);
    });
  }

  get isUp(): boolean {
    return this.up;
  }

  /** Acknowledged: waits for the service's reply, also while the connection is down. */
  emitWithAck(type: string, message: object): Promise<AckReply | undefined> {
    return this.socket.emitWithAck(type, message);
  }

  /**
   * Buffered (kept while the connection is down) or volatile (dropped while
   * it is down). A volatile message goes out whenever the connection is up:
   * Socket.IO's own volatile flag would also drop it while the transport is
   * busy with the previous packet, losing the notify that follows a report.
   */
  emit(type: string, message: object, volatile = false): void {
    if (volatile && !this.socket.connected) return;
    this.socket.emit(type, message);
  }

  /** Ends the connection for good. */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    try {
      this.socket.disconnect();
    } catch (error) {
      console.error("Error disconnecting socket", error);
    }
    this.setUp(false);
  }

  private setUp(up: boolean): void {
    if (this.closed && up) return;
    if (this.up === up) return;
    this.up = up;
    try {
      this.options.onUpChange(up);
    } catch (error) {
      console.error("Error in the connection callback", error);
    }
  }

  private retry(error: Error): void {
    if (this.closed || this.retrying) return;
    this.retrying = true;
    void this.retryAfterWait(error).then((scheduled) => {
      if (!scheduled) this.retrying = false;
    });
  }

  /** Answers whether a new attempt was scheduled. */
  private async retryAfterWait(error: Error): Promise<boolean> {
    const attempt = this.attempts++;
    const base = this.options.socketOptions?.reconnectionDelay ?? RECONNECTION_DELAY_MS;
    const max = this.options.socketOptions?.reconnectionDelayMax ?? RECONNECTION_DELAY_MAX_MS;
    const wait = Math.min(base * 2 ** Math.min(attempt, 16), max);
    if (AUTHENTICATION_REFUSAL.test(error.message) && this.options.refreshAccessToken) {
      try {
        await this.options.refreshAccessToken();
      } catch (refreshError) {
        console.error("Error refreshing the zone connection's token", refreshError);
      }
      if (!this.options.hasAccessToken()) {
        console.error("Zone connection refused and no longer signed in; not reconnecting", error);
        return false;
      }
    }
    if (this.closed) return false;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      this.retrying = false;
      if (!this.closed && !this.socket.active) this.socket.connect();
    }, wait);
    return true;
  }
}
