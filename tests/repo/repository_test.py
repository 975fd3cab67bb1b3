"""pkgpeek-scan --repo over real repositories: createrepo_c's index over packages that
rpmbuild makes, served by nginx on a loopback port (and by Python's http.server, which ignores
Range), its primary file recompressed or edited per variant. Every package line must be the
line of the local file, "path" aside; nginx's access log tells the requests and bytes. With
--check, a line's check names what an edited index entry or a changed header puts out of step.

Skipped, with the reason, when rpmbuild, createrepo_c, nginx or a compressor is missing."""

import gzip
import hashlib
import http.server
import json
import os
import pathlib
import re
import select
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

SCAN = os.environ.get("PKGPEEK_SCAN_BINARY", "")
SOURCE = pathlib.Path(__file__).resolve().parents[2]
MAKE_PACKAGE = SOURCE / "tests" / "remote" / "make_package.sh"
NGINX = "/usr/sbin/nginx"

for tool in ("rpmbuild", "createrepo_c", "zstd", "xz", "bzip2"):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} is not installed", allow_module_level=True)
if not os.access(NGINX, os.X_OK):
    pytest.skip("nginx is not installed (Debian nginx-light)", allow_module_level=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def header_end(path):
    """The end of the package's header structure, as the header-range's end tells it."""
    data = path.read_bytes()
    offset = 96
    for structure in range(2):
        count, store = struct.unpack(">II", data[offset + 8:offset + 16])
        end = offset + 16 + 16 * count + store
        offset = end + (-end % 8) if structure == 0 else end
    return offset


def scan(*arguments, environment=None):
    if not os.access(SCAN, os.X_OK):
        pytest.skip("PKGPEEK_SCAN_BINARY names no program")
    return subprocess.run([SCAN, "--no-progress", *arguments], capture_output=True, text=True,
                          timeout=120, check=False, env={"TZ": "UTC", **(environment or {})})


def local_lines(paths):
    finished = scan(*map(str, paths))
    return [json.loads(line) for line in finished.stdout.splitlines()]


# The primary file rewritten: its XML edited, compressed by a command (or gzip here), and
# repomd.xml told its new location, size and checksum.
def rewrite_primary(repository, edit=lambda xml: xml, compress="gzip", checksum=None):
    repodata = repository / "repodata"
    repomd = (repodata / "repomd.xml").read_text()
    block = re.search(r'<data type="primary">.*?</data>', repomd, re.S).group(0)
    old = repodata / pathlib.Path(re.search(r'href="([^"]+)"', block).group(1)).name
    xml = edit(gzip.decompress(old.read_bytes()).decode())
    old.unlink()
    plain = repodata / "primary.xml"
    plain.write_text(xml)
    if compress == "gzip":
        packed = repodata / "primary.xml.gz"
        packed.write_bytes(gzip.compress(xml.encode()))
        plain.unlink()
    else:
        subprocess.run([compress, "-q", str(plain)], check=True)
        packed = next(repodata.glob("primary.xml.*"))
    data = packed.read_bytes()
    digest = checksum or hashlib.sha256(data).hexdigest()
    new = re.sub(r'(<checksum type="sha256">)[0-9a-f]+', rf"\g<1>{digest}", block, count=1)
    new = re.sub(r'href="[^"]+"', f'href="repodata/{packed.name}"', new)
    new = re.sub(r"<size>\d+</size>", f"<size>{len(data)}</size>", new)
    # and the size it opens to, which bounds what is decompressed.
    new = re.sub(r"<open-size>\d+</open-size>", f"<open-size>{len(xml.encode())}</open-size>", new)
    (repodata / "repomd.xml").write_text(repomd.replace(block, new))


class Servers:
    def __init__(self, root, work):
        self.root = root
        self.port = free_port()
        self.log = work / "access.log"
        config = work / "nginx.conf"
        user = "user root root;\n" if os.geteuid() == 0 else ""
        temps = "".join(f"  {name}_temp_path {work}/{name};\n"
                        for name in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        config.write_text(
            f"{user}daemon off;\nworker_processes 1;\npid {work}/nginx.pid;\n"
            f"error_log {work}/error.log;\nevents {{ worker_connections 1024; }}\n"
            f"http {{\n  log_format repo '$uri $status $body_bytes_sent $http_range';\n"
            f"  access_log {self.log} repo;\n{temps}"
            f"  server {{ listen 127.0.0.1:{self.port}; root {root}; }}\n}}\n")
        self.nginx = subprocess.Popen([NGINX, "-c", str(config), "-p", str(work)],
                                      stderr=subprocess.DEVNULL)
        # http.server answers every GET with the whole file: Range is ignored.
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=str(root))
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        self.plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=self.plain.serve_forever, daemon=True).start()
        for _ in range(1000):
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            threading.Event().wait(0.01)

    def url(self, path, plain=False):
        port = self.plain.server_address[1] if plain else self.port
        return f"http://127.0.0.1:{port}/{path}"

    def requests(self, prefix):
        """(uri, status, bytes, range) of nginx's requests under prefix.

        nginx logs a request after its answer is sent, so a client may be done before the
        last line is written: the log is read until it stays the same for a moment."""
        text = self.log.read_text()
        for _ in range(20):
            time.sleep(0.1)
            again = self.log.read_text()
            if again == text:
                break
            text = again
        found = []
        for line in text.splitlines():
            uri, status, size, *rest = line.split(" ")
            if uri.startswith(prefix):
                found.append((uri, int(status), int(size), " ".join(rest)))
        return found

    def stop(self):
        self.nginx.terminate()
        self.nginx.wait()
        self.plain.shutdown()


