#!/usr/bin/python3
"""Read many RPM packages on the workers of a Dask cluster with pkgpeek.scan.

    dask_scan.py --scheduler tcp://HOST:8786 [--part N] [--jobs N] [--files-from LIST] PATH...
    dask_scan.py --local N PATH...       (a cluster of N worker processes on this machine)
    dask_scan.py --scheduler tcp://HOST:8786 --repo URL    (every package of a repository)

Prints one JSON line per package, in input order, with the members of pkgpeek-scan's lines:
"path", and either "result" (the fields that pkgpeek.read gives) or "error" (the reason the
package could not be read). The input paths are cut into parts of --part paths; each part is
one task, which a worker reads with pkgpeek.scan, using --jobs threads. A directory is one
path, so it is read by a single task: to spread a large tree over the cluster, list its
packages (find TREE -name '*.rpm' >LIST) and pass --files-from LIST.

With --repo, the client reads the repository's index once (pkgpeek.repository_index: the
checked primary file) and each task is a part of its package list, with the bytes that hold
each header; the workers fetch the headers themselves, one range request per package, so no
shared storage is needed. The client then needs pkgpeek too.

Every worker needs the module pkgpeek installed for the same Python, and must see the paths
as the client names them: shared storage mounted at the same place on every machine (NFS, a
cluster file system), or packages that the workers fetch themselves.
"""

import argparse
import json
import sys

from dask.distributed import Client, LocalCluster


def record(path, outcome):
    """One package's line as a dict: path, and result or error (the other one None)."""
    if isinstance(outcome, BaseException):
        return {"error": str(outcome), "path": str(path), "result": None}
    return {"error": None, "path": str(path), "result": outcome}


def scan_part(paths, jobs, header_bytes=None):
    """Runs on a worker: reads one part of the input, in order. Errors travel as text, so
    that the results are plain data whatever the worker's module version."""
    import pkgpeek  # the worker's own installation; the client needs none

    options = {} if jobs is None else {"jobs": jobs}
    if header_bytes is not None:
        options["header_bytes"] = header_bytes
    return [record(path, outcome) for path, outcome in pkgpeek.scan(paths, **options)]


def scan_on_cluster(client, paths, part=256, jobs=None, header_bytes=None):
    """Yields the records of all paths in input order, read by the cluster's workers.

    Parts are submitted all at once, and their results are taken in order as they finish;
    a worker that is lost has its part redone by the scheduler. header_bytes, when given,
    holds each path's header bytes from the repository's index."""
    paths = list(paths)
    futures = [client.submit(scan_part, paths[start:start + part], jobs,
                             None if header_bytes is None else header_bytes[start:start + part],
                             pure=False)
               for start in range(0, len(paths), part)]
    try:
        for future in futures:
            yield from future.result()
    finally:
        client.cancel(futures)


def read_list(name):
    """Paths from a list file, one per line ('-' is standard input)."""
    if name == "-":
        text = sys.stdin.read()
    else:
        with open(name, encoding="utf-8", errors="surrogateescape") as stream:
            text = stream.read()
    return [line for line in text.split("\n") if line]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--scheduler", help="address of the cluster's scheduler")
    where.add_argument("--local", type=int, metavar="N",
                       help="start a cluster of N worker processes on this machine")
    parser.add_argument("--part", type=int, default=256, help="paths per task (256)")
    parser.add_argument("--jobs", type=int, help="threads per task (pkgpeek.scan's default)")
    parser.add_argument("--files-from", metavar="LIST", help="also read paths from LIST")
    parser.add_argument("--repo", metavar="URL",
                        help="read every package of the repository at URL (or directory)")
    parser.add_argument("paths", nargs="*", metavar="PATH")
    options = parser.parse_args(argv)
    if options.part < 1:
        parser.error("--part must be at least 1")
    paths = options.paths + (read_list(options.files_from) if options.files_from else [])
    header_bytes = None
    if options.repo is not None:
        import pkgpeek

        try:
            index = list(pkgpeek.repository_index(options.repo))
        except pkgpeek.PackageError as failure:
            line = record(options.repo, failure)
            sys.stdout.write(json.dumps(line, sort_keys=True, separators=(",", ":")) + "\n")
            return 1
        # The other paths read as ever, the repository's packages after them.
        header_bytes = [None] * len(paths) + [size for _, size in index]
        paths += [location for location, _ in index]

    if options.local is not None:
        cluster = LocalCluster(n_workers=options.local, threads_per_worker=1,
                               processes=True, host="127.0.0.1", dashboard_address=None)
        client = Client(cluster)
    else:
        cluster = None
        client = Client(options.scheduler)
    failed = False
    try:
        for line in scan_on_cluster(client, paths, options.part, options.jobs, header_bytes):
            failed = failed or line["error"] is not None
            sys.stdout.write(json.dumps(line, sort_keys=True, separators=(",", ":")) + "\n")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
