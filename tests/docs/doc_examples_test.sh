#!/usr/bin/env bash
# Runs the examples of the documentation as they are written and compares what they print with
# what the documentation shows.
#
#   doc_examples_test.sh FIXTURES_PROGRAM PROGRAM_DIRS FILE...
#
# Examples are the ```console blocks of a Markdown file and the .EX/.EE blocks of a manual page
# that begin with "$ ". In a block, a line starting with "$ " is a command; the lines after it
# belong to the command as long as it is not yet complete shell syntax (a pipe or a loop
# continued on the next line); the remaining lines up to the next command are what it prints,
# standard output and standard error together. A block's commands run one after the other in
# one bash process, started in a fresh copy of the packages that FIXTURES_PROGRAM writes (with
# samples/ beside them), with the directories of PROGRAM_DIRS (a CMake list) first on PATH,
# LC_ALL=C and TZ=Asia/Tokyo, so that an example that shows a date has to set TZ itself.
#
# Blocks that run pkgpeek-scan are skipped while it is not built, and those that run rpm where
# it is not installed. Blocks that run python3 run the interpreter that PKGPEEK_DOC_PYTHON
# names, with PKGPEEK_DOC_PYTHONPATH (where the built module lies) as PYTHONPATH, and are
# skipped when PKGPEEK_DOC_PYTHON is unset (the module is not built). Exit status: 0 when every
# block printed what is shown, 1 otherwise, 77 (skipped) when jq is missing.
set -uo pipefail

fixturesProgram=${1:?usage: doc_examples_test.sh FIXTURES_PROGRAM PROGRAM_DIRS FILE...}
programDirs=${2:?usage: doc_examples_test.sh FIXTURES_PROGRAM PROGRAM_DIRS FILE...}
shift 2
root=$(pwd)

if ! command -v jq >/dev/null; then
  echo "SKIPPED: the examples need jq (Debian package jq)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pkgpeek-doc-examples.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/fixtures" "$work/blocks"
"$fixturesProgram" "$work/fixtures" || { echo "FAILED: $fixturesProgram"; exit 1; }
cp -R "$root/samples" "$work/fixtures/samples"

searchPath=
IFS=';' read -r -a dirs <<<"$programDirs"
for dir in "${dirs[@]}"; do
  case $dir in /*) ;; *) dir=$root/$dir ;; esac
  searchPath+=$dir:
done
searchPath+=$PATH
# python3 in the examples is the interpreter the module was built for, whatever PATH holds.
if [ -n "${PKGPEEK_DOC_PYTHON:-}" ]; then
  mkdir "$work/python-bin"
  ln -s "$PKGPEEK_DOC_PYTHON" "$work/python-bin/python3"
  searchPath=$work/python-bin:$searchPath
fi

# extractBlocks FILE: writes each example block of FILE to $work/blocks/N (plain text, groff
# escapes undone) and its place to $work/blocks/N.where.
blockCount=0
extractBlocks() {
  local file=$1 kind=markdown line number=0 inside=no start=0 block=""
  case $file in *.[0-9] | *.[0-9].in) kind="man" ;; esac
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    if [ $inside = no ]; then
      if { [ $kind = markdown ] && [ "$line" = '```console' ]; } ||
         { [ $kind = man ] && [ "$line" = .EX ]; }; then
        inside=yes
        start=$number
        block=""
      fi
      continue
    fi
    if { [ $kind = markdown ] && [ "$line" = '```' ]; } ||
       { [ $kind = man ] && [ "$line" = .EE ]; }; then
      inside=no
      if [ "${block:0:2}" = '$ ' ]; then
        blockCount=$((blockCount + 1))
        printf '%s' "$block" >"$work/blocks/$blockCount"
        echo "$file:$start" >"$work/blocks/$blockCount.where"
      fi
      continue
    fi
    if [ $kind = man ]; then
      # The escapes that the pages use inside examples.
      line=${line//\\-/-}
      line=${line//\\(aq/\'}
      line=${line//\\(dq/\"}
      line=${line//\\&/}
      line=${line//\\e/\\}
    fi
    block+=$line$'\n'
  done <"$file"
}

for file in "$@"; do
  before=$blockCount
  extractBlocks "$root/$file"
  if [ $blockCount -eq "$before" ]; then
    echo "FAILED: $file: no examples found; has their format changed?"
    exit 1
  fi
done

# splitBlock N: the block's commands to $work/blocks/N.sh, what they print to N.expected.
splitBlock() {
  local n=$1 lines line command i=0
  mapfile -t lines <"$work/blocks/$n"
  : >"$work/blocks/$n.sh"
  : >"$work/blocks/$n.expected"
  while [ $i -lt ${#lines[@]} ]; do
    line=${lines[$i]}
    i=$((i + 1))
    if [ "${line:0:2}" != '$ ' ]; then
      printf '%s\n' "$line" >>"$work/blocks/$n.expected"
      continue
    fi
    command=${line:2}
    while { [ "${command: -1}" = '\' ] || ! bash -n -c "$command" 2>/dev/null; } &&
          [ $i -lt ${#lines[@]} ]; do
      command+=$'\n'${lines[$i]}
      i=$((i + 1))
    done
    printf '%s\n' "$command" >>"$work/blocks/$n.sh"
  done
}

failed=0
passed=0
skipped=0
for ((n = 1; n <= blockCount; n++)); do
  where=$(cat "$work/blocks/$n.where")
  splitBlock $n
  missing=
  for program in pkgpeek-scan rpm; do
    if grep -Eq "(^|[[:space:]|;&(])$program([[:space:]]|\$)" "$work/blocks/$n.sh" &&
       ! PATH=$searchPath command -v $program >/dev/null; then
      missing=$program
    fi
  done
  if [ -z "${PKGPEEK_DOC_PYTHON:-}" ] &&
     grep -Eq "(^|[[:space:]|;&(])python3([[:space:]]|\$)" "$work/blocks/$n.sh"; then
    missing="the Python module pkgpeek"
  fi
  if [ -n "$missing" ]; then
    echo "skipped $where: $missing is not installed or not built"
    skipped=$((skipped + 1))
    continue
  fi
  cp -R "$work/fixtures" "$work/run-$n"
  (cd "$work/run-$n" && PATH=$searchPath LC_ALL=C TZ=Asia/Tokyo \
     PYTHONPATH=${PKGPEEK_DOC_PYTHONPATH:-} PYTHONDONTWRITEBYTECODE=1 bash --norc --noprofile \
     "$work/blocks/$n.sh" >"$work/blocks/$n.actual" 2>&1)
  if cmp -s "$work/blocks/$n.expected" "$work/blocks/$n.actual"; then
    passed=$((passed + 1))
  else
    echo "FAILED $where: the example printed something else (- shown, + printed):"
    sed 's/^/    /' "$work/blocks/$n.sh"
    diff -u "$work/blocks/$n.expected" "$work/blocks/$n.actual" | tail -n +3
    failed=$((failed + 1))
  fi
  rm -rf "$work/run-$n"
done

echo "examples: $passed passed, $failed failed, $skipped skipped"
[ $failed -eq 0 ]
