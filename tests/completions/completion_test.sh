#!/usr/bin/env bash
# Shell completion of pkgpeek and pkgpeek-scan: what bash (and zsh, when installed) offers for
# a command line, in a directory holding packages, other files and subdirectories.
#
#   completion_test.sh COMPLETIONS_DIR
#
# bash: the completion file is sourced and its function called with COMP_WORDS split as bash
# splits them (at blanks and at "="). zsh: an interactive zsh in a pseudo-terminal loads the
# functions through compinit, gets the line and a tab, and every match added is written to a
# file. Exit status 0 when every case offers exactly what is expected, 1 otherwise.
set -uo pipefail

completions=$(cd "${1:?usage: completion_test.sh COMPLETIONS_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/pkgpeek-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/files/sub/deeper" "$work/zsh-functions"
touch "$work/files/a.rpm" "$work/files/b.txt" "$work/files/-odd.rpm" \
      "$work/files/list.txt" "$work/files/sub/c.rpm" "$work/files/sub/d.txt"
cd "$work/files" || exit 1

failed=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    echo "FAILED $1"
    echo "    expected: [$2]"
    echo "    offered:  [$3]"
    failed=1
  fi
}

# bashCompletes FUNCTION FILE WORD...: the completions, sorted, on one line; the last WORD is
# the one under the cursor.
bashCompletes() {
  local function=$1 file=$2
  shift 2
  bash --norc --noprofile -c '
    source "$1"; function=$2; shift 2
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$function"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$file" "$function" "$@" |
    LC_ALL=C sort | paste -sd ' ' -
}

jobs=$(seq 1 "$(getconf _NPROCESSORS_ONLN)" | LC_ALL=C sort | paste -sd ' ' -)
scanOptions='-- --check --connections= --epoch --files-from= --help --installed= --jobs= --no-progress --null --progress --repo= --timeout= --version -0 -T -j'

# Cases: the words of the command line separated by "|", the last one under the cursor (so a
# line that ends in "|" completes an empty word), then what is expected.
bashCases=(
  'pkgpeek|'                                 '-odd.rpm a.rpm sub'
  'pkgpeek|-'                                '-- --help'
  'pkgpeek|--he'                             '--help'
  'pkgpeek|--|-'                             '-odd.rpm'
  'pkgpeek|sub/'                             'sub/c.rpm sub/deeper'
  'pkgpeek|a.rpm|'                           ''
  'pkgpeek|--|a.rpm|'                        ''
  'pkgpeek|--help|=|'                        'false true'
  'pkgpeek|--help|=|t'                       'true'
  'pkgpeek|--help|=|true|'                   '-odd.rpm a.rpm sub'
  'pkgpeek-scan|-'                           "$scanOptions"
  'pkgpeek-scan|--n'                         '--no-progress --null'
  'pkgpeek-scan|'                            '-odd.rpm a.rpm sub'
  'pkgpeek-scan|a.rpm|'                      '-odd.rpm a.rpm sub'
  'pkgpeek-scan|a.rpm|--jobs|=|2|sub/'       'sub/c.rpm sub/deeper'
  'pkgpeek-scan|--jobs|=|'                   "$jobs"
  'pkgpeek-scan|-j|'                         "$jobs"
  'pkgpeek-scan|--files-from|'               '- -odd.rpm a.rpm b.txt list.txt sub'
  'pkgpeek-scan|-T|'                         '- -odd.rpm a.rpm b.txt list.txt sub'
  'pkgpeek-scan|--files-from|=|l'            'list.txt'
  'pkgpeek-scan|--files-from|list.txt|'      '-odd.rpm a.rpm sub'
  'pkgpeek-scan|--installed|=|'              '-odd.rpm a.rpm b.txt list.txt sub'
  'pkgpeek-scan|--installed|sub|'            '-odd.rpm a.rpm sub'
  'pkgpeek-scan|--connections|=|'            ''
  'pkgpeek-scan|--repo|=|'                   'sub'
  'pkgpeek-scan|--timeout|5|'                '-odd.rpm a.rpm sub'
  'pkgpeek-scan|--files-from|=|list.txt|'    '-odd.rpm a.rpm sub'
  'pkgpeek-scan|--|-'                        '-odd.rpm'
  'pkgpeek-scan|--|--files-from|'            '-odd.rpm a.rpm sub'
)
for ((i = 0; i < ${#bashCases[@]}; i += 2)); do
  IFS='|' read -r -a words <<<"${bashCases[i]}|end"
  unset 'words[-1]'
  if [ "${words[0]}" = pkgpeek ]; then
    result=$(bashCompletes _pkgpeek "$completions/pkgpeek.bash" "${words[@]}")
  else
    result=$(bashCompletes _pkgpeek_scan "$completions/pkgpeek_scan.bash" "${words[@]}")
  fi
  check "bash: ${bashCases[i]}" "${bashCases[i + 1]}" "$result"
done

if ! command -v zsh >/dev/null; then
  echo "zsh: not installed, its completion is not tested"
  exit $failed
fi

cp "$completions/pkgpeek.zsh" "$work/zsh-functions/_pkgpeek"
cp "$completions/pkgpeek_scan.zsh" "$work/zsh-functions/_pkgpeek-scan"
cat >"$work/capture.zsh" <<'EOF'
# capture.zsh FUNCTIONS OUT LINE: types LINE and a tab into an interactive zsh; the matches
# that completion adds are appended to OUT. The shell exits once completion is done.
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='' PROMPT_EOL_MARK=''"
zpty -w z "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { local -a m; builtin compadd -O m \"\$@\"; print -rl -- \"\${m[@]}\" >> $2; builtin compadd \"\$@\"; }"
zpty -w z 'finish() { exit }; comppostfuncs=(finish)'
zpty -w z "$3"$'\t'
while zpty -r z chunk; do :; done
zpty -d z
EOF

zshCompletes() {
  rm -f "$work/zsh.out"
  timeout 20 zsh -f "$work/capture.zsh" "$work/zsh-functions" "$work/zsh.out" "$1" >/dev/null 2>&1
  [ -f "$work/zsh.out" ] && grep -v '^$' "$work/zsh.out" | LC_ALL=C sort -u | paste -sd ' ' -
}

# zsh offers files that begin with a dash also where an option could stand, and adds the
# directory part of a path as a match of its own; both show in the captured matches.
zshCases=(
  'pkgpeek '                   '-odd.rpm a.rpm sub'
  'pkgpeek -'                  '--help -h -help -odd.rpm'
  'pkgpeek a.rpm '             ''
  'pkgpeek -- '                '-odd.rpm a.rpm sub'
  'pkgpeek-scan --'            '--check --connections --epoch --files-from --help --installed --jobs --no-progress --null --progress --repo --timeout --version'
  'pkgpeek-scan a.rpm '        '-odd.rpm a.rpm sub'
  'pkgpeek-scan --files-from=' '-odd.rpm a.rpm b.txt list.txt sub'
  'pkgpeek-scan sub/'          'c.rpm deeper sub'
)
for ((i = 0; i < ${#zshCases[@]}; i += 2)); do
  check "zsh: ${zshCases[i]}|" "${zshCases[i + 1]}" "$(zshCompletes "${zshCases[i]}")"
done
exit $failed
