#!/usr/bin/env bash
# Sets up, builds and runs the updater against the bundled simulated peers
# (no hardware or outside server needed). The store goes to a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything the demo makes in the temporary folder goes when it ends, also
# when a step fails; a STORE given by the caller is the caller's and stays.
SCRATCH=()
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  if [ ${#SCRATCH[@]} -gt 0 ]; then rm -rf "${SCRATCH[@]}"; fi
}
trap cleanup EXIT
scratch_dir() {  # scratch_dir VAR PREFIX: a new folder, removed at the end
  local dir
  dir=$(mktemp -d "/tmp/$2.XXXXXX")
  SCRATCH+=("$dir")
  printf -v "$1" '%s' "$dir"
}

echo "== building (the first build takes several minutes)"
bash scripts/build.sh
if [ -z "${STORE:-}" ]; then scratch_dir STORE torvelin-demo; fi
echo "== updater -h"
./build/updater -h || true
echo
echo "== updater -I -i $STORE   (creates the store)"
./build/updater -I -i "$STORE"
echo "== store created:"
find "$STORE" -maxdepth 2 | sort

echo
echo "== bundled update server on loopback, serving a small generated firmware folder"
scratch_dir FIRMWARE torvelin-firmware
DEMO_SERIAL=1234ABCD
mkdir -p "$FIRMWARE/$DEMO_SERIAL"
for bv in 100:1.0.0 200:2.9.15 250:2.10.3; do
  ./build/birdtool -o "$FIRMWARE/$DEMO_SERIAL/${bv%%:*}.bird" --loader-pattern 0x10000000:64 \
    --firmware-pattern 0:1024 --build "${bv%%:*}" --version "${bv##*:}" --serial "$DEMO_SERIAL" --model VT-DEMO
done
echo "eyJhbGciOiJub25lIn0.eyJmZWF0dXJlcyI6WyJkZW1vIl19.ZGVtby1zaWduYXR1cmU" >"$FIRMWARE/$DEMO_SERIAL/token.jwt"
./build/update-server --root "$FIRMWARE" --port 0 >"$FIRMWARE/server.out" 2>"$FIRMWARE/server.log" &
SERVER_PID=$!
for _ in $(seq 100); do grep -q listening "$FIRMWARE/server.out" && break; sleep 0.1; done
cat "$FIRMWARE/server.out"
SERVER_PORT=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$FIRMWARE/server.out")
echo "== updater -B -d $DEMO_SERIAL   (builds the server offers)"
./build/updater -u "127.0.0.1:$SERVER_PORT" -i "$STORE" -B -d "$DEMO_SERIAL"
echo "== updater -B -d $DEMO_SERIAL --json   (the same as one JSON document, for scripts)"
./build/updater -u "127.0.0.1:$SERVER_PORT" -i "$STORE" -B -d "$DEMO_SERIAL" --json
echo "== updater -G -d $DEMO_SERIAL   (download the latest build into the store)"
./build/updater -u "127.0.0.1:$SERVER_PORT" -i "$STORE" -G -d "$DEMO_SERIAL"
echo "== updater -L -d $DEMO_SERIAL   (builds in the store)"
./build/updater -u "127.0.0.1:$SERVER_PORT" -i "$STORE" -L -d "$DEMO_SERIAL"
echo "== updater -C -f <the downloaded image>   (check it)"
./build/updater -i "$STORE" -C -f "$STORE/updater/$DEMO_SERIAL/250.bird"
echo "== updater -I -d $DEMO_SERIAL   (what the store holds for the device)"
./build/updater -i "$STORE" -I -d "$DEMO_SERIAL"
kill "$SERVER_PID"
wait "$SERVER_PID" || true
SERVER_PID=""
echo "== server log:"
cat "$FIRMWARE/server.log"

# Device discovery against simulated devices. device-sim runs the updater with
# its devices visible and exits with the updater's status; the updater always
# runs in a network namespace of its own, so UDP discovery (-t TCPIP, and the
# TCP/IP search of -r after a USB miss) never reaches this machine's network.
# Status 125 means device-sim could not set the devices up (it needs network
# namespaces: root or user namespaces); the step is then skipped.
sim_run() {
  local status=0
  ./build/device-sim "$@" || status=$?
  if [ "$status" -eq 125 ]; then
    echo "(skipped: device-sim could not set up the simulated devices, see above)"
    return 0
  fi
  return "$status"
}
echo
echo "== device-sim --usb ... -- updater -D   (two devices on an emulated USB bus)"
sim_run --usb --serial 40F5849A --version 2.10.4 --build 1500 --name Bench \
        --device --usb --serial 1234ABCD --model 0x11 --version 2.10.3 \
        -- ./build/updater -i "$STORE" -D
echo "== device-sim --usb ... -- updater -D -r 52000001 -t USB   (the modules behind a routing device)"
sim_run --usb --serial 52000001 --address 2 --model 3 \
        --module 0x10 --serial 52000010 --module 0x12 --serial 52000012 --version 2.10.4 \
        -- ./build/updater -i "$STORE" -D -r 52000001 -t USB
echo "== device-sim --netns ... -- updater -D -t TCPIP   (UDP discovery inside network namespaces)"
sim_run --netns --serial 11111111 --model 13 --device --serial 22222222 --address 6 --name Remote \
        -- ./build/updater -i "$STORE" -D -t TCPIP
echo "== device-sim --netns ... -- link-share, link-share --find   (one device, two programs, local discovery)"
# link-share publishes the device; a second program finds the server and asks
# the device through it; the first then stops on SIGTERM.
sim_run --netns --serial 40F5849A -- sh -c '
  ./build/link-share -t tcp 40F5849A & share=$!
  for i in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.5; ./build/link-share --find | grep -q "^server" && break
  done
  ./build/link-share --find; status=$?
  kill $share; wait $share; exit $status'

# Firmware update end to end against a simulated device on the emulated USB
# bus: the bundled update server runs beside the updater in device-sim's
# namespace, -G downloads the device's latest build and -U installs it (the
# loader leaves the bus and comes back), then the updater confirms the
# version and build the device runs.
scratch_dir UPD_FIRMWARE torvelin-update
mkdir -p "$UPD_FIRMWARE/40F5849A"
./build/birdtool -o "$UPD_FIRMWARE/40F5849A/3001.bird" --loader-pattern 0x10000000:300 --flags 2 \
  --firmware-pattern 0x8000:3000 --serial-offsets 0x8200:0x8220 --build 3001 --version 2.13.1 \
  --serial FFFFFFFF --model VT-Gateway --descriptor 2.13.1:3001:Fresh >/dev/null
cat >"$UPD_FIRMWARE/run.sh" <<'SCRIPT'
# $1 firmware folder, $2 store: serve the folder, then download and install.
./build/update-server --root "$1" --port 0 >"$1/server.out" 2>"$1/server.log" & pid=$!
for _ in $(seq 100); do grep -q listening "$1/server.out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$1/server.out")
./build/updater -i "$2" -u "127.0.0.1:$port" -G -U -d 40F5849A; status=$?
kill "$pid"; wait "$pid" 2>/dev/null
exit "$status"
SCRIPT
echo "== device-sim --usb ... -- updater -G -U -d 40F5849A   (download, install, confirm over emulated USB)"
sim_run --usb --serial 40F5849A --version 2.12.0 --build 1000 --down 100 \
        -- /bin/sh "$UPD_FIRMWARE/run.sh" "$UPD_FIRMWARE" "$STORE"
