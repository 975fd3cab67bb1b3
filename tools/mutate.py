#!/usr/bin/python3
"""Sampled mutation testing of src/: which one-token changes does the test suite miss?

The work tree (tracked and untracked files that git does not ignore) is copied into a
scratch directory, so the user's tree is never touched. There the debug preset is built
once, and then each sampled mutant in turn is written into its file, built incrementally,
and tested with ctest (stopping at the first failure, each test under a time-out) before
the file is restored. The tests of the mutated module (tests/<module>/ for src/<module>/)
run first; only when they all pass does the rest of the suite run.

Mutation sites, in C++ sources and headers under src/ (comments, preprocessor lines and
the insides of assert() and static_assert() are passed over):
  relational and equality operators   <  <=  >  >=  ==  !=   (one step: < to <=, == to !=)
  logical operators                   && to ||, || to &&
  boolean returns                     return true; to return false;, and back
  off by one                          + 1 to - 1, - 1 to + 1
  string literals                     the text reversed ("abc" to "cba"), or "~" appended
                                      when reversing changes nothing
Operators count only when written as binary operators with blanks on both sides, as the
repository's format writes them, so template brackets and reference declarators are not
sites.

Each mutant prints as caught (a test failed), survived (every test passed), broken (it does
not compile) or equivalent (it survived and is listed in the equivalents file, one line
each: the mutant's id, then its place, change and the reason it is equivalent).

Mutant ids are stable while the mutated line's text stays the same: they hash the file,
the line's text, the site's place in it and the change, not the line number.

Examples (from the top of the work tree; run long campaigns niced):
  nice -n 10 /usr/bin/python3 tools/mutate.py --seed 23 --count 60
  /usr/bin/python3 tools/mutate.py --list
  nice -n 10 /usr/bin/python3 tools/mutate.py --scratch /tmp/m --keep --mutant 1a2b3c4d
"""

import argparse
import dataclasses
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE_SUFFIXES = ('.cpp', '.cc', '.h', '.hpp')
EQUIVALENTS_DEFAULT = 'tools/mutate_equivalent.txt'
MANIFEST = '.mutate-manifest'

# Operator tokens, longest first. The ones mapped to None are tokens that merely have to be
# stepped over whole, so that their characters are not read as a shorter operator.
OPERATORS = [
    ('<<=', None), ('>>=', None), ('<=>', None), ('<<', None), ('>>', None),
    ('->', None), ('++', None), ('--', None), ('+=', None), ('-=', None),
    ('<=', '<'), ('>=', '>'), ('==', '!='), ('!=', '=='), ('&&', '||'), ('||', '&&'),
    ('<', '<='), ('>', '>='),
]
IDENT_CHARS = frozenset('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_')
ONE_LITERAL = re.compile(r'1[uUlL]*(?![\w.\'])')
BOOL_RETURN = re.compile(r'return\s+(true|false)\s*;')
# Tests that read nothing built from src/ (the installed headers compiled on their own, the
# shell completion scripts), so that no mutant can change what they see.
UNAFFECTED_TESTS = ('library/public_headers', 'completions/shells')
# Tests that took this many seconds or more in the last run go after the quick ones, so that
# a mutant that a quick test catches does not wait for them.
SLOW_TEST_SECONDS = 5.0
# Calls whose arguments only matter when a debug check fails or while compiling.
CHECK_CALLS = ('assert', 'static_assert')


@dataclasses.dataclass
class Mutant:
    """One change of one token: `original` at `offset` in `path` becomes `replacement`."""

    path: str
    line: int
    column: int
    offset: int
    original: str
    replacement: str
    mutant_id: str = ''

    def place(self):
        return f'{self.path}:{self.line}:{self.column}'

    def change(self):
        return f'{self.original} -> {self.replacement}'


def split_escapes(body):
    """Splits the inside of a string literal into characters and whole escape sequences."""
    units = []
    i = 0
    while i < len(body):
        if body[i] != '\\':
            units.append(body[i])
            i += 1
            continue
        match = re.compile(r'\\(x[0-9a-fA-F]+|[0-7]{1,3}|u[0-9a-fA-F]{4}|'
                           r'U[0-9a-fA-F]{8}|.)').match(body, i)
        units.append(match.group(0))
        i = match.end()
    return units


