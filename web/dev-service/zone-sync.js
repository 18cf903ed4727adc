// @ts-check
// The zone-synchronisation endpoint: Socket.IO namespace "/connectedzone".
// It keeps, per zone, the newest zone and queue state any device reported
// (a fresh zone starts from the initial records) and the zone's device list;
// relays queue, volume and notify messages to the zone's other devices; tells
// the devices that do not play the zone its state whenever the playing one
// reports a change;
// handles device activation; and records listening reports. The messages it
// sends itself are stamped with its own clock, whatever the clients send.

export const ZONE_NAMESPACE = "/connectedzone";
export const PROTOCOL_VERSION = "0.0.1";
/** `deviceId` of the messages the service itself sends. */
export const SERVICE_DEVICE_ID = "service";

const RELAYED = new Set([
  "queue:init",
  "queue:update",
  "queue:play",
  "queue:pause",
  "queue:seek",
  "queue:previous",
  "queue:next",
  "queue:repeat",
  "queue:shuffle",
  "volume:set-volume",
  "volume:up",
  "volume:down",
]);
/** Zone and queue state of a zone no device has reported on yet. */
export function initialZoneState() {
  return {
    version: 0,
    volume: 0.5,
    playStatus: 1, // STOPPED
    playingQueueIndex: 0,
    positionMs: 0,
    positionMeasuredAt: 0,
    repeat: 2, // QUEUE
    shuffle: 1, // OFF
  };
}
export function initialQueueState() {
  return { version: 0, queue: [] };
}

const REPORTS = new Set(["song:started", "song:progress", "song:ended", "playlist:played"]);

/**
 * @typedef {{
 *   zoneState: any,
 *   queueState: any,
 *   devices: Map<string, any>,
 *   sockets: Set<import("socket.io").Socket>,
 *   lastStamp: number,
 * }} ZoneRuntime
 */

/** @param {unknown} value @returns {value is Record<string, any>} */
function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** @param {any} value @returns {number} */
function versionOf(value) {
  return isObject(value) && typeof value.version === "number" ? value.version : 0;
}

/**
 * @param {import("socket.io").Namespace} namespace
 * @param {{
 *   now: () => number,
 *   authenticate: (accessToken: unknown) => { id: string, accountId: string } | undefined,
 *   findZone: (zoneId: unknown) => { id: string, accountId: string } | undefined,
 *   record: (report: { type: string, zoneId: string, deviceId: string, message: unknown }) => void,
 * }} deps
 */
