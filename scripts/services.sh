# Headless services for the tests: PulseAudio with null sinks of 2, 6 and 8
# channels, a D-Bus session bus with a Secret Service (gnome-keyring, its
# login keyring unlocked with $QV_KEYRING_PASSWORD), Xvfb and a JACK server
# with the dummy driver.
# Everything lives under one private folder ($QV_SERVICES_DIR) and private
# names, so parallel runs and the developer's own desktop are left alone.
# Source this file, call qv_services_start, and qv_services_stop on exit.

QV_SERVICE_PIDS=()

qv_wait_for() {  # qv_wait_for TRIES CMD...: polls CMD every 50 ms
  local tries=$1; shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

qv_services_start() {
  QV_SERVICES_DIR=$(mktemp -d /tmp/qv-services.XXXXXX)
  export QV_SERVICES_DIR
  local W=$QV_SERVICES_DIR
  mkdir -p "$W/run" "$W/home" "$W/cache" "$W/config" "$W/data" && chmod 700 "$W/run"
  # GTK, WebKit and Chromium write per-user caches: keep them out of $HOME.
  export XDG_RUNTIME_DIR="$W/run" XDG_CACHE_HOME="$W/cache" XDG_CONFIG_HOME="$W/config" XDG_DATA_HOME="$W/data"

  HOME="$W/home" pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes \
    --log-target=file:"$W/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1" \
    -L "module-null-sink sink_name=test_stereo channels=2 rate=48000 sink_properties=device.description=Test_Stereo" \
    -L "module-null-sink sink_name=test_51 channels=6 rate=48000 channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right sink_properties=device.description=Test_5.1" \
    -L "module-null-sink sink_name=test_71 channels=8 rate=48000 channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right sink_properties=device.description=Test_7.1" \
    || { echo "PulseAudio did not start; see $W/pulse.log" >&2; return 1; }
  qv_wait_for 100 pactl info || { echo "PulseAudio does not answer" >&2; return 1; }
  QV_SERVICE_PIDS+=("$(cat "$XDG_RUNTIME_DIR/pulse/pid")")
  pactl set-default-sink test_stereo >/dev/null
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"

  dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$W/bus.addr" 4>"$W/bus.pid"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$W/bus.addr")
  export DBUS_SESSION_BUS_ADDRESS
  QV_SERVICE_PIDS+=("$(head -n1 "$W/bus.pid")")

  # The Secret Service of the sign-in tokens: a login keyring under the
  # private data folder, created and unlocked with a known test password.
  export QV_KEYRING_PASSWORD=qv-test-keyring
  printf %s "$QV_KEYRING_PASSWORD" | HOME="$W/home" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$W/keyring.log" 2>&1 &
  QV_SERVICE_PIDS+=("$!")
  qv_wait_for 200 sh -c 'gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true' \
    || { echo "gnome-keyring did not start; see $W/keyring.log" >&2; return 1; }

  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$W/display" >"$W/xvfb.log" 2>&1 &
  QV_SERVICE_PIDS+=("$!")
  qv_wait_for 200 test -s "$W/display" || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$W/display")"

  qv_clear_stale_jack
  export JACK_DEFAULT_SERVER="qv$$"
  # Clients (jack_lsp below, the tests) must never autostart a server of
  # their own: one started from a ~/.jackdrc would outlive the run.
  export JACK_NO_START_SERVER=1
  jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 >"$W/jackd.log" 2>&1 &
  QV_SERVICE_PIDS+=("$!")
  # A client open waits without limit on JACK's shared state: ask with one.
  qv_wait_for 200 timeout 5 jack_lsp || { echo "JACK did not start; see $W/jackd.log" >&2; return 1; }
  export NO_AT_BRIDGE=1
}

# JACK keeps a registry of servers, the lock guarding it and a metadata
# database under /dev/shm, all shared by every JACK program of the machine.
# Servers and clients killed outside a clean exit leave entries the registry
# (eight places) never frees, and at worst a lock held for good, after which
# every client open waits forever. scripts/test runs in a /dev/shm and IPC
# namespace of its own where it can; elsewhere, what is left is cleared here
# when no JACK server runs at all.
qv_clear_stale_jack() {
  pgrep -x jackd >/dev/null 2>&1 && return 0
  pgrep -x jackdbus >/dev/null 2>&1 && return 0
  local u; u=$(id -u)
  rm -rf /dev/shm/jack-shm-registry "/dev/shm/jack_db-$u" 2>/dev/null || true
  find /dev/shm -maxdepth 1 \( -name "jack_*_${u}_*" -o -name "jack_sem.${u}_*" -o -name "jack-${u}-*" \) \
    -user "$u" -delete 2>/dev/null || true
}

qv_services_stop() {
  local p
  for p in "${QV_SERVICE_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${QV_SERVICE_PIDS[@]}"; do
    for _ in $(seq 40); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$p" 2>/dev/null || true
  done
  QV_SERVICE_PIDS=()
  [ -n "${QV_SERVICES_DIR:-}" ] && rm -rf "$QV_SERVICES_DIR"
}
