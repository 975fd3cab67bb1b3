#compdef pkgpeek-scan
# zsh completion for pkgpeek-scan: [OPTION]... [PATH]..., where each PATH is an RPM package
# file, a directory to walk or an http:// or https:// URL.
_arguments -s -S \
  '(-j --jobs)'{-j+,--jobs=}'[number of threads]:threads:' \
  '(-T --files-from)'{-T+,--files-from=}'[read the paths from FILE, - for standard input]:list of paths:_files' \
  '(-0 --null)'{-0,--null}'[paths in the list are separated by NUL bytes]' \
  '*--installed=[an rpm database of installed packages: a root, a directory or a file]:database:_files' \
  '--epoch[add the epoch to each result]' \
  '--connections=[URLs fetched at once]:connections:' \
  '--timeout=[seconds that one URL may take, retries included]:seconds:' \
  '*--repo=[every package of a repository]:repository directory or URL:_files -/' \
  '--check[add the header digest and the signature claims to each line]' \
  '(--progress --no-progress)--progress[show progress on standard error]' \
  '(--progress --no-progress)--no-progress[never show progress]' \
  '(- *)--version[print the version and exit]' \
  '(- *)--help[print a help text and exit]' \
  '*:RPM package file or directory:_files -g "*.rpm(-.)"'
