#!/usr/bin/env bash
# Test Secret Service: `start` runs two private session buses under
# $KVR_TEST_RUN_DIR/secret_service, each with its own gnome-keyring daemon
# (secrets only) whose login keyring is made and unlocked with a test
# password: the user's, and a second user's who has none of the user's items.
# It writes their bus addresses to $KVR_TEST_RUN_DIR/secret_service.env
# (DBUS_SESSION_BUS_ADDRESS, OTHER_DBUS_SESSION_BUS_ADDRESS); `stop` ends both
# instances. Nothing of the caller's own session bus or keyring is used.
set -euo pipefail
cmd="${1:-}"
run_dir="${KVR_TEST_RUN_DIR:?KVR_TEST_RUN_DIR must be set}"
base="$run_dir/secret_service"
env_file="$run_dir/secret_service.env"

stop() {
  for name in user other; do
    for f in "$base/$name/keyring.pid" "$base/$name/bus.pid"; do
      [ -f "$f" ] || continue
      pid=$(cat "$f")
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$f"
    done
  done
  rm -f "$env_file"
}

# One bus and keyring daemon in $base/$1; prints the bus address.
start_one() {
  local dir="$base/$1"
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir" "$dir/run"
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # No service folders in the config: nothing is started on demand, so the
  # only Secret Service on the bus is the daemon started below.
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid=3 --print-address=4 \
    3>"$dir/bus.pid" 4>"$dir/bus.address" </dev/null >/dev/null 2>"$dir/bus.log"
  local address
  address=$(head -n1 "$dir/bus.address")
  # --unlock reads the password from standard input and makes the login
  # keyring with it when there is none; the daemon's files stay in $dir.
  printf 'kvr-test-keyring' | env -i PATH="$PATH" HOME="$dir/home" XDG_DATA_HOME="$dir/home/data" \
    XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="$address" \
    gnome-keyring-daemon --unlock --components=secrets --daemonize --control-directory="$dir/run/keyring" \
    >"$dir/keyring.log" 2>&1
  local pid=""
  for _ in $(seq 1 100); do
    pid=$(DBUS_SESSION_BUS_ADDRESS="$address" dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      / org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk '/uint32/ {print $2}') || true
    [ -n "$pid" ] && break
    sleep 0.1
  done
  if [ -z "$pid" ]; then
    cat "$dir/keyring.log" >&2
    echo "secret_service.sh: the keyring daemon did not come up on $address" >&2
    exit 1
  fi
  echo "$pid" > "$dir/keyring.pid"
  echo "$address"
}

start() {
  for tool in dbus-daemon dbus-send gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "secret_service.sh: $tool is not installed" >&2; exit 1; }
  done
  stop
  rm -rf "$base"
  mkdir -p "$base"
  chmod 700 "$base"
  user_address=$(start_one user)
  other_address=$(start_one other)
  umask 077
  cat > "$env_file" <<ENV
DBUS_SESSION_BUS_ADDRESS=$user_address
OTHER_DBUS_SESSION_BUS_ADDRESS=$other_address
ENV
  chmod 644 "$env_file"
  echo "secret_service.sh: started ($user_address; other user $other_address)"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: secret_service.sh start|stop" >&2; exit 2 ;;
esac
