#!/usr/bin/env bash
# Runs every harness of a libFuzzer build for a given time, in parallel.
# New corpus entries go to <build>/fuzz-corpus, crashes to
# <build>/fuzz-artifacts; the saved corpus in the tree is only read.
# Usage: fuzz/run.sh <build folder> <seconds per harness> [parallel jobs]
# FUZZ_HARNESSES="a b" runs only those. FUZZ_SEED=N repeats the same
# mutations from the same corpus (CI uses one, so a run can be replayed).
set -uo pipefail
build=$1
seconds=$2
jobs=${3:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
# Every harness the build made, unless FUZZ_HARNESSES names some.
if [ -n "${FUZZ_HARNESSES:-}" ]; then
  read -ra harnesses <<<"$FUZZ_HARNESSES"
else
  harnesses=()
  # Programs only: moc's folders sit beside them under the same prefix.
  for f in "$build"/fuzz/fuzz_*; do [ -f "$f" ] && [ -x "$f" ] && harnesses+=("${f##*/fuzz_}"); done
fi

run_one() {
  local h=$1
  local corpus="$build/fuzz-corpus/$h" artifacts="$build/fuzz-artifacts/$h"
  mkdir -p "$corpus" "$artifacts"
  local dict=()
  [ -f "$here/$h.dict" ] && dict=(-dict="$here/$h.dict")
  local seed=()
  [ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
  # A fresh HOME and XDG folders, as for the tests.
  "$here/../tests/run-isolated.sh" "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 "${dict[@]}" "${seed[@]}" -artifact_prefix="$artifacts/" "$corpus" "$here/corpus/$h" \
    >"$build/fuzz-$h.log" 2>&1
}

export -f run_one
export build seconds here FUZZ_SEED
failed=()
running=0
declare -A pids
for h in "${harnesses[@]}"; do
  run_one "$h" &
  pids[$h]=$!
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
for h in "${harnesses[@]}"; do
  if ! wait "${pids[$h]}"; then failed+=("$h"); fi
done
for h in "${harnesses[@]}"; do
  echo "== $h: $(grep -E '^stat::number_of_executed_units' "$build/fuzz-$h.log" | awk '{print $2}') runs, corpus $(ls "$build/fuzz-corpus/$h" | wc -l)"
done
if [ "${#failed[@]}" -gt 0 ]; then
  for h in "${failed[@]}"; do
    echo "!! $h failed; log $build/fuzz-$h.log; inputs:" >&2
    ls "$build/fuzz-artifacts/$h" >&2
    grep -E "ERROR|invariant|SUMMARY" "$build/fuzz-$h.log" | head -5 >&2
  done
  exit 1
fi
