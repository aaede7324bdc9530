#!/usr/bin/env bash
# Runs the Windows serial port tests that need a real COM port, under Wine.
# A pseudo-terminal is mapped as COM7 of a throwaway Wine prefix, with a peer
# on its other side: an echo process, and then (when -emulator is given) the
# ESP32-C3 emulator. The test program learns the port and its peer from
# SP_TEST_COM_PORT and SP_TEST_COM_PEER.
#
#   tests/windows/com-port.sh [-emulator build/esp32c3-emulator] platform_windows_test.exe [test args...]
#
# Without test arguments only the COM port tests run. The exit status is the
# test program's (the first failing run's).
set -euo pipefail

usage() {
  echo "usage: $0 [-emulator PATH] TEST_PROGRAM [test args...]" >&2
  exit 2
}

emulator=
if [[ ${1:-} == -emulator ]]; then
  [[ $# -ge 2 ]] || usage
  emulator=$2
  shift 2
fi
[[ $# -ge 1 ]] || usage
program=$1
shift
args=("$@")
[[ ${#args[@]} -gt 0 ]] || args=(--gtest_filter='ComPort*')

wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
port=COM7

work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=${WINEDEBUG:--all}
peer_pid=

stop_peer() {
  if [[ -n $peer_pid ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
    peer_pid=
  fi
}

cleanup() {
  stop_peer
  if [[ -d $WINEPREFIX ]]; then "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# An echo on a new pseudo-terminal; it keeps the terminal's own side open, so
# the port never sees a hang-up between the test's opens.
echo_peer='
import os, pty, tty
master, slave = pty.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
while True:
    os.write(master, os.read(master, 4096))
'

# Starts the peer command, waits for the terminal path it prints first, maps
# that as the port and runs the test program with `peer` as its peer.
run_with_peer() {
  local peer=$1
  shift
  local out=$work/$peer.out
  "$@" >"$out" &
  peer_pid=$!
  local tty='' tries=0
  until tty=$(head -n 1 "$out") && [[ -n $tty ]]; do
    if ! kill -0 "$peer_pid" 2>/dev/null || ((++tries > 100)); then
      echo "com-port.sh: the $peer peer printed no terminal path" >&2
      return 1
    fi
    sleep 0.1
  done
  # Wine reads its port map when its server starts: the server that wrote
  # the map is ended first.
  "$wine" reg add 'HKLM\Software\Wine\Ports' /v "$port" /t REG_SZ /d "$tty" /f >/dev/null || return 1
  "$wineserver" -k || true
  "$wineserver" -w
  local status=0
  SP_TEST_COM_PORT=$port SP_TEST_COM_PEER=$peer "$wine" "$program" "${args[@]}" || status=$?
  "$wineserver" -k || true
  stop_peer
  return "$status"
}

status=0
run_with_peer echo python3 -u -c "$echo_peer" || status=$?
if [[ -n $emulator ]]; then
  emulated=0
  run_with_peer esp32c3 "$emulator" || emulated=$?
  [[ $status -ne 0 ]] || status=$emulated
fi
exit "$status"
