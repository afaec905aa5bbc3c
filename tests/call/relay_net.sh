#!/bin/sh
# Runs a command inside the namespace of in_netns.sh with a TURN server (coturn) on
# 10.231.0.1 and every other UDP path between the namespace's addresses blackholed, so media
# can only flow through the TURN relay. The command sees QUORVEL_TURN_URL, QUORVEL_TURN_USER
# and QUORVEL_TURN_PASSWORD.
#
#   in_netns.sh relay_net.sh COMMAND...
set -e
TURN_PORT=3478
RELAY_PORTS=40000-40199
# Ephemeral ports stay out of the TURN ports, so only the TURN server's traffic passes.
# Where the kernel cannot route by port the test is reported as skipped, as in in_netns.sh.
if ! { echo "50000 60999" > /proc/sys/net/ipv4/ip_local_port_range &&
       ip rule add pref 10 ipproto udp dport $TURN_PORT lookup local &&
       ip rule add pref 11 ipproto udp sport $TURN_PORT lookup local &&
       ip rule add pref 12 ipproto udp dport $RELAY_PORTS lookup local &&
       ip rule add pref 13 ipproto udp sport $RELAY_PORTS lookup local &&
       ip rule add pref 20 ipproto udp to 10.231.0.0/24 blackhole &&
       ip rule add pref 100 lookup local &&
       ip rule del pref 0; } 2>/dev/null; then
  echo "relay_net: cannot route UDP by port in this namespace; skipping" >&2
  exit 77
fi

dir=$(mktemp -d)
turnserver -n --listening-ip 10.231.0.1 --relay-ip 10.231.0.1 --listening-port $TURN_PORT \
  --min-port 40000 --max-port 40199 --lt-cred-mech --user quorvel:relay-test \
  --realm quorvel.test --no-tls --no-dtls --no-cli --no-stun-backward-compatibility \
  --log-file "$dir/turn.log" --simple-log --pidfile "$dir/turn.pid" --verbose \
  >/dev/null 2>&1 &
turn=$!
stop_turn() {
  kill $turn 2>/dev/null || true
  wait $turn 2>/dev/null || true
  rm -rf "$dir"
}
trap stop_turn EXIT
i=0
until grep -q "listener opened on.*10.231.0.1:$TURN_PORT" "$dir/turn.log" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 100 ] || ! kill -0 $turn 2>/dev/null; then
    echo "relay_net: the TURN server did not start" >&2
    cat "$dir/turn.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
rc=0
QUORVEL_TURN_URL="turn:10.231.0.1:$TURN_PORT?transport=udp" QUORVEL_TURN_USER=quorvel \
QUORVEL_TURN_PASSWORD=relay-test "$@" || rc=$?
trap - EXIT
stop_turn
exit $rc
