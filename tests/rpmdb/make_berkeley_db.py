"""Copy the header blobs of an rpm sqlite database into a Berkeley DB hash file.

Usage: make_berkeley_db.py SQLITE_DB OUT_FILE little|big PAGE_SIZE

Keys are the record numbers as four bytes in the file's byte order, as rpm wrote them on a
host of that order; key 0 holds the next free record number, as rpm keeps it. Exits with 77
when bsddb3 (Debian python3-bsddb3) is missing.
"""
import sqlite3
import struct
import sys

try:
    from bsddb3 import db
except ImportError:
    print("python3-bsddb3 is not installed", file=sys.stderr)
    sys.exit(77)


def main():
    source, target, order, page_size = sys.argv[1:5]
    big = order == "big"
    connection = sqlite3.connect("file:%s?mode=ro" % source, uri=True)
    rows = connection.execute("SELECT hnum, blob FROM Packages ORDER BY hnum").fetchall()
    connection.close()
    packing = ">I" if big else "<I"
    table = db.DB()
    table.set_lorder(4321 if big else 1234)
    table.set_pagesize(int(page_size))
    table.open(target, dbtype=db.DB_HASH, flags=db.DB_CREATE)
    last = 0
    for number, blob in rows:
        table.put(struct.pack(packing, number), bytes(blob))
        last = max(last, number)
    table.put(struct.pack(packing, 0), struct.pack(packing, last + 1))
    table.close()


if __name__ == "__main__":
    main()
