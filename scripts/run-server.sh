#!/usr/bin/env bash
# Builds the server if needed and runs it; arguments go to the server.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target quorvel-server
exec "${QUORVEL_BUILD_DIR:-build}/quorvel-server" "$@"