def mutate_literal(literal, prefix_length):
    """The mutated form of a whole string literal (prefix and quotes included)."""
    prefix, body = literal[:prefix_length], literal[prefix_length + 1:-1]
    units = split_escapes(body)
    reversed_body = ''.join(reversed(units))
    if reversed_body == body:
        reversed_body = body + '~'
    return f'{prefix}"{reversed_body}"'


def skip_quoted(text, i, quote):
    """The index just past the literal whose opening quote is at i."""
    i += 1
    while i < len(text) and text[i] != quote:
        if text[i] == '\\':
            i += 1
        elif text[i] == '\n':
            break
        i += 1
    return i + 1


def preceding_word(text, i):
    """The identifier or number that ends just before index i (may be empty)."""
    start = i
    while start > 0 and (text[start - 1] in IDENT_CHARS or text[start - 1] == "'"):
        start -= 1
    return text[start:i]


def find_sites(path, text):
    """Every mutation site of one source file, in file order."""
    sites = []
    i = 0
    line_start = True
    # Parenthesis depth at which each open check call (assert, static_assert) began.
    check_depths = []
    depth = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '\n':
            line_start = True
            i += 1
            continue
        if c in ' \t':
            i += 1
            continue
        if line_start and c == '#':
            while i < n and text[i] != '\n':
                i += 2 if text[i] == '\\' else 1
            continue
        line_start = False
        if text.startswith('//', i):
            i = text.find('\n', i)
            i = n if i < 0 else i
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            i = n if end < 0 else end + 2
            continue
        if c == "'":
            word = preceding_word(text, i)
            if word and word[0].isdigit():
                i += 1  # a digit separator
            else:
                i = skip_quoted(text, i, "'")
            continue
        if c == '"':
            word = preceding_word(text, i)
            if word.endswith('R') and word in ('R', 'u8R', 'uR', 'UR', 'LR'):
                delimiter = text[i + 1:text.index('(', i)]
                i = text.index(')' + delimiter + '"', i) + len(delimiter) + 2
                continue
            prefix_length = len(word) if word in ('u8', 'u', 'U', 'L') else 0
            end = skip_quoted(text, i, '"')
            before = text[max(0, i - 8):i]
            if not check_depths and not before.rstrip().endswith('extern'):
                start = i - prefix_length
                literal = text[start:end]
                sites.append((start, literal, mutate_literal(literal, prefix_length)))
            i = end
            continue
        if c in IDENT_CHARS:
            j = i
            while j < n and text[j] in IDENT_CHARS:
                j += 1
            word = text[i:j]
            if word in CHECK_CALLS and text[j:j + 1] == '(':
                check_depths.append(depth)
            elif word == 'return' and not check_depths:
                match = BOOL_RETURN.match(text, i)
                if match:
                    value = match.group(1)
                    sites.append((match.start(1), value,
                                  'false' if value == 'true' else 'true'))
            i = j
            continue
        if c == '(':
            depth += 1
        elif c == ')':
            depth -= 1
            if check_depths and check_depths[-1] == depth:
                check_depths.pop()
        for token, replacement in OPERATORS:
            if text.startswith(token, i):
                break
        else:
            token, replacement = c, None
        binary = (i > 0 and text[i - 1] in ' \t\n'
                  and text[i + len(token):i + len(token) + 1] in (' ', '\n'))
        if replacement and binary and not check_depths:
            sites.append((i, token, replacement))
        elif token in ('+', '-') and binary and not check_depths:
            before = text[:i].rstrip()
            one = ONE_LITERAL.match(text, i + 2)
            if (one and text[i + 1] == ' ' and before
                    and (before[-1] in IDENT_CHARS or before[-1] in ')]')):
                sites.append((i, token, '-' if token == '+' else '+'))
        i += len(token)
    return [make_mutant(path, text, offset, original, replacement)
            for offset, original, replacement in sites]


def make_mutant(path, text, offset, original, replacement):
    line = text.count('\n', 0, offset) + 1
    line_start = text.rfind('\n', 0, offset) + 1
    line_end = text.find('\n', offset)
    line_text = text[line_start:line_end if line_end >= 0 else len(text)]
    column = offset - line_start + 1
    # The id must not move with the line number: it names the line by its text and by how
    # many identical lines come before it, and the site by its column in that line.
    same_before = text.count('\n' + line_text + '\n', 0, line_start)
    key = '\0'.join([path, line_text.strip(), str(same_before),
                     str(column - (len(line_text) - len(line_text.lstrip()))),
                     original, replacement])
    mutant_id = hashlib.sha1(key.encode()).hexdigest()[:8]
    return Mutant(path, line, column, offset, original, replacement, mutant_id)


