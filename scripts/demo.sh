#!/usr/bin/env bash
# Sets up, builds and runs the updater against the bundled simulated peers
# (no hardware or outside server needed). The store goes to a scratch folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
STORE=${STORE:-$(mktemp -d /tmp/torvelin-demo.XXXXXX)}
echo "== updater -h"
./build/updater -h || true
echo
echo "== updater -I -i $STORE   (creates the store)"
./build/updater -I -i "$STORE"
echo "== store created:"
find "$STORE" -maxdepth 2 | sort