def build_world(work):
    """Packages made by rpmbuild (two small, one with a header over 64 KiB), and the servers
    of an empty root: (packages, root, servers)."""
    packages = work / "packages"
    tree = work / "tree"
    tree.mkdir()
    (tree / "a.txt").write_text("a\n")
    many = work / "many"
    many.mkdir()
    for i in range(1200):
        (many / f"a-file-with-a-long-name-for-a-large-header-{i}.txt").write_text(str(i))
    for name, files in (("alpha", tree), ("beta", tree), ("many-files", many)):
        subprocess.run(["bash", str(MAKE_PACKAGE), str(packages), name, str(files)], check=True,
                       stdout=subprocess.DEVNULL)
    root = work / "root"
    root.mkdir()
    return packages, root, Servers(root, work)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    packages, root, servers = build_world(tmp_path_factory.mktemp("repository"))
    yield packages, root, servers
    servers.stop()


def make_repository(world, name, change=None):
    packages, root, _ = world
    repository = root / name
    shutil.copytree(packages, repository)
    subprocess.run(["createrepo_c", "-q", str(repository)], check=True)
    if change:
        change(repository)
    return repository


def add_base(repository, servers):
    pool = repository.parent / (repository.name + "-pool")
    shutil.copytree(repository, pool, ignore=shutil.ignore_patterns("repodata"))
    for package in repository.glob("*.rpm"):
        package.unlink()
    base = servers.url(pool.name + "/")
    rewrite_primary(repository,
                    lambda xml: xml.replace("<location ", f'<location xml:base="{base}" '))


def without_header_range(xml):
    return re.sub(r"\s*<rpm:header-range [^>]*/>", "", xml)


VARIANTS = {
    # name: (change to the repository, whether the index gives header ranges)
    "gzip": (None, True),
    "xz": (lambda r: rewrite_primary(r, compress="xz"), True),
    "bzip2": (lambda r: rewrite_primary(r, compress="bzip2"), True),
    "zstd": (lambda r: rewrite_primary(r, compress="zstd"), True),
    "no-header-range": (lambda r: rewrite_primary(r, without_header_range, "zstd"), False),
}


@pytest.mark.parametrize("variant", VARIANTS)
def test_each_package_is_the_local_files_line_with_one_request(world, variant):
    packages, root, servers = world
    change, ranged = VARIANTS[variant]
    repository = make_repository(world, variant, change)
    finished = scan(f"--repo={servers.url(variant)}")
    assert finished.returncode == 0, finished.stderr
    lines = [json.loads(line) for line in finished.stdout.splitlines()]
    names = [pathlib.Path(line["path"]).name for line in lines]
    assert sorted(names) == sorted(path.name for path in packages.glob("*.rpm"))
    expected = local_lines([repository / name for name in names])
    for line, local, name in zip(lines, expected, names):
        assert line["path"] == servers.url(f"{variant}/{name}")
        assert {**line, "path": None} == {**local, "path": None}
    for name in names:
        requests = [r for r in servers.requests(f"/{variant}/{name}")]
        end = header_end(packages / name)
        if ranged:
            assert len(requests) == 1, requests
            assert requests[0][3] == f"bytes=0-{end + (-end % 8) - 1}"
            assert requests[0][2] <= end + 8
        else:
            # The probe: a first range of 64 KiB, and the rest of a larger header.
            assert len(requests) == (1 if end <= 65536 else 2), requests