def work_tree_files(root):
    """Tracked and untracked-but-not-ignored files of the work tree, relative to root."""
    listing = subprocess.run(
        ['git', '-C', root, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'],
        check=True, capture_output=True).stdout
    names = sorted(set(name.decode() for name in listing.split(b'\0') if name))
    return [name for name in names if os.path.isfile(os.path.join(root, name))]


def sync_scratch(root, scratch):
    """Makes the scratch copy equal to the work tree, rewriting only files that differ, so
    that a reused scratch build stays incremental."""
    names = work_tree_files(root)
    manifest_path = os.path.join(scratch, MANIFEST)
    if os.path.exists(manifest_path):
        with open(manifest_path, encoding='utf-8') as manifest:
            for old in set(manifest.read().splitlines()) - set(names):
                if os.path.isfile(os.path.join(scratch, old)):
                    os.remove(os.path.join(scratch, old))
    for name in names:
        source = os.path.join(root, name)
        target = os.path.join(scratch, name)
        with open(source, 'rb') as handle:
            data = handle.read()
        if os.path.isfile(target) and not os.path.islink(target):
            with open(target, 'rb') as handle:
                if handle.read() == data:
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        shutil.copymode(source, target)
    with open(manifest_path, 'w', encoding='utf-8') as manifest:
        manifest.write('\n'.join(names) + '\n')
    return names


def all_mutants(root):
    mutants = []
    for name in work_tree_files(root):
        if name.startswith('src/') and name.endswith(SOURCE_SUFFIXES):
            with open(os.path.join(root, name), encoding='utf-8') as handle:
                mutants.extend(find_sites(name, handle.read()))
    return mutants


def read_equivalents(path):
    """Maps mutant id to the rest of its line in the equivalents file."""
    equivalents = {}
    if os.path.exists(path):
        with open(path, encoding='utf-8') as handle:
            for line in handle:
                line = line.strip()
                if line and not line.startswith('#'):
                    mutant_id, _, reason = line.partition(' ')
                    equivalents[mutant_id] = reason.strip()
    return equivalents


class Campaign:
    """Builds and tests mutants in one scratch copy of the work tree."""

    def __init__(self, scratch, jobs, timeout, verbose, own_tests_only=False):
        self.scratch = scratch
        self.jobs = jobs
        self.timeout = timeout
        self.verbose = verbose
        self.own_tests_only = own_tests_only
        self.module_targets = {}

    def run(self, command, log_name):
        if self.verbose:
            print('  $ ' + ' '.join(command), flush=True)
        log_path = os.path.join(self.scratch, 'build', log_name)
        os.makedirs(os.path.dirname(log_path), exist_ok=True)
        with open(log_path, 'w', encoding='utf-8') as log:
            status = subprocess.run(command, cwd=self.scratch, stdout=log,
                                    stderr=subprocess.STDOUT, check=False).returncode
        with open(log_path, encoding='utf-8', errors='replace') as log:
            return status, log.read()

    def configure_and_build(self):
        if not os.path.exists(os.path.join(self.scratch, 'build', 'debug', 'build.ninja')):
            status, output = self.run(['cmake', '--preset', 'debug'], 'mutate-configure.log')
            if status:
                return status, output
        return self.build()

    def build(self, targets=()):
        command = ['cmake', '--build', '--preset', 'debug', '--parallel', str(self.jobs)]
        if targets:
            command += ['--target', *targets]
        return self.run(command, 'mutate-build.log')

    def targets_of(self, module):
        """The test programs whose cases are named <module>/..., as build targets."""
        if module not in self.module_targets:
            listing = subprocess.run(
                ['ctest', '--preset', 'debug', '-N', '-R', f'^{module}/',
                 '--show-only=json-v1'],
                cwd=self.scratch, check=True, capture_output=True, text=True).stdout
            programs = {os.path.basename(test['command'][0])
                        for test in json.loads(listing).get('tests', []) if 'command' in test}
            self.module_targets[module] = sorted(programs)
        return self.module_targets[module]

    def slow_tests(self):
        """Tests that the last run of ctest timed at SLOW_TEST_SECONDS or more."""
        costs = os.path.join(self.scratch, 'build', 'debug', 'Testing', 'Temporary',
                             'CTestCostData.txt')
        slow = []
        if os.path.exists(costs):
            with open(costs, encoding='utf-8') as handle:
                for line in handle:
                    fields = line.split()
                    if len(fields) == 3 and float(fields[2]) >= SLOW_TEST_SECONDS:
                        slow.append(fields[0])
        return slow

    def test(self, include=(), exclude=()):
        """Runs ctest over the tests matching one of include (all when empty) and none of
        exclude or UNAFFECTED_TESTS; returns the first failing test's name and how it
        failed, or None."""
        exclude = [*exclude, *(f'^{re.escape(name)}$' for name in UNAFFECTED_TESTS)]
        command = ['ctest', '--preset', 'debug', '--stop-on-failure', '-j', str(self.jobs),
                   '--timeout', str(self.timeout), '-E', '|'.join(exclude)]
        if include:
            command += ['-R', '|'.join(include)]
        status, output = self.run(command, 'mutate-ctest.log')
        if status == 0:
            return None
        for line in output.splitlines():
            match = re.search(r'Test\s+#\d+:\s+(\S+)\s.*?\*\*\*(\w+)', line)
            if match:
                return f'{match.group(1)} ({match.group(2)})'
        if 'No tests were found' in output:
            return None
        return f'ctest exit status {status}'

    def judge(self, mutant):
        """Applies one mutant, builds and tests it, restores the file; returns the verdict
        ('caught', 'survived', 'broken' or 'unjudged') and a detail."""
        path = os.path.join(self.scratch, mutant.path)
        with open(path, encoding='utf-8') as handle:
            original = handle.read()
        end = mutant.offset + len(mutant.original)
        assert original[mutant.offset:end] == mutant.original, mutant
        try:
            with open(path, 'w', encoding='utf-8') as handle:
                handle.write(original[:mutant.offset] + mutant.replacement + original[end:])
            # The mutated module's own tests are built and run first: most mutants fail
            # there, before the other test programs are even linked.
            module = mutant.path.split('/')[1]
            targets = self.targets_of(module)
            status, output = self.build(targets) if targets else self.build()
            if status:
                errors = [line for line in output.splitlines() if ': error: ' in line]
                return 'broken', errors[0].strip() if errors else 'build failed'
            # Then, while nothing fails: the module's slow tests, the other quick tests
            # (once everything is built), the other slow tests.
            own = f'^{module}/'
            slow_names = self.slow_tests()
            slow = [f'^{re.escape(name)}$' for name in slow_names]
            own_slow = [f'^{re.escape(name)}$' for name in slow_names
                        if name.startswith(f'{module}/')]
            failure = self.test(include=[own], exclude=slow)
            if failure is None and own_slow:
                failure = self.test(include=own_slow)
            if failure is None and self.own_tests_only:
                return 'unjudged', "the module's own tests pass; the rest was not run"
            if failure is None:
                status, output = self.build()
                if status:
                    return 'broken', 'build failed'
                failure = self.test(exclude=[own, *slow])
                if failure is None and slow:
                    failure = self.test(include=slow, exclude=[own])
            if failure is None:
                return 'survived', ''
            return 'caught', failure
        finally:
            with open(path, 'w', encoding='utf-8') as handle:
                handle.write(original)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--seed', type=int, default=23,
                        help='seed of the random sample (default 23)')
    parser.add_argument('--count', type=int, default=60,
                        help='number of mutants in the sample (default 60)')
    parser.add_argument('--mutant', action='append', default=[], metavar='ID',
                        help='run this mutant instead of a sample (repeatable)')
    parser.add_argument('--jobs', type=int, default=2,
                        help='parallel build jobs and ctest jobs (default 2)')
    parser.add_argument('--timeout', type=int, default=300,
                        help='seconds each test may run before it counts as failed '
                             '(default 300)')
    parser.add_argument('--scratch', metavar='DIR',
                        help='scratch directory to use (and reuse: an earlier build there '
                             'stays incremental); implies --keep')
    parser.add_argument('--keep', action='store_true',
                        help='keep the scratch directory afterwards')
    parser.add_argument('--equivalents', default=EQUIVALENTS_DEFAULT, metavar='FILE',
                        help='survivors judged equivalent, relative to the work tree '
                             f'(default {EQUIVALENTS_DEFAULT})')
    parser.add_argument('--own-tests-only', action='store_true',
                        help="run only the mutated module's tests: quick, but a mutant "
                             'they miss is left unjudged rather than survived')
    parser.add_argument('--list', action='store_true',
                        help='print the chosen mutants and stop; build nothing')
    parser.add_argument('--no-baseline', action='store_true',
                        help='do not run the unmutated suite first')
    parser.add_argument('--verbose', action='store_true', help='say what runs')
    return parser.parse_args(argv)


