#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder at its own level or above.
# The layers, lowest first; a folder may include its own headers and those of lower layers.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A layer=(
  [common]=0 [version]=0
  [net]=1 [tlstrust]=1
  [ws]=2 [http]=2
  [broker]=2
  [relay]=3 [wire]=3
  [server]=4
  [admin]=5
  [shell]=6 [client]=6
)

status=0
for dir in */; do
  dir=${dir%/}
  if [[ -z ${layer[$dir]+set} ]]; then
    echo "src/$dir: folder missing from the layer table in scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line target; do
    used=${target%%/*}
    [[ $used == "$dir" ]] && continue
    if [[ -z ${layer[$used]+set} ]]; then
      echo "$file:$line: includes \"$target\" from a folder outside the layer table" >&2
      status=1
    elif ((layer[$used] >= layer[$dir])); then
      echo "$file:$line: $dir (layer ${layer[$dir]}) must not include \"$target\" (layer ${layer[$used]})" >&2
      status=1
    fi
  done < <(grep -HnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' -r "$dir" --include='*.h' --include='*.cpp' --include='*.in' |
           sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+)"$/:\1/')
done
exit $status
