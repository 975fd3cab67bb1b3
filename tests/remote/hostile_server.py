"""A web server for the remote tests that answers as odd or hostile servers
do. Serves the files of a directory under these paths:

    /close/<ms>/<path>    honours Range, answers after <ms> and closes the
                          connection (Connection: close)
    /norange/<ms>/<path>  ignores Range (200, the whole file), after <ms>
    /slow/<ms>/<path>     honours Range, answers after <ms>, keeps the
                          connection
    /short/<path>         honours Range with 206 answers of 4096 bytes at most
                          and the file's length in Content-Range
    /untold/<path>        honours Range, with "*" for the file's length in
                          Content-Range
    /changing/<mode>/<a>~<b>
                          honours Range, with an ETag: file <a> to the first
                          request, <b> after it (mode honour: a request whose
                          If-Range is not the current ETag gets 200 and the
                          whole file; mode ignore: If-Range is ignored; modes
                          ignore-date and ignore-length: the same with a
                          Last-Modified instead of the ETag, or neither), or,
                          mode flip, <a> and <b> in turn
    /banner               an SSH server's greeting, then the connection closes
    /continue             a bare "100 Continue" and a line that is no status
                          line, then the connection closes
    /extra/<path>         honours Range, then sends stray bytes on the kept
                          connection before the answer to its next request
    /redirect?<url>       302 to <url>

Every request is logged to standard output as one line: "<path> <status>
<requests in flight when it came>". The port chosen is printed first, as
"port <n>".

    hostile_server.py DIRECTORY [CERTIFICATE KEY]

With a certificate and its key, the server speaks HTTPS.
"""

import email.utils
import hashlib
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

_lock = threading.Lock()
_in_flight = 0
_served = {}  # /changing/ path: the requests answered


def _read(path):
    with open(path, "rb") as source:
        return source.read()


def _wanted_range(header, length):
    """The [first, end) of a "bytes=<first>-<last>" header, or None."""
    if not header or not header.startswith("bytes="):
        return None
    first, _, last = header[6:].partition("-")
    if not first.isdigit():
        return None
    end = int(last) + 1 if last.isdigit() else length
    return int(first), min(end, length)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 (http.server's name)
        pass

    def _log(self, status, in_flight):
        print(self.path, status, in_flight, flush=True)

    def _send(self, data, status=200, headers=(), ranges=True, limit=None,
              told=True):
        """Answers with data, or the range asked for when ranges is true (with
        the file's length in Content-Range when told is true)."""
        wanted = None
        if ranges:
            wanted = _wanted_range(self.headers.get("Range"), len(data))
        if wanted is None:
            body = data
            self.send_response(status)
        else:
            first, end = wanted
            if limit is not None:
                end = min(end, first + limit)
            body = data[first:end]
            self.send_response(206)
            total = str(len(data)) if told else "*"
            self.send_header("Content-Range",
                             "bytes %d-%d/%s" % (first, end - 1, total))
            status = 206
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        return status

    def _changing(self, mode, names):
        a, _, b = names.partition("~")
        with _lock:
            count = _served.get(self.path, 0)
            _served[self.path] = count + 1
        if mode == "flip":
            name = a if count % 2 == 0 else b
        else:
            name = a if count == 0 else b
        data = _read(self.translate(name))
        etag = '"%s"' % hashlib.sha256(data).hexdigest()[:16]
        # A date of its own for each file: its length in seconds after
        # 2001-09-09.
        modified = email.utils.formatdate(1000000000 + len(data), usegmt=True)
        validators = {"ignore-date": [("Last-Modified", modified)],
                      "ignore-length": []}.get(mode, [("ETag", etag)])
        if_range = self.headers.get("If-Range")
        changed = if_range is not None and if_range != etag
        ranges = not (mode == "honour" and changed)
        return self._send(data, headers=validators, ranges=ranges)

    def translate(self, path):
        relative = urllib.parse.unquote(path.lstrip("/"))
        return os.path.join(os.getcwd(), relative)

    stray = False  # stray bytes are owed on this connection

    def _answer(self):
        if self.stray:
            self.stray = False
            self.wfile.write(b"stray bytes after the body\r\n")
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        if kind.startswith("redirect"):
            location = urllib.parse.urlsplit(self.path).query
            return self._send(b"moved\n", 302, [("Location", location)], False)
        if kind == "banner":
            self.wfile.write(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
            self.close_connection = True
            return 0
        if kind == "continue":
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\nready\r\n")
            self.close_connection = True
            return 100
        if kind in ("close", "norange", "slow"):
            time.sleep(int(parts[2]) / 1000.0)
            self.close_connection = kind == "close"
            data = _read(self.translate("/".join(parts[3:])))
            return self._send(data, ranges=kind != "norange")
        if kind in ("short", "untold"):
            data = _read(self.translate("/".join(parts[2:])))
            if kind == "untold":
                return self._send(data, told=False)
            return self._send(data, limit=4096)
        if kind == "changing":
            return self._changing(parts[2], "/".join(parts[3:]))
        if kind == "extra":
            # Sent when the next request comes, after libcurl has found
            # the connection alive for it.
            self.stray = True
            return self._send(_read(self.translate("/".join(parts[2:]))))
        return self._send(b"not found\n", 404, ranges=False)

    def do_GET(self):  # noqa: N802 (http.server's name)
        global _in_flight
        with _lock:
            _in_flight += 1
            in_flight = _in_flight
        try:
            status = self._answer()
        except FileNotFoundError:
            status = self._send(b"not found\n", 404, ranges=False)
        except OSError:
            status = 0
            self.close_connection = True
        finally:
            with _lock:
                _in_flight -= 1
        self._log(status, in_flight)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        pass  # a client that cut its transfer, as the remote reader does


def main():
    os.chdir(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
