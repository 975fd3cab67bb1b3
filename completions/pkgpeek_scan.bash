# bash completion for pkgpeek-scan                              -*- shell-script -*-
#
# pkgpeek-scan [OPTION]... [PATH]...: GNU-style options anywhere before "--"; each PATH is an
# RPM package file, a directory to walk or an http:// or https:// URL. -T/--files-from takes any
# file, or - for standard input; --installed a database file or a directory (a root); --repo a
# repository's directory (or URL); --jobs a number of threads; --connections and --timeout a
# number, for which nothing is offered.

_pkgpeek_scan() {
  local cur=${COMP_WORDS[COMP_CWORD]} i word option='' options=1
  COMPREPLY=()

  # Walk the words before the cursor: an option that takes a value takes the next word ("-j N",
  # "--jobs N"), or the word after "=" (bash splits --jobs=N into --jobs, = and N); "--" ends
  # the options. What is left in option is the option whose value is under the cursor.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $option ]]; then
      # This word is the value, or "=" with the value after it (under the cursor or not).
      if [[ $word != = ]] || ((i + 1 < COMP_CWORD)); then
        [[ $word == = ]] && ((i++))
        option=''
      fi
      continue
    fi
    if [[ -n $options ]]; then
      case $word in
        --) options= ;;
        -j | --jobs | -T | --files-from | --installed | --repo | --connections | --timeout)
          option=$word
          ;;
      esac
    fi
  done
  [[ $cur == = && -n $option ]] && cur=

  case $option in
    -j | --jobs)
      mapfile -t COMPREPLY < <(compgen -W "$(seq 1 "$(getconf _NPROCESSORS_ONLN || echo 1)")" \
                                       -- "$cur")
      return
      ;;
    --connections | --timeout) return ;;
    --repo)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --installed)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -T | --files-from)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      [[ - == "$cur"* ]] && COMPREPLY+=(-)
      return
      ;;
  esac

  if [[ -n $options && $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W '-j --jobs= -T --files-from= -0 --null --installed=
                                         --epoch --repo= --connections= --timeout= --check
                                         --progress --no-progress --version --help --' -- "$cur")
    [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
    return
  fi
  local IFS=$'\n' entry
  compopt -o filenames 2>/dev/null
  for entry in $(compgen -d -- "$cur"); do
    COMPREPLY+=("$entry")
  done
  for entry in $(compgen -f -X '!*.rpm' -- "$cur"); do
    [[ -d $entry ]] || COMPREPLY+=("$entry")
  done
}
complete -F _pkgpeek_scan pkgpeek-scan