def choose(mutants, args):
    if args.mutant:
        by_id = {mutant.mutant_id: mutant for mutant in mutants}
        unknown = [mutant_id for mutant_id in args.mutant if mutant_id not in by_id]
        if unknown:
            sys.exit(f'mutate.py: no mutant with id {", ".join(unknown)} in src/ as it is now')
        return [by_id[mutant_id] for mutant_id in args.mutant]
    count = min(args.count, len(mutants))
    return random.Random(args.seed).sample(mutants, count)


def main(argv):
    args = parse_arguments(argv)
    root = subprocess.run(['git', 'rev-parse', '--show-toplevel'], check=True,
                          capture_output=True, text=True).stdout.strip()
    mutants = all_mutants(root)
    chosen = choose(mutants, args)
    equivalents = read_equivalents(os.path.join(root, args.equivalents))
    if args.list:
        for mutant in chosen:
            note = '  (equivalent)' if mutant.mutant_id in equivalents else ''
            print(f'{mutant.mutant_id} {mutant.place()} {mutant.change()}{note}')
        print(f'{len(chosen)} of {len(mutants)} sites')
        return 0

    keep = args.keep or args.scratch is not None
    scratch = args.scratch or tempfile.mkdtemp(prefix='pkgpeek-mutate-')
    os.makedirs(scratch, exist_ok=True)
    scratch = os.path.abspath(scratch)
    campaign = Campaign(scratch, args.jobs, args.timeout, args.verbose, args.own_tests_only)
    print(f'scratch copy: {scratch}', flush=True)
    try:
        sync_scratch(root, scratch)
        status, output = campaign.configure_and_build()
        if status:
            print(output[-4000:])
            sys.exit('mutate.py: the unmutated tree does not build')
        if not args.no_baseline:
            started = time.monotonic()
            failure = campaign.test()
            if failure:
                sys.exit(f'mutate.py: the unmutated suite fails: {failure}')
            print(f'unmutated suite passes ({time.monotonic() - started:.0f} s)', flush=True)
        return report(campaign, chosen, equivalents, len(mutants))
    finally:
        if keep:
            print(f'kept {scratch}')
        else:
            shutil.rmtree(scratch, ignore_errors=True)