echo "== device-sim --usb ... -- updater -U -d 52000010 -r 52000001 -f ...   (routed through a routing device)"
sim_run --usb --serial 52000001 --address 2 --model 3 --module 0x10 --serial 52000010 --down 100 \
        -- ./build/updater -i "$STORE" -U -d 52000010 -r 52000001 -f "$UPD_FIRMWARE/40F5849A/3001.bird"

# Every out-of-date device at once: four devices on the emulated USB bus, the
# server's latest build 3001 for each, updated side by side (--jobs 4).
# 40F5849A and 00C0FFEE run older builds and are updated; 0BADCAFE already
# runs 3001; 1234ABCD runs an older build but refuses every checksum of its
# second firmware unit (device-sim's fault bad-sum), so its update fails
# without stopping the others and the run ends with status 1. The image is
# downloaded once for all of them. The dry run before it changes nothing; the
# run after it updates 1234ABCD (its fault was for one session) from the
# image already in the store, with progress events on standard error.
for sn in 0BADCAFE 1234ABCD 00C0FFEE; do
  mkdir -p "$UPD_FIRMWARE/$sn"
  cp "$UPD_FIRMWARE/40F5849A/3001.bird" "$UPD_FIRMWARE/$sn/"
done
scratch_dir FLEET_STORE torvelin-fleet-store
cat >"$UPD_FIRMWARE/fleet.sh" <<'SCRIPT'
# $1 firmware folder, $2 store: serve the folder, list, dry run, update.
./build/update-server --root "$1" --port 0 >"$1/server.out" 2>"$1/server.log" & pid=$!
for _ in $(seq 100); do grep -q listening "$1/server.out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$1/server.out")
echo "-- updater -D --outdated"
./build/updater -i "$2" -u "127.0.0.1:$port" -D --outdated
echo "-- updater -G -U --outdated --dry-run"
./build/updater -i "$2" -u "127.0.0.1:$port" -G -U --outdated --dry-run
echo "-- updater -G -U --outdated --jobs 4"
./build/updater -i "$2" -u "127.0.0.1:$port" -G -U --outdated --jobs 4; status=$?
echo "-- updater -G -U --outdated --jobs 4 --progress json"
./build/updater -i "$2" -u "127.0.0.1:$port" -G -U --outdated --jobs 4 --progress json
kill "$pid"; wait "$pid" 2>/dev/null
exit "$status"
SCRIPT
echo "== device-sim --usb x4 -- updater -G -U --outdated --jobs 4   (in parallel; one current, one failing on purpose)"
fleet_status=0
sim_run --usb --serial 40F5849A --version 2.10.4 --build 777 --down 100 \
        --device --usb --serial 0BADCAFE --version 2.13.1 --build 3001 --down 100 \
        --device --usb --serial 1234ABCD --version 2.10.0 --build 500 --down 100 --fault bad-sum=2:5 \
        --device --usb --serial 00C0FFEE --version 2.10.4 --build 800 --down 100 \
        -- /bin/sh "$UPD_FIRMWARE/fleet.sh" "$UPD_FIRMWARE" "$FLEET_STORE" || fleet_status=$?