export function attachZoneSync(namespace, deps) {
  /** @type {Map<string, ZoneRuntime>} */
  const zones = new Map();
  /** Devices whose messages the service takes but does not acknowledge (for tests). */
  const unacknowledged = new Set();

  /** @param {string} zoneId */
  function zoneRuntime(zoneId) {
    let zone = zones.get(zoneId);
    if (!zone) {
      zone = {
        zoneState: initialZoneState(),
        queueState: initialQueueState(),
        devices: new Map(),
        sockets: new Set(),
        lastStamp: 0,
      };
      zones.set(zoneId, zone);
    }
    return zone;
  }

  /**
   * The service's own clock, strictly increasing per zone. What clients
   * send never moves it: a client whose clock runs ahead must not push the
   * stamps of every later message into the future.
   * @param {ZoneRuntime} zone
   */
  function stamp(zone) {
    zone.lastStamp = Math.max(deps.now(), zone.lastStamp + 1);
    return zone.lastStamp;
  }

  /** @param {string} zoneId @param {ZoneRuntime} zone @param {string} type @param {string[]} recipient @param {object} payload */
  function serviceMessage(zoneId, zone, type, recipient, payload) {
    return {
      type,
      protocolVersion: PROTOCOL_VERSION,
      zoneId,
      deviceId: SERVICE_DEVICE_ID,
      recipient,
      stateUpdateId: stamp(zone),
      ...payload,
    };
  }

  /** @param {ZoneRuntime} zone @param {string[]} recipient @param {import("socket.io").Socket} [except] */
  function socketsFor(zone, recipient, except) {
    return [...zone.sockets].filter(
      (s) => s !== except && (recipient.length === 0 || recipient.includes(s.data.deviceId)),
    );
  }

  /** @param {string} zoneId @param {ZoneRuntime} zone @param {string} type @param {string[]} recipient @param {object} payload */
  function sendFromService(zoneId, zone, type, recipient, payload) {
    const message = serviceMessage(zoneId, zone, type, recipient, payload);
    for (const socket of socketsFor(zone, recipient)) socket.emit(type, message);
    return message;
  }

  /** @param {string} zoneId @param {ZoneRuntime} zone */
  function syncDevices(zoneId, zone) {
    sendFromService(zoneId, zone, "device:sync", [], { devices: [...zone.devices.values()] });
  }

  /** @param {string} zoneId @param {ZoneRuntime} zone @param {string} deviceId */
  function syncQueue(zoneId, zone, deviceId) {
    const payload = {
      zoneState: zone.zoneState,
      queueState: zone.queueState,
      devices: [...zone.devices.values()],
      ...(zone.devices.has(deviceId) ? { deviceState: zone.devices.get(deviceId) } : {}),
    };
    sendFromService(zoneId, zone, "queue:sync", [deviceId], payload);
  }

  /**
   * Takes a device's own record; answers whether the zone's device list
   * changed in a way the other devices should hear about. A new
   * `lastCommunicationStateUpdateId` counts: the others judge from it
   * whether the device is still there.
   * @param {ZoneRuntime} zone @param {string} deviceId @param {any} deviceState
   */
  function upsertDevice(zone, deviceId, deviceState) {
    if (!isObject(deviceState)) return false;
    const before = zone.devices.get(deviceId);
    /** @type {Record<string, any>} */
    const after = { ...deviceState, deviceId };
    zone.devices.set(deviceId, after);
    return (
      !before ||
      before.name !== after.name ||
      before.isActive !== after.isActive ||
      before.type !== after.type ||
      before.lastCommunicationStateUpdateId !== after.lastCommunicationStateUpdateId
    );
  }

  /**
   * Keeps whichever zone and queue state is newer; answers whether the
   * message's was. @param {ZoneRuntime} zone @param {any} message
   */
  function adoptNewer(zone, message) {
    let adopted = false;
    if (isObject(message.zoneState) && versionOf(message.zoneState) > versionOf(zone.zoneState)) {
      zone.zoneState = message.zoneState;
      adopted = true;
    }
    if (isObject(message.queueState) && versionOf(message.queueState) > versionOf(zone.queueState)) {
      zone.queueState = message.queueState;
      adopted = true;
    }
    return adopted;
  }

  /**
   * Each connected device of the zone that is not playing it, the sender
   * aside, gets the zone's new state: an inactive device takes no other
   * message, and shows what the zone plays only from a "queue:sync".
   * @param {string} zoneId @param {ZoneRuntime} zone @param {string} senderId
   */
  function syncInactive(zoneId, zone, senderId) {
    const listening = new Set([...zone.sockets].map((s) => s.data.deviceId));
    for (const [id, device] of zone.devices) {
      if (id !== senderId && listening.has(id) && device.isActive !== true) syncQueue(zoneId, zone, id);
    }
  }

  namespace.use((socket, next) => {
    const auth = socket.handshake.auth ?? {};
    const user = deps.authenticate(auth.accessToken);
    if (!user) return next(new Error("Unauthorized"));
    if (typeof auth.deviceId !== "string" || auth.deviceId === "") return next(new Error("deviceId is required"));
    const zone = deps.findZone(auth.zoneId);
    if (!zone || zone.accountId !== user.accountId) return next(new Error("Zone not found"));
    socket.data = { zoneId: zone.id, deviceId: auth.deviceId, userId: user.id };
    next();
  });

  namespace.on("connection", (socket) => {
    const { zoneId, deviceId } = socket.data;
    const zone = zoneRuntime(zoneId);
    zone.sockets.add(socket);
    socket.on("disconnect", () => zone.sockets.delete(socket));

    socket.onAny((event, ...args) => {
      const ack = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
      const message = args[0];
      let error;
      if (!isObject(message) || message.type !== event) {
        error = "Malformed message";
      } else if (message.zoneId !== zoneId || message.deviceId !== deviceId) {
        error = "Message does not match the connection's zone and device";
      } else {
        error = handle(socket, zone, message);
      }
      if (unacknowledged.has(deviceId)) return;
      ack?.(error ? { timestamp: deps.now(), error } : { timestamp: deps.now() });
    });

    socket.emit("ack", serviceMessage(zoneId, zone, "ack", [deviceId], { timestamp: deps.now() }));
  });

  /**
   * @param {import("socket.io").Socket} socket @param {ZoneRuntime} zone @param {Record<string, any>} message
   * @returns {string | undefined} an error text for the acknowledgement
   */
  function handle(socket, zone, message) {
    const { zoneId, deviceId } = socket.data;
    const recipient = Array.isArray(message.recipient) ? message.recipient.filter((r) => typeof r === "string") : [];

    if (RELAYED.has(message.type)) {
      for (const other of socketsFor(zone, recipient, socket)) other.emit(message.type, message);
      return undefined;
    }
    if (REPORTS.has(message.type)) {
      deps.record({ type: message.type, zoneId, deviceId, message });
      return undefined;
    }
    switch (message.type) {
      case "connection:hello": {
        upsertDevice(zone, deviceId, message.deviceState);
        adoptNewer(zone, message);
        for (const previous of Array.isArray(message.previousDeviceIds) ? message.previousDeviceIds : []) {
          const connected = [...zone.sockets].some((s) => s.data.deviceId === previous);
          if (previous !== deviceId && !connected) zone.devices.delete(previous);
        }
        // A device that is behind, or that is not playing the zone, gets the
        // zone's whole state (a fresh zone's initial one included): it adopts
        // it and decides from it whether to activate. An active device that
        // is up to date keeps playing undisturbed.
        const behind =
          versionOf(zone.zoneState) > versionOf(message.zoneState) ||
          versionOf(zone.queueState) > versionOf(message.queueState);
        const inactive = !isObject(message.deviceState) || message.deviceState.isActive !== true;
        if (behind || inactive) syncQueue(zoneId, zone, deviceId);
        syncDevices(zoneId, zone);
        return undefined;
      }
      case "connection:notify": {
        // The zone's player is the device the service holds as active (a
        // device that was just deactivated may still claim otherwise).
        const fromPlayer = zone.devices.get(deviceId)?.isActive === true;
        if (adoptNewer(zone, message) && fromPlayer) syncInactive(zoneId, zone, deviceId);
        // The others hear it (so each can tell when it last heard anyone) ...
        for (const other of socketsFor(zone, recipient, socket)) other.volatile.emit(message.type, message);
        // ... and learn from the device list when this device last heard anyone.
        if (upsertDevice(zone, deviceId, message.deviceState)) syncDevices(zoneId, zone);
        return undefined;
      }
      case "connection:goodbye": {
        zone.devices.delete(deviceId);
        syncDevices(zoneId, zone);
        return undefined;
      }
      case "device:activate":
        return activate(socket, zone, message, recipient);
      case "error":
        deps.record({ type: message.type, zoneId, deviceId, message });
        return undefined;
      default:
        return `Unknown message type: ${String(message.type)}`;
    }
  }

  /**
   * Makes the one recipient the zone's active device. Another device is told
   * by relaying the message; a device that asks for itself gets a
   * "queue:sync" carrying its now active state. Devices that were active get
   * "device:deactivate".
   * @param {import("socket.io").Socket} socket @param {ZoneRuntime} zone @param {Record<string, any>} message @param {string[]} recipient
   */
  function activate(socket, zone, message, recipient) {
    const { zoneId, deviceId } = socket.data;
    if (recipient.length !== 1) return "device:activate needs exactly one recipient";
    const [target] = recipient;
    if (!zone.devices.has(target)) return `Unknown device: ${target}`;
    const version = stamp(zone);
    const previouslyActive = [];
    for (const [id, device] of zone.devices) {
      if (id === target) {
        zone.devices.set(id, { ...device, isActive: true, activeAt: version, version });
      } else if (device.isActive) {
        previouslyActive.push(id);
        zone.devices.set(id, { ...device, isActive: false, version });
      }
    }
    if (target === deviceId) {
      syncQueue(zoneId, zone, target);
    } else {
      for (const other of socketsFor(zone, [target], socket)) other.emit(message.type, message);
    }
    if (previouslyActive.length > 0) sendFromService(zoneId, zone, "device:deactivate", previouslyActive, {});
    syncDevices(zoneId, zone);
    return undefined;
  }

  return {
    /** The service's view of a zone, for tests. @param {string} zoneId */
    snapshot(zoneId) {
      const zone = zones.get(zoneId);
      if (!zone) return { zoneState: initialZoneState(), queueState: initialQueueState(), devices: [], connectedDeviceIds: [] };
      return {
        zoneState: zone.zoneState,
        queueState: zone.queueState,
        devices: [...zone.devices.values()],
        connectedDeviceIds: [...zone.sockets].map((s) => s.data.deviceId),
      };
    },
    /** Sends a message of the service's own to a zone's devices. @param {string} zoneId @param {string} type @param {string[]} recipient @param {object} payload */
    send(zoneId, type, recipient, payload) {
      return sendFromService(zoneId, zoneRuntime(zoneId), type, recipient, payload);
    },
    /**
     * Closes the transport of matching connections, as a network loss would;
     * the clients reconnect by themselves.
     * @param {{ zoneId?: string, deviceId?: string }} filter
     */
    dropSockets(filter) {
      let dropped = 0;
      for (const [zoneId, zone] of zones) {
        if (filter.zoneId && filter.zoneId !== zoneId) continue;
        for (const socket of [...zone.sockets]) {
          if (filter.deviceId && filter.deviceId !== socket.data.deviceId) continue;
          socket.conn.close();
          dropped += 1;
        }
      }
      return dropped;
    },
    /**
     * Ends matching connections from the service's side ("io server
     * disconnect"): Socket.IO's client does not reconnect by itself after it.
     * @param {{ zoneId?: string, deviceId?: string }} filter
     */
    disconnectSockets(filter) {
      let ended = 0;
      for (const [zoneId, zone] of zones) {
        if (filter.zoneId && filter.zoneId !== zoneId) continue;
        for (const socket of [...zone.sockets]) {
          if (filter.deviceId && filter.deviceId !== socket.data.deviceId) continue;
          socket.disconnect(true);
          ended += 1;
        }
      }
      return ended;
    },
    /**
     * Stops (or resumes) acknowledging a device's messages; they are still handled.
     * @param {string} deviceId @param {boolean} hold
     */
    holdAcknowledgements(deviceId, hold) {
      if (hold) unacknowledged.add(deviceId);
      else unacknowledged.delete(deviceId);
      return [...unacknowledged];
    },
    /** Ends every connection of a zone that no longer exists. @param {string} zoneId */
    closeZone(zoneId) {
      const zone = zones.get(zoneId);
      if (!zone) return;
      for (const socket of zone.sockets) socket.disconnect(true);
      zones.delete(zoneId);
    },
  };
}
