# bash completion for pkgpeek                                   -*- shell-script -*-
#
# pkgpeek [--help] [--] PATH: options until the path or "--", then the path of an RPM package
# file (directories are offered too, to get to one). pkgpeek ignores the arguments after the
# path, so nothing is offered for them.

# _pkgpeek_rpm_paths WORD: adds the directories and the *.rpm files that begin with WORD.
_pkgpeek_rpm_paths() {
  local IFS=$'\n' entry
  compopt -o filenames 2>/dev/null
  for entry in $(compgen -d -- "$1"); do
    COMPREPLY+=("$entry")
  done
  for entry in $(compgen -f -X '!*.rpm' -- "$1"); do
    [[ -d $entry ]] || COMPREPLY+=("$entry")
  done
}

_pkgpeek() {
  local cur=${COMP_WORDS[COMP_CWORD]} i
  COMPREPLY=()
  # bash splits --help=true into three words: --help, = and true.
  if [[ $cur == = || ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
    [[ $cur == = ]] && cur=
    mapfile -t COMPREPLY < <(compgen -W 'true false' -- "$cur")
    return
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --)
        ((i == COMP_CWORD - 1)) && _pkgpeek_rpm_paths "$cur"
        return
        ;;
      =) ((i++)) ;;
      -?*) ;;
      *) return ;;
    esac
  done
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '--help --' -- "$cur")
  else
    _pkgpeek_rpm_paths "$cur"
  fi
}
complete -F _pkgpeek pkgpeek