def test_xml_base_and_a_local_repository(world):
    packages, root, servers = world
    repository = make_repository(world, "based", lambda r: add_base(r, servers))
    finished = scan(f"--repo={servers.url('based/')}")
    assert finished.returncode == 0, finished.stderr
    paths = [json.loads(line)["path"] for line in finished.stdout.splitlines()]
    assert paths and all(p.startswith(servers.url("based-pool/")) for p in paths)
    assert len(servers.requests("/based-pool/")) == len(paths)

    # A local repository's files are read directly, among the other inputs in order.
    local = make_repository(world, "local")
    sample = SOURCE / "samples" / "pkgpeek-sample-1.0-1.noarch.rpm"
    finished = scan(str(sample), f"--repo={local}", str(sample))
    lines = [json.loads(line) for line in finished.stdout.splitlines()]
    assert [line["path"] for line in lines[1:-1]] == \
        [str(local / pathlib.Path(p).name) for p in paths]
    assert lines[0]["path"] == lines[-1]["path"] == str(sample)
    assert lines[1:-1] == local_lines([line["path"] for line in lines[1:-1]])


def break_checksum(repository):
    rewrite_primary(repository, checksum="0" * 64)


def remove_beta(repository):
    next(repository.glob("beta-*.rpm")).unlink()


@pytest.mark.parametrize("name, change, plain", [
    ("checksum", break_checksum, False),
    ("missing", remove_beta, False),
    ("ignores-range", None, True),
])
def test_faults(world, name, change, plain):
    packages, root, servers = world
    repository = make_repository(world, name, change)
    finished = scan(f"--repo={servers.url(name, plain)}")
    lines = [json.loads(line) for line in finished.stdout.splitlines()]
    if name == "checksum":
        # One error line for the repository, and not one package asked for.
        assert finished.returncode == 1
        primary = next((repository / "repodata").glob("primary.xml.gz")).read_bytes()
        assert lines == [{
            "error": "Could not read repository: the primary file's sha256 checksum is "
                     f"{hashlib.sha256(primary).hexdigest()}, repomd.xml says {'0' * 64}",
            "path": servers.url(name), "result": None}]
        assert not [r for r in servers.requests(f"/{name}/") if r[0].endswith(".rpm")]
    elif name == "missing":
        assert finished.returncode == 1
        failed = [line for line in lines if line["error"]]
        url = servers.url(f"{name}/beta-1.0-1.noarch.rpm")
        assert failed == [{"error": f"Could not open package file: fetch {url}: HTTP status 404",
                           "path": url, "result": None}]
        assert len(lines) == 3
    else:
        assert finished.returncode == 0, finished.stderr
        names = [pathlib.Path(line["path"]).name for line in lines]
        expected = local_lines([repository / n for n in names])
        assert [{**a, "path": None} for a in lines] == [{**b, "path": None} for b in expected]


# Faults the index's entries and the packages' headers are given after createrepo_c ran.
def edit_entry(name, edit):
    """Primary's entry of the package named name, edited."""
    def apply(xml):
        pieces = xml.split("</package>")
        return "</package>".join(edit(piece) if f"<name>{name}</name>" in piece else piece
                                 for piece in pieces)
    return lambda repository: rewrite_primary(repository, apply)


def newer_version(entry):
    return re.sub(r'(<version [^>]*ver=")[^"]*', r"\g<1>1.1", entry, count=1)


def larger_package(entry):
    return re.sub(r'(<size package=")(\d+)', lambda m: f"{m[1]}{int(m[2]) + 1}", entry, count=1)


def flip_description(name):
    """One byte of the package's description, in its header's store, changed in the file."""
    def change(repository):
        package = next(repository.glob(f"{name}-*.rpm"))
        data = bytearray(package.read_bytes())
        data[data.index(b"Files of ", 0, header_end(package))] ^= 0x20
        package.write_bytes(data)
    return change


