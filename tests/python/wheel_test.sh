#!/usr/bin/env bash
# The wheel, built as a user builds it and tested where a user installs it:
#
#   wheel_test.sh PYTHON SOURCE_DIR
#
# copies the project's sources (without build directories and git data) to a scratch
# directory, runs "PYTHON -m build --no-isolation --wheel" there, installs the wheel into a
# fresh venv (with the system's site packages, for pytest) and, with the venv's interpreter,
# from a directory where only the installed module can be imported, runs those of the
# module's tests that tell whether the wheel works as installed: its module on every test
# package against the tool, its scan's threads, and its stub and py.typed through a type
# checker. The whole suite runs against the build's module (the python/* tests); the wheel's
# module is the same code, built as the packages build it. Exits 77 (skipped) with a one-line
# reason when PYTHON lacks what this needs.
set -euo pipefail

python=${1:?usage: wheel_test.sh PYTHON SOURCE_DIR}
source=${2:?usage: wheel_test.sh PYTHON SOURCE_DIR}

for module in build venv ensurepip setuptools wheel pytest; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    echo "SKIPPED: $python has no module $module (Debian python3-build, python3-venv," \
         "python3-setuptools, python3-wheel, python3-pytest)"
    exit 77
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== copy the sources"
tar -C "$source" --exclude=./build --exclude='./build-*' --exclude=./.git --exclude=./dist \
    --exclude='./*.egg-info' -cf - . | (mkdir "$work/source" && tar -C "$work/source" -xf -)

echo "== build the wheel"
(cd "$work/source" && "$python" -m build --no-isolation --wheel --outdir "$work/dist" . \
   >"$work/build.log" 2>&1) || { tail -n 40 "$work/build.log"; exit 1; }
wheels=("$work"/dist/pkgpeek-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { ls "$work/dist"; exit 1; }
echo "${wheels[0]##*/}"

echo "== install it into a fresh venv"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "${wheels[0]}"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
location=$(env -u PYTHONPATH "$work/venv/bin/python" -c 'import pkgpeek; print(pkgpeek.__file__)')
case $location in
  "$work/venv/"*) echo "imported from $location" ;;
  *) echo "FAILED: pkgpeek was imported from $location, not from the venv"; exit 1 ;;
esac

echo "== the installed module's tests"
tests=$source/tests/python
env -u PYTHONPATH "$work/venv/bin/python" -m pytest -q -rs -p no:cacheprovider \
  "$tests/test_read.py::test_every_test_package_reads_as_the_tool_prints_it" \
  "$tests/test_read.py::test_a_type_checker_knows_the_keys_the_kinds_and_the_sequences" \
  "$tests/test_scan.py::test_results_in_input_order_equal_reads" \
  "$tests/test_package.py::test_version_and_repr"
