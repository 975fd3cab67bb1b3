#compdef pkgpeek
# zsh completion for pkgpeek: [--help] [--] PATH, where PATH is an RPM package file.
# -S makes "--" end the options; -A offers no option after the path, since pkgpeek takes
# none there (it ignores what follows the path).
_arguments -S -A '-*' \
  '(- :)'{-help,--help}'[print a short help text and exit]' \
  '(- :)-h[print a usage summary on standard error and exit]' \
  ':RPM package file:_files -g "*.rpm(-.)"'