CHECKS = {
    # name: (change to the repository, the fields on which a package's entry and header
    #        disagree where there are any, the package whose header digest no longer matches)
    "checked": (None, {}, None),
    "edited-version": (edit_entry("beta", newer_version), {"beta": ["version"]}, None),
    "edited-size": (edit_entry("alpha", larger_package), {"alpha": ["package_size"]}, None),
    "flipped-header": (flip_description("many-files"), {}, "many-files"),
}


@pytest.mark.parametrize("variant", CHECKS)
def test_check_names_the_fields_index_and_header_disagree_on(world, variant):
    packages, root, servers = world
    change, disagreeing, flipped = CHECKS[variant]
    repository = make_repository(world, variant, change)
    checks = {}
    # A URL's package size is compared with the file's length as the server tells it: nginx's
    # Content-Range total, or the whole body's length from a server that ignores Range.
    for source in (str(repository), servers.url(variant), servers.url(variant, plain=True)):
        finished = scan("--check", f"--repo={source}")
        assert finished.returncode == 0, finished.stderr
        lines = [json.loads(line) for line in finished.stdout.splitlines()]
        assert len(lines) == len(list(packages.glob("*.rpm")))
        for line in lines:
            name = line["result"]["name"]
            assert line["check"] == {"header_digest": "mismatch" if name == flipped else "ok",
                                     "repository": disagreeing.get(name, []),
                                     "signature": None}, (source, name)
        checks[source] = {line["path"]: line["check"] for line in lines}

    pkgpeek = pytest.importorskip("pkgpeek", reason="the Python module is not built")
    for source, expected in checks.items():
        got = {path: result["check"] for path, result in pkgpeek.repository(source, check=True)}
        assert got == expected


def test_python_repository_and_its_index(world):
    pkgpeek = pytest.importorskip("pkgpeek", reason="the Python module is not built")
    packages, root, servers = world
    make_repository(world, "python", lambda r: rewrite_primary(r, compress="xz"))
    url = servers.url("python")
    expected = [json.loads(line) for line in scan(f"--repo={url}").stdout.splitlines()]
    got = [{"error": None, "path": path, "result": result}
           for path, result in pkgpeek.repository(url, jobs=2)]
    assert got == expected

    # The index alone, then the packages read from it with one request each.
    index = list(pkgpeek.repository_index(url))
    assert [location for location, _ in index] == [line["path"] for line in expected]
    before = len(servers.requests("/python/"))
    paths = [location for location, _ in index]
    again = list(pkgpeek.scan(paths, header_bytes=[size for _, size in index]))
    assert [result for _, result in again] == [line["result"] for line in expected]
    assert len(servers.requests("/python/")) - before == len(index)

    missing = servers.url("nothing")
    [(path, failure)] = list(pkgpeek.repository(missing))
    assert path == missing and failure.kind == "repository"
    assert failure.text.endswith("repodata/repomd.xml: HTTP status 404")
    with pytest.raises(pkgpeek.PackageError):
        list(pkgpeek.repository_index(missing))


