#!/usr/bin/env bash
# Builds the server if needed and runs it; arguments go to the server. It builds all that
# `cmake --install` installs (both programs and their man pages), so an install works next.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --target programs
exec "${QUORVEL_BUILD_DIR:-build}/quorvel-server" "$@"