def report(campaign, chosen, equivalents, site_count):
    """Judges the mutants (grouped by file, so each file is rebuilt as little as possible)
    and prints each verdict and the totals."""
    counts = {'caught': 0, 'survived': 0, 'broken': 0, 'equivalent': 0, 'unjudged': 0}
    order = sorted(chosen, key=lambda mutant: (mutant.path, mutant.offset))
    survivors = []
    started = time.monotonic()
    for number, mutant in enumerate(order, 1):
        mutant_started = time.monotonic()
        verdict, detail = campaign.judge(mutant)
        seconds = time.monotonic() - mutant_started
        if verdict == 'survived' and mutant.mutant_id in equivalents:
            verdict, detail = 'equivalent', equivalents[mutant.mutant_id]
        elif verdict == 'survived':
            survivors.append(mutant)
        counts[verdict] += 1
        print(f'[{number:>3}/{len(order)}] {verdict:<10} {mutant.mutant_id} '
              f'{mutant.place()} {mutant.change()} [{seconds:.0f} s]'
              + (f'  -- {detail}' if detail else ''), flush=True)
    judged = counts['caught'] + counts['survived']
    share = f'{100 * counts["caught"] / judged:.1f} %' if judged else 'n/a'
    minutes = (time.monotonic() - started) / 60
    print(f'\n{len(order)} mutants of {site_count} sites, {minutes:.0f} min: '
          f'{counts["caught"]} caught, {counts["survived"]} survived, '
          f'{counts["broken"]} broken, {counts["equivalent"]} equivalent, '
          f'{counts["unjudged"]} unjudged; '
          f'caught {share} of the mutants that compile and are not equivalent')
    if survivors:
        print('survivors: ' + ' '.join(mutant.mutant_id for mutant in survivors))
    return 1 if survivors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