# A server of the repositories under root that answers as hostile servers do, by the mode that
# is its path's first part: /<mode>/<repository>/repodata/<file>. repomd.xml comes as it is,
# the primary file as the mode says (or repomd.xml, for the modes that name it):
#   endless      without a Content-Length, the primary and then zeros, 64 MiB in all
#   overlong     a Content-Length one byte past the primary
#   unsized      a Content-Length of 1 GiB and one byte (for an index that gives no size)
#   big-repomd   repomd.xml with a Content-Length of 16 MiB and one byte
#   drip         two bytes a second, for half a minute at most
#   drip-repomd  repomd.xml so
# After a length too large the body waits ten seconds for the client to leave, then the file
# alone comes. Each hostile answer, once over, is told in answered: whether the client left
# before its body.
class HostileRepositories(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None
    answered = {}  # path: [whether the client left before the body, for each answer]

    def log_message(self, format, *args):  # noqa: A002 (http.server's name)
        pass

    def left(self, seconds):
        """Whether the client closed the connection within seconds."""
        ready, _, _ = select.select([self.connection], [], [], seconds)
        return bool(ready) and self.connection.recv(1, socket.MSG_PEEK) == b""

    def zeros(self, count, pause=0.0, piece=1 << 16):
        while count > 0:
            self.wfile.write(bytes(min(piece, count)))
            self.wfile.flush()
            count -= piece
            time.sleep(pause)

    def do_GET(self):  # noqa: N802 (http.server's name)
        _, mode, rest = self.path.split("/", 2)
        data = (self.root / rest).read_bytes()
        hostile = ("repomd" in mode) == rest.endswith("repomd.xml")
        self.close_connection = True
        self.send_response(200)
        early = False
        try:
            if not hostile:
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            elif mode == "endless":
                self.end_headers()
                self.wfile.write(data)
                self.zeros((64 << 20) - len(data))
            elif mode.startswith("drip"):
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                for at in range(0, min(len(data), 60), 2):
                    self.wfile.write(data[at:at + 2])
                    self.wfile.flush()
                    if self.left(1):
                        break
            else:
                announced = {"overlong": len(data) + 1, "unsized": (1 << 30) + 1,
                             "big-repomd": (16 << 20) + 1}[mode]
                self.send_header("Content-Length", str(announced))
                self.end_headers()
                early = self.left(10)
                if not early:
                    self.wfile.write(data)
        except OSError:
            pass
        finally:
            if hostile:
                self.answered.setdefault(self.path, []).append(early)

    @classmethod
    def answers(cls, path, count):
        """The first count answers to path, waiting up to a minute for them to be over."""
        for _ in range(600):
            if len(cls.answered.get(path, [])) >= count:
                break
            time.sleep(0.1)
        return cls.answered.get(path, [])[:count]


@pytest.fixture(scope="module")
def hostile(world):
    HostileRepositories.root = world[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HostileRepositories)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


def without_primary_size(repository):
    repomd = repository / "repodata" / "repomd.xml"
    text = repomd.read_text()
    block = re.search(r'<data type="primary">.*?</data>', text, re.S).group(0)
    repomd.write_text(text.replace(block, re.sub(r"\s*<size>\d+</size>", "", block)))


HOSTILE = {
    # mode: (change to the repository, the file fetched, the reason, whether it is refused on
    #        its Content-Length, before its body)
    "endless": (None, "primary", "the primary file is larger than the {size} bytes repomd.xml "
                "gives", False),
    "overlong": (None, "primary", "the primary file is larger than the {size} bytes repomd.xml "
                 "gives", True),
    "unsized": (without_primary_size, "primary", "the primary file is larger than 1 GiB", True),
    "big-repomd": (None, "repomd", "repomd.xml is larger than 16 MiB", True),
    "drip": (None, "primary", "timed out", False),
    "drip-repomd": (None, "repomd", "timed out", False),
}


# Disk and time are bounded against a hostile server: the primary file by the size repomd.xml
# gives (or by 1 GiB), repomd.xml by 16 MiB, a refused length before any body comes, and each
# file's transfer by the time-out, for pkgpeek-scan and the Python module alike.
@pytest.mark.parametrize("mode", HOSTILE)
def test_a_hostile_server_is_refused_within_the_size_and_the_time_out(world, hostile, mode):
    change, fetched, reason, early = HOSTILE[mode]
    repository = make_repository(world, f"hostile-{mode}", change)
    url = f"{hostile}/{mode}/{repository.name}"
    repomd = (repository / "repodata" / "repomd.xml").read_text()
    block = re.search(r'<data type="primary">.*?</data>', repomd, re.S).group(0)
    primary = repository / re.search(r'href="([^"]+)"', block).group(1)
    name = "repomd.xml" if fetched == "repomd" else primary.name
    path = f"/{mode}/{repository.name}/repodata/{name}"
    text = (f"Could not read repository: fetch {hostile}{path}: "
            + reason.format(size=primary.stat().st_size))
    finished = scan("--timeout=2", f"--repo={url}")
    assert finished.returncode == 1, finished.stderr
    assert [json.loads(line) for line in finished.stdout.splitlines()] == \
        [{"error": text, "path": url, "result": None}]
    assert HostileRepositories.answers(path, 1) == [early]

    pkgpeek = pytest.importorskip("pkgpeek", reason="the Python module is not built")
    [(got, failure)] = list(pkgpeek.repository(url, timeout=2))
    assert got == url and failure.kind == "repository" and failure.text == text
    assert HostileRepositories.answers(path, 2) == [early, early]
def error_lines(finished):
    return [(line["path"], line["error"]) for line in map(json.loads, finished.stdout.splitlines())
            if line["error"]]


def fifo_for(relative):
    """The file at relative in the repository replaced by a named pipe that nobody writes."""
    def change(repository):
        target = repository / relative(repository)
        target.unlink()
        os.mkfifo(target)
    return change


def primary_of(repository):
    return next((repository / "repodata").glob("*primary.xml*")).relative_to(repository)


def beta_of(repository):
    return next(repository.glob("beta-*.rpm")).relative_to(repository)


# A named pipe without a writer would hold a plain open for ever: each is refused at once.
@pytest.mark.parametrize("name, relative, error", [
    ("fifo-repomd", lambda r: pathlib.Path("repodata/repomd.xml"),
     "Could not read repository: {path} is not a regular file"),
    ("fifo-primary", primary_of, "Could not read repository: {path} is not a regular file"),
    ("fifo-package", beta_of, "Could not open package file: open {path}: not a regular file"),
], ids=["repomd", "primary", "package"])
def test_a_named_pipe_in_a_local_repository_is_refused_without_waiting(world, name, relative,
                                                                       error):
    repository = make_repository(world, name)
    path = repository / relative(repository)
    fifo_for(relative)(repository)
    finished = scan(f"--repo={repository}")
    assert finished.returncode == 1
    shown = str(repository) if "repository" in error else str(path)
    assert error_lines(finished) == [(shown, error.format(path=path))]


def based(base, href=None):
    """Every package's location given this xml:base (and href)."""
    def edit(xml):
        xml = xml.replace("<location ", f'<location xml:base="{base}" ')
        return re.sub(r'href="[^"]*"', f'href="{href}"', xml) if href else xml
    return lambda repository: rewrite_primary(repository, edit)


def primary_based(base, href):
    def change(repository):
        repomd = repository / "repodata" / "repomd.xml"
        text = repomd.read_text()
        block = re.search(r'<data type="primary">.*?</data>', text, re.S).group(0)
        new = re.sub(r'<location href="[^"]*"', f'<location xml:base="{base}" href="{href}"', block)
        repomd.write_text(text.replace(block, new))
    return change


def linked_out(relative, target):
    def change(repository):
        link = repository / relative
        link.unlink()
        link.symlink_to(target(repository))
    return change


OUTSIDE = {
    # name: (change, the error lines as (path, error) with {r} for the repository)
    "base-etc": (based("/etc", "passwd"), [
        ("/etc/passwd", "Could not read repository: the location's xml:base /etc is outside "
                        "the repository")] * 3),
    "base-stdin": (based("/proc/self/fd", "0"), [
        ("/proc/self/fd/0", "Could not read repository: the location's xml:base /proc/self/fd "
                            "is outside the repository")] * 3),
    "base-relative": (based("..", "x.rpm"), [
        ("../x.rpm", "Could not read repository: the location's xml:base .. is outside the "
                     "repository")] * 3),
    "primary-etc": (primary_based("/etc", "passwd"), [
        ("{r}", "Could not read repository: repomd.xml: the primary file's location's "
                "xml:base /etc is outside the repository")]),
    "package-link": (linked_out("beta-1.0-1.noarch.rpm", lambda r: r.parent / "alpha-outside.rpm"),
                     [("{r}/beta-1.0-1.noarch.rpm", "Could not read repository: the location "
                       "beta-1.0-1.noarch.rpm leads outside the repository")]),
    "repomd-link": (linked_out("repodata/repomd.xml", lambda r: r.parent / "repomd-outside.xml"),
                    [("{r}", "Could not read repository: {r}/repodata/repomd.xml leads outside "
                      "the repository")]),
}


@pytest.mark.parametrize("name", OUTSIDE)
def test_an_index_reaches_no_file_outside_a_local_repository(world, name):
    packages, root, servers = world
    # What the links point at: a real package and a real index, outside the repository.
    shutil.copy(next(packages.glob("alpha-*.rpm")), root / "alpha-outside.rpm")
    shutil.copy(make_repository(world, name + "-model") / "repodata" / "repomd.xml",
                root / "repomd-outside.xml")
    change, errors = OUTSIDE[name]
    repository = make_repository(world, name, change)
    finished = scan(f"--repo={repository}")
    expected = [(path.format(r=repository), error.format(r=repository))
                for path, error in errors]
    assert error_lines(finished) == expected
    assert "root:" not in finished.stdout


def test_createrepo_c_baseurl_of_the_repository_itself(world):
    packages, root, servers = world
    for name, base in (("baseurl-path", "{r}"), ("baseurl-file", "file://{r}/")):
        repository = root / name
        shutil.copytree(packages, repository)
        subprocess.run(["createrepo_c", "-q", "--baseurl", base.format(r=repository),
                        str(repository)], check=True)
        finished = scan(f"--repo={repository}")
        assert finished.returncode == 0, finished.stdout
        lines = [json.loads(line) for line in finished.stdout.splitlines()]
        paths = [line["path"] for line in lines]
        assert sorted(pathlib.Path(p).name for p in paths) == \
            sorted(p.name for p in packages.glob("*.rpm"))
        assert all(p.startswith(f"{repository}/") and "//" not in p for p in paths), paths
        assert lines == local_lines(paths)


# createrepo_c writes a file's name raw into the primary: over HTTP each is the file it names.
def test_names_a_url_must_encode_are_read_over_http_as_from_the_directory(world):
    packages, root, servers = world
    names = ["a b.rpm", "%41.rpm", "pk#c.rpm", "q?.rpm"]

    def rename(repository):
        alpha = next(repository.glob("alpha-*.rpm"))
        for i, name in enumerate(names):
            # Different sizes, so that no line is another's.
            (repository / name).write_bytes(alpha.read_bytes() + b"\0" * i)
        alpha.unlink()
        for other in repository.glob("*.rpm"):
            if other.name not in names:
                other.unlink()
        # What a name cut at "#" or "?" would read instead.
        shutil.copy(next(packages.glob("beta-*.rpm")), repository / "pk")
        shutil.copy(next(packages.glob("beta-*.rpm")), repository / "q")

    repository = make_repository(world, "encoded")
    rename(repository)
    subprocess.run(["createrepo_c", "-q", str(repository)], check=True)
    from urllib.parse import quote
    for source, shown in ((str(repository), lambda n: str(repository / n)),
                          (servers.url("encoded"),
                           lambda n: servers.url("encoded/" + quote(n, safe="/")))):
        finished = scan("--check", f"--repo={source}")
        assert finished.returncode == 0, finished.stdout
        lines = [json.loads(line) for line in finished.stdout.splitlines()]
        assert sorted(line["path"] for line in lines) == sorted(map(shown, names))
        for line in lines:
            assert line["check"]["repository"] == [], line
            name = next(n for n in names if shown(n) == line["path"])
            [local] = local_lines([repository / name])
            assert line["result"] == local["result"]


def test_a_source_package_agrees_with_its_src_arch(world, tmp_path):
    packages, root, servers = world
    top = tmp_path / "build"
    for directory in ("SOURCES", "BUILD", "RPMS", "SRPMS"):
        (top / directory).mkdir(parents=True)
    (top / "SOURCES" / "big.tar").write_text("data\n")
    for name, nosource in (("plain", ""), ("fetched", "NoSource: 0\n")):
        (top / f"{name}.recipe").write_text(
            f"Name: {name}\nVersion: 1\nRelease: 1\nSummary: s\nLicense: MIT\n"
            f"Source0: big.tar\n{nosource}%description\nd\n%files\n")
        subprocess.run(["rpmbuild", "--quiet", "--define", f"_topdir {top}", "-bs",
                        str(top / f"{name}.recipe")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    repository = root / "sources"
    shutil.copytree(top / "SRPMS", repository)
    assert sorted(p.name for p in repository.iterdir()) == \
        ["fetched-1-1.nosrc.rpm", "plain-1-1.src.rpm"]
    subprocess.run(["createrepo_c", "-q", str(repository)], check=True)
    finished = scan("--check", f"--repo={repository}")
    lines = [json.loads(line) for line in finished.stdout.splitlines()]
    assert [line["check"]["repository"] for line in lines] == [[], []], finished.stdout
