"""Seeds for the database fuzzer: small databases of the three formats.

Usage: rpmdb_seeds.py OUTPUT_DIR PACKAGE...

Each package's header section is cut out as a header blob; the blobs go into a sqlite
database (512-byte pages, with and without a transaction left in its WAL), Berkeley DB hash
files of both byte orders (when python3-bsddb3 is there) and an ndb file. Then the shapes of
damage that once made the walks loop or multiply, made by tests/rpmdb/make_hostile_sqlite.py:
an interior root page naming itself as each of its children, alone and with a WAL whose
commit frame claims 0xffffffff pages, and a record whose overflow chain leads back to itself
while its payload claims 2 MiB. Each seed is the fuzzer's input: a flag byte, then for a WAL
the main file's length and both files.
"""
import os
import shutil
import sqlite3
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "rpmdb"))
import make_hostile_sqlite as hostile  # noqa: E402


def header_blob(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 96
    for structure in range(2):
        count, store = struct.unpack(">II", data[at + 8:at + 16])
        end = at + 16 + count * 16 + store
        if structure == 1:
            return data[at + 8:end]
        at = end + (8 - store % 8) % 8
    return None


def sqlite_files(blobs, keep_wal):
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "rpmdb.sqlite")
    c = sqlite3.connect(path)
    c.execute("PRAGMA page_size=512")
    c.execute("PRAGMA journal_mode=WAL")
    c.execute("CREATE TABLE Packages (hnum INTEGER PRIMARY KEY AUTOINCREMENT, blob BLOB NOT NULL)")
    for blob in blobs[:-1]:
        c.execute("INSERT INTO Packages (blob) VALUES (?)", (blob,))
    c.commit()
    c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    if keep_wal:
        c.execute("PRAGMA wal_autocheckpoint=0")
        c.execute("INSERT INTO Packages (blob) VALUES (?)", (blobs[-1],))
        c.commit()
    with open(path, "rb") as f:
        main = f.read()
    wal = b""
    if os.path.exists(path + "-wal"):
        with open(path + "-wal", "rb") as f:
            wal = f.read()
    c.close()
    shutil.rmtree(directory)
    return main, wal


def berkeley_db(blobs, big):
    try:
        from bsddb3 import db
    except ImportError:
        return None
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "Packages")
    table = db.DB()
    table.set_lorder(4321 if big else 1234)
    table.set_pagesize(512)
    table.open(path, dbtype=db.DB_HASH, flags=db.DB_CREATE)
    packing = ">I" if big else "<I"
    for number, blob in enumerate(blobs, 1):
        table.put(struct.pack(packing, number), blob)
    table.close()
    with open(path, "rb") as f:
        data = f.read()
    shutil.rmtree(directory)
    return data


def ndb(blobs):
    out = bytearray(4096)
    out[0:20] = b"RpmP" + struct.pack("<IIII", 0, 1, 1, len(blobs) + 1)
    for slot in range(2, 256):
        out[slot * 16:slot * 16 + 4] = b"Slot"
    for number, blob in enumerate(blobs, 1):
        block = len(out) // 16
        blocks = (16 + len(blob) + 12 + 15) // 16
        body = b"BlbS" + struct.pack("<III", number, 0, len(blob)) + blob
        body += bytes(blocks * 16 - 12 - len(body))
        body += struct.pack("<II", zlib.adler32(body), len(blob)) + b"BlbE"
        out += body
        out[(number + 1) * 16 + 4:(number + 2) * 16] = struct.pack("<III", number, block, blocks)
    return bytes(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def hostile_sqlite(blobs):
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "rpmdb.sqlite")
    seeds = {}
    hostile.self_root(path, 512, 2, True)
    main_bytes, wal = read(path), read(path + "-wal")
    seeds["sqlite-self-root-wal"] = b"\1" + struct.pack("<I", len(main_bytes)) + main_bytes + wal
    os.remove(path + "-wal")
    hostile.self_root(path, 512, 4, False)
    seeds["sqlite-self-root"] = b"\0" + read(path)
    source = os.path.join(directory, "source.sqlite")
    hostile.create(source, 512, blobs)
    hostile.looped(source, path, 512, len(blobs) + 2, 2, 20000, 2097151)
    seeds["sqlite-looped-overflow"] = b"\0" + read(path)
    shutil.rmtree(directory)
    return seeds


def main():
    output = sys.argv[1]
    blobs = [b for b in (header_blob(p) for p in sys.argv[2:]) if b][:4]
    os.makedirs(output, exist_ok=True)
    seeds = {"ndb": b"\0" + ndb(blobs)}
    seeds.update(hostile_sqlite(blobs))
    for keep_wal in (False, True):
        main_bytes, wal = sqlite_files(blobs, keep_wal)
        seeds["sqlite-wal" if keep_wal else "sqlite"] = (
            b"\1" + struct.pack("<I", len(main_bytes)) + main_bytes + wal)
    for big in (False, True):
        data = berkeley_db(blobs, big)
        if data:
            seeds["bdb-big" if big else "bdb-little"] = b"\0" + data
    for name, data in seeds.items():
        with open(os.path.join(output, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
