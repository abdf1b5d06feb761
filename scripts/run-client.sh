#!/usr/bin/env bash
# Builds the client if needed and runs it; arguments go to the client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target quorvel
exec "${QUORVEL_BUILD_DIR:-build}/quorvel" "$@"
