#!/usr/bin/env bash
# Remakes the seed corpus in tests/fuzz/corpus from a build folder that holds
# fuzz_write_seeds and marathon_gen (the fuzz preset's build/fuzz by default):
# the hand-made seeds and a few small generated marathons of every protocol,
# with extended baselines, with level starts after a banner and two commands,
# with levels of different protocols, scaled entities under 666, codes 52
# and 56, level-ending blocks near the game's limit, empty blocks, the
# client's own records, 666's codes under 15 and a zero-filled tail.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/fuzz}"
corpus="$here/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
"$build/tests/fuzz/fuzz_write_seeds" "$corpus"
for protocol in 15 666 999; do
  for levels in 1 2 3; do
    "$build/tools/marathon_gen" --protocol "$protocol" --levels "$levels" --seed "$levels" \
      "$corpus/generated_p${protocol}_l${levels}"
  done
done
"$build/tools/marathon_gen" --protocol 15 --levels 2 --seed 4 --level-start banner "$corpus/generated_p15_banner"
"$build/tools/marathon_gen" --protocol 666 --levels 1 --seed 5 --baselines 64 "$corpus/generated_p666_baselines"
"$build/tools/marathon_gen" --protocol 999 --levels 2 --seed 6 --flags 0x14 --baselines 128 --level-start banner \
  "$corpus/generated_p999_f14_baselines_banner"
"$build/tools/marathon_gen" --protocol 999 --levels 2 --seed 7 --flags 0x08 "$corpus/generated_p999_f08"
"$build/tools/marathon_gen" --protocols 666,999,15 --levels 3 --seed 8 "$corpus/generated_switching"
"$build/tools/marathon_gen" --protocols 999:0x14,666 --levels 2 --seed 9 --scaled --rerelease \
  "$corpus/generated_switching_rerelease"
"$build/tools/marathon_gen" --protocol 15 --levels 2 --seed 10 --last-block 8000 "$corpus/generated_p15_last_block"
"$build/tools/marathon_gen" --protocol 3504 --levels 2 --seed 8 "$corpus/generated_p3504"
"$build/tools/marathon_gen" --protocol 3503 --levels 1 --seed 9 "$corpus/generated_p3503"
"$build/tools/marathon_gen" --protocols 3504,15,3503 --levels 3 --seed 10 --client-program \
  "$corpus/generated_p3504_client_program"
"$build/tools/marathon_gen" --protocol 15 --extend-bytes --levels 2 --seed 11 "$corpus/generated_p15_extend_bytes"
"$build/tools/marathon_gen" --protocols 999+,15+,666+0x2B,999 --levels 4 --seed 12 "$corpus/generated_extended"
"$build/tools/marathon_gen" --protocols 999+:0x82,15+0x0A --levels 2 --seed 13 --mid-level --events \
  "$corpus/generated_extended_mid_level"
"$build/tools/marathon_gen" --protocol 15 --levels 2 --seed 12 --empty-blocks --client-records --engine-codes \
  "$corpus/generated_p15_engine_extras"
"$build/tools/marathon_gen" --protocol 666 --levels 2 --seed 13 --empty-blocks --engine-codes --zero-tail 40 \
  "$corpus/generated_p666_zero_tail"
du -sh "$corpus"
