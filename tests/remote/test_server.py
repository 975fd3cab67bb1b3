"""A web server for the remote tests, with the faults a real network has.

Serves the files of a directory with Python's http.server, which ignores
Range and answers 200 with the whole file, and under these paths:

    /status/<code>/...   answers <code> with a short body
    /flaky/<path>        answers 503 to the first request, then the file
    /cut/<path>          announces the whole file, sends 200 bytes, closes
    /stall/<path>        announces the whole file, sends 100 bytes, stalls

Every request is logged to standard output as one line: "<path> <status>
<bytes written> <complete|cut>", where cut means that the body was not all
written. The port chosen is printed first, as "port <n>".

    test_server.py DIRECTORY
"""

import http.server
import os
import sys
import threading
import time

# Paths answered 503 once already.
_flaky_seen = set()
_lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 (http.server's name)
        pass

    def _log(self, status, written, complete):
        with _lock:
            print(self.path, status, written,
                  "complete" if complete else "cut", flush=True)

    def _send_file(self, path, limit=None, stall=False):
        full = self.translate_path(path)
        try:
            with open(full, "rb") as source:
                data = source.read()
        except OSError:
            return self._send_status(404)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        body = data if limit is None else data[:limit]
        written = 0
        try:
            for start in range(0, len(body), 65536):
                self.wfile.write(body[start:start + 65536])
                self.wfile.flush()
                written += len(body[start:start + 65536])
            if stall:
                time.sleep(30)
        except OSError:
            self._log(200, written, False)
            self.close_connection = True
            return
        self._log(200, written, limit is None)
        if limit is not None:
            self.close_connection = True

    def _send_status(self, code):
        body = b"status %d\n" % code
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self._log(code, len(body), True)

    def do_GET(self):  # noqa: N802 (http.server's name)
        parts = self.path.split("/", 3)
        kind = parts[1] if len(parts) > 2 else ""
        rest = "/" + "/".join(parts[2:]) if len(parts) > 2 else ""
        if kind == "status":
            return self._send_status(int(parts[2]))
        if kind == "flaky":
            with _lock:
                first = rest not in _flaky_seen
                _flaky_seen.add(rest)
            if first:
                return self._send_status(503)
            return self._send_file(rest)
        if kind == "cut":
            return self._send_file(rest, limit=200)
        if kind == "stall":
            return self._send_file(rest, limit=100, stall=True)
        return self._send_file(self.path)


def main():
    directory = sys.argv[1]
    os.chdir(directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
