import { io, type Socket } from "socket.io-client";
import { Client } from "../sdk/client";
import { createDevService } from "./server.js";

export type DevService = Awaited<ReturnType<typeof createDevService>>;

export const DEMO = { email: "demo@quorvalune.test", password: "quorvalune-demo", userId: "user-demo", accountId: "account-demo" };
export const STAFF = { email: "staff@quorvalune.test", password: "quorvalune-staff", userId: "user-staff", accountId: "account-demo" };

export function startService(options: Parameters<typeof createDevService>[0] = {}): Promise<DevService> {
  return createDevService({ port: 0, ...options });
}

export async function signedInClient(service: DevService, who = DEMO): Promise<Client> {
  const client = new Client(service.apiUrl);
  await client.auth.signIn(who.email, who.password);
  return client;
}

export async function control(service: DevService, method: string, path: string, body?: unknown): Promise<any> {
  const response = await fetch(`${service.url}/__control/${path}`, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`control ${path}: ${response.status} ${await response.text()}`);
  return response.status === 204 ? undefined : response.json();
}

/** A zone connection as the page's zone client opens it. */
export function connectZone(service: DevService, auth: { zoneId: string; deviceId: string; accessToken: string }): Socket {
  return io(`${service.url}/connectedzone`, {
    auth,
    transports: ["websocket"],
    reconnectionDelay: 50,
    reconnectionDelayMax: 100,
    forceNew: true,
  });
}

/** Resolves with the first event of a name whose argument passes the test. */
export function nextEvent<T = any>(socket: Socket, event: string, test: (value: T) => boolean = () => true): Promise<T> {
  return new Promise((resolve) => {
    const listener = (value: T) => {
      if (!test(value)) return;
      socket.off(event, listener);
      resolve(value);
    };
    socket.on(event, listener);
  });
}
