#!/usr/bin/env bash
# Sets up, builds and starts velmoran with the sample configuration. Extra arguments go to the
# binary (e.g. -l debug).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
exec ./build/bin/velmoran -c config/default.yaml "$@"
