#!/usr/bin/env bash
# Source coverage of src/ reached by each fuzz target's corpus, for the campaign records.
#
#   fuzz/coverage.sh [CAMPAIGN_DIR, default build/fuzz/campaign]
#
# Builds the fuzz targets with clang's source-based coverage (no sanitizers) in
# build/fuzz-coverage, runs each target once over its corpus, seeds and regression inputs
# (-runs=0: no fuzzing), and prints, per target, the line, branch and function coverage of
# the project's own sources that the target links.
set -euo pipefail
cd "$(dirname "$0")/.."

campaign=${1:-build/fuzz/campaign}
targets=(package_reader run tzif json_writer command_line input_list)
build=build/fuzz-coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
llvmcov=$(command -v llvm-cov-14 || command -v llvm-cov)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DPKGPEEK_BUILD_FUZZERS=ON -DPKGPEEK_STATIC=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/%/_fuzzer}" >/dev/null

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h')
mkdir -p "$build/profiles"
printf '%-16s %8s %22s %22s %22s\n' target inputs lines branches functions
for t in "${targets[@]}"; do
  dirs=()
  for d in "$campaign/corpus/$t" "$campaign/seeds/$t" "fuzz/regressions/$t"; do
    [ -d "$d" ] && dirs+=("$d")
  done
  inputs=$(find "${dirs[@]}" -type f | wc -l)
  raw=$build/profiles/$t.profraw
  rm -f "$raw"
  LLVM_PROFILE_FILE=$raw "$build/fuzz/${t}_fuzzer" -runs=0 -rss_limit_mb=2048 "${dirs[@]}" \
    >"$build/profiles/$t.log" 2>&1
  "$profdata" merge -sparse "$raw" -o "$build/profiles/$t.profdata"
  # TOTAL row: regions, missed, cover, functions, missed, executed, lines, missed, cover,
  # branches, missed, cover.
  "$llvmcov" report "$build/fuzz/${t}_fuzzer" -instr-profile="$build/profiles/$t.profdata" \
    "${sources[@]}" | awk -v t="$t" -v n="$inputs" '$1 == "TOTAL" {
      printf "%-16s %8d %10s of %-8d %10s of %-8d %10s of %-8d\n", t, n,
             $10, $8, $13, $11, $7, $5 }'
done
