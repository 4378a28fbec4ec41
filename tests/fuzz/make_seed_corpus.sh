#!/usr/bin/env bash
# Remakes the seed corpus in tests/fuzz/corpus from a build folder that holds
# fuzz_write_seeds and marathon_gen (the fuzz preset's build/fuzz by default):
# the hand-made seeds and a few small generated marathons of both protocols.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/fuzz}"
corpus="$here/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
"$build/tests/fuzz/fuzz_write_seeds" "$corpus"
for protocol in 15 666; do
  for levels in 1 2 3; do
    "$build/tools/marathon_gen" --protocol "$protocol" --levels "$levels" --seed "$levels" \
      "$corpus/generated_p${protocol}_l${levels}"
  done
done
du -sh "$corpus"
