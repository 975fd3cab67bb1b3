#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) and runs each of them for a while.
#
#   fuzz/run.sh [seconds per target, default 60]
#
# Each target first replays its committed regression inputs (fuzz/regressions/<target>/),
# then fuzzes from those, the seeds made here and what earlier runs found, with the memory
# and time limits below. Any crash, violated property, leak, time-out or memory breach stops
# the script with a failure; the input that caused it is left under build/fuzz/campaign/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets=(package_reader run tzif json_writer command_line input_list rpmdb check repository_index)
limits=(-rss_limit_mb=512 -timeout=5)
# A smaller quarantine keeps freed memory from counting against the RSS limit for long.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32:detect_leaks=1}
jobs=${FUZZ_BUILD_JOBS:-2}

cmake --preset fuzz -B build/fuzz >/dev/null
cmake --build build/fuzz -j"$jobs"

bin=build/fuzz/fuzz
work=build/fuzz/campaign
seeds=$work/seeds
for t in "${targets[@]}"; do mkdir -p "$seeds/$t" "$work/corpus/$t" "$work/artifacts/$t" "$work/logs"; done

# Seeds: packages from the image builder and the real packages and zone files of tests/data.
zones=tests/data/zoneinfo
mapfile -t packages < <(find tests/data/packages -name '*.rpm' -size -64k | sort | head -n 300)
"$bin/fuzz_seeds" "$seeds" "$zones/Europe/Berlin" "${packages[@]}" >/dev/null
# Signed and unsigned packages, with headers intact and broken, for the integrity checks.
find tests/data/packages/libzypp/zypp/tests/zypp/data/RpmPkgSigCheck tests/data/packages/rpmlint/test/binary \
  -name '*.rpm' -size -64k | sort | head -n 60 | xargs cp -t "$seeds/check"
# Databases of the three formats (Berkeley DB ones when python3-bsddb3 is there).
python3 fuzz/rpmdb_seeds.py "$seeds/rpmdb" "${packages[@]:0:8}"
for z in UTC Europe/Berlin America/New_York Australia/Lord_Howe Asia/Kathmandu Asia/Kolkata \
    Pacific/Apia right/Europe/Berlin; do
  cp "$zones/$z" "$seeds/tzif/${z//\//_}"
done
printf '%s' 'CET-1CEST,M3.5.0,M10.5.0/3' >"$seeds/tzif/rule-cet"
printf '%s' '<+1030>-10:30<+11>-11,M10.1.0,M4.1.0' >"$seeds/tzif/rule-lord-howe"
printf '%s' 'XXX3EDT4,0/0,J365/25' >"$seeds/tzif/rule-all-year"
printf '\0plain text' >"$seeds/json_writer/text"
printf '\1one\0two\0\0\xff\xe2\x80\xa8\0' >"$seeds/json_writer/list"
printf '\2line\0<b>&\0' >"$seeds/json_writer/joined"
printf '\3b\0a\0\xc3\xa9\0' >"$seeds/json_writer/object"
printf '\4"2008-05-07T13:11:55+02:00"' >"$seeds/json_writer/own"
printf '\4"a<b"' >"$seeds/json_writer/own-not-plain"
printf -- '--help=false\0--\0-x' >"$seeds/command_line/after-dashes"
printf -- '-help\0-help=yes' >"$seeds/command_line/bad-value"
printf -- '---x\0path' >"$seeds/command_line/bad-syntax"
# input_list: mode byte, piece byte, stop byte, then for a repeat (mode bit 3) the lengths of
# the bytes before the chunk and of the chunk and a 16-bit count; e16 x 65535 and 16 or 17 more
# bytes make entries of exactly a mebibyte and of one byte more.
e16=eeeeeeeeeeeeeeee
printf '\0\0\0a.rpm\nb/c.rpm\n' >"$seeds/input_list/lines"
printf '\1\0\0a.rpm\0b c.rpm\0' >"$seeds/input_list/nul"
printf '\1\0\0x\ny.rpm\0\nz.rpm\n\0' >"$seeds/input_list/nul-newlines-in-names"
printf '\0\0\0\n\na.rpm\n\n\nb.rpm\n\n' >"$seeds/input_list/empty-entries"
printf '\0\0\0a.rpm\r\nb.rpm\r\n' >"$seeds/input_list/crlf"
printf '\0\0\0a.rpm\nb.rpm' >"$seeds/input_list/no-trailing-separator"
printf '\3\2\0a\0bc\0\0def' >"$seeds/input_list/pipe-small-pieces"
printf '\4\0\1a\nb\nc\n' >"$seeds/input_list/stop-after-two"
printf '\10\0\0\22\20\377\377a\n%s%s\nb\n' $e16 $e16 >"$seeds/input_list/entry-at-limit"
printf '\10\0\0\23\20\377\377a\ne%s%s\nb\n' $e16 $e16 >"$seeds/input_list/entry-over-limit"

dictionary() {
  case $1 in
    package_reader | run | check) echo "-dict=fuzz/rpm.dict" ;;
    tzif) echo "-dict=fuzz/tzif.dict" ;;
  esac
}

# fuzzTarget TARGET: replays the target's regression inputs, then fuzzes it; status 1 on any
# failure, with the end of its log.
fuzzTarget() {
  local t=$1
  local fuzzer="$bin/${t}_fuzzer" regressions=fuzz/regressions/$t
  mkdir -p "$regressions"
  if compgen -G "$regressions/*" >/dev/null; then
    echo "== $t: replaying $(ls "$regressions" | wc -l) regression inputs"
    "$fuzzer" "${limits[@]}" "$regressions"/* >"$work/logs/$t-replay.log" 2>&1 ||
      { tail -n 40 "$work/logs/$t-replay.log"; return 1; }
  fi
  echo "== $t: fuzzing for ${seconds}s"
  # shellcheck disable=SC2046
  if ! "$fuzzer" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/$t/" $(dictionary "$t") \
      "$work/corpus/$t" "$seeds/$t" "$regressions" >"$work/logs/$t.log" 2>&1; then
    tail -n 60 "$work/logs/$t.log"
    echo "fuzz: $t failed; see $work/logs/$t.log and $work/artifacts/$t/" >&2
    return 1
  fi
  grep -E '^#[0-9]+.*(DONE|pulse)' "$work/logs/$t.log" | tail -n 1 || true
  grep -E 'stat::number_of_executed_units' "$work/logs/$t.log" || true
}

# FUZZ_JOBS targets at a time (default 1): each fuzzer is one process, so with no more of them
# than cores each still has a core for its whole time. A target's report is printed whole when
# it ends; after a failure no further target starts.
parallel=${FUZZ_JOBS:-1}
running=0
failed=0
for t in ${FUZZ_TARGETS:-${targets[*]}}; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  [ "$failed" -eq 0 ] || break
  (
    status=0
    fuzzTarget "$t" >"$work/logs/$t.report" 2>&1 || status=1
    cat "$work/logs/$t.report"
    exit "$status"
  ) &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: all targets ran clean"