echo "(exit status $fleet_status: 1234ABCD failed on purpose)"

# Recovery of an i.MX-based device whose firmware does not run: device-sim
# serves its boot ROM on USB HID on the emulated bus. The updater fetches the
# default recovery loader from the bundled server, loads and starts it over
# the Serial Download Protocol, prints the identifier the loader reports
# (-N, which resets the device into its boot ROM again), then recovers it:
# the server names the device and build for that identifier, and the loader
# takes the build's firmware; device-sim shows the device running it.
scratch_dir IMX_FIRMWARE torvelin-imx
scratch_dir IMX_STORE torvelin-imx-store
mkdir -p "$IMX_FIRMWARE/DEADDEAD" "$IMX_FIRMWARE/40F5849A"
./build/birdtool -o "$IMX_FIRMWARE/DEADDEAD/900.bird" --loader-pattern 0x20000400:3000 --loader-start 0x20000400 \
  --build 900 --version 1.0.0 --serial DEADDEAD --model VT-Loader >/dev/null
./build/birdtool -o "$IMX_FIRMWARE/40F5849A/3001.bird" --loader-pattern 0x20000400:3000 \
  --firmware-pattern 0x60000000:5000 --build 3001 --version 2.13.1 --serial 40F5849A --model VT-Gateway \
  --descriptor 2.13.1:3001:Recovered >/dev/null
echo "99AABBCC 55667788 11223344 0A1B2C3D 40F5849A 3001" >"$IMX_FIRMWARE/fingerprints"
cat >"$IMX_FIRMWARE/run.sh" <<'SCRIPT'
# $1 firmware folder, $2 store: serve the folder, print the identifier, recover.
./build/update-server --root "$1" --port 0 >"$1/server.out" 2>"$1/server.log" & pid=$!
for _ in $(seq 100); do grep -q listening "$1/server.out" && break; sleep 0.1; done
port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$1/server.out")
echo "-- updater -N -s USB"
./build/updater -i "$2" -u "127.0.0.1:$port" -N -s USB; status=$?
if [ "$status" -eq 0 ]; then
  echo "-- updater -U -t RECOVER -s USB"
  ./build/updater -i "$2" -u "127.0.0.1:$port" -U -t RECOVER -s USB; status=$?
fi
kill "$pid"; wait "$pid" 2>/dev/null
exit "$status"
SCRIPT
echo "== device-sim --imx-rom ... -- updater -N, then -U -t RECOVER -s USB   (i.MX boot ROM on emulated USB HID)"
sim_run --imx-rom --serial 40F5849A --loader-no-serial --down 100 \
        -- /bin/sh "$IMX_FIRMWARE/run.sh" "$IMX_FIRMWARE" "$IMX_STORE"
