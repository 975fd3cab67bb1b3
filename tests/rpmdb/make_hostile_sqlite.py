"""Damaged rpm sqlite databases whose walks would loop or multiply, made with sqlite3 and
edits of their pages.

Usage:
  make_hostile_sqlite.py self-root OUT PAGE_SIZE PAGES [wal]
      A database of PAGES pages whose table Packages has for its root an interior page that
      names itself as each of its children (as many as the page holds) and as its right
      child. With "wal", OUT-wal holds one valid commit frame (page 1 as it is) claiming
      that the database has 0xffffffff pages.
  make_hostile_sqlite.py looped SOURCE OUT PAGE_SIZE RECORDS DAMAGED BYTES CLAIM
      RECORDS records numbered from 1, their blobs those of the database SOURCE in turn,
      smallest first; record DAMAGED holds SOURCE's smallest blob and zeros to BYTES bytes,
      its first overflow page leads back to itself and its payload claims the most it can
      up to CLAIM bytes while keeping the same bytes on its page.
  make_hostile_sqlite.py payload SOURCE OUT CLAIM
      One record, SOURCE's smallest blob and zeros to 2 MiB, whose payload claims exactly
      CLAIM bytes (less than 256 MiB).
"""
import os
import sqlite3
import struct
import sys

# rpm's table without AUTOINCREMENT, whose table sqlite_sequence the reader does not need.
SCHEMA = "CREATE TABLE 'Packages' (hnum INTEGER PRIMARY KEY, blob BLOB NOT NULL)"


def be16(data, at):
    return struct.unpack_from(">H", data, at)[0]


def be32(data, at):
    return struct.unpack_from(">I", data, at)[0]


def varint(data, at):
    """The varint at data[at] and the offset after it."""
    value = 0
    for i in range(9):
        byte = data[at + i]
        if i == 8:
            return value << 8 | byte, at + 9
        value = value << 7 | byte & 0x7F
        if byte < 0x80:
            return value, at + i + 1
    raise ValueError("varint")


def encode_varint(value, width):
    """value as a varint of exactly width bytes (1 to 8)."""
    if value >= 1 << 7 * width:
        raise ValueError("%d does not fit in %d varint bytes" % (value, width))
    out = bytearray((value >> 7 * (width - 1 - i)) & 0x7F for i in range(width))
    for i in range(width - 1):
        out[i] |= 0x80
    return bytes(out)


def create(path, page_size, blobs):
    if os.path.exists(path):
        os.remove(path)
    c = sqlite3.connect(path)
    c.execute("PRAGMA page_size=%d" % page_size)
    c.execute(SCHEMA)
    c.executemany("INSERT INTO Packages (blob) VALUES (?)", [(b,) for b in blobs])
    c.commit()
    root = c.execute("SELECT rootpage FROM sqlite_master WHERE name = 'Packages'").fetchone()[0]
    c.close()
    with open(path, "rb") as f:
        return bytearray(f.read()), root


def source_blobs(path):
    c = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    blobs = [bytes(b) for (b,) in c.execute("SELECT blob FROM Packages ORDER BY length(blob)")]
    c.close()
    return blobs


def usable_size(data, page_size):
    return page_size - data[20]


def local_size(payload, usable):
    """The payload bytes kept on a table leaf page, by sqlite's rule."""
    max_local = usable - 35
    if payload <= max_local:
        return payload
    min_local = (usable - 12) * 32 // 255 - 23
    local = min_local + (payload - min_local) % (usable - 4)
    return min_local if local > max_local else local


def find_cell(data, page_size, root, rowid):
    """Where the leaf cell of rowid starts in the file."""
    page = root
    while True:
        base = (page - 1) * page_size
        header = base + (100 if page == 1 else 0)
        cells = be16(data, header + 3)
        if data[header] == 0x0D:
            for i in range(cells):
                at = base + be16(data, header + 8 + 2 * i)
                _, after = varint(data, at)
                if varint(data, after)[0] == rowid:
                    return at
            raise ValueError("no record %d" % rowid)
        for i in range(cells):
            cell = base + be16(data, header + 12 + 2 * i)
            if rowid <= varint(data, cell + 4)[0]:
                page = be32(data, cell)
                break
        else:
            page = be32(data, header + 8)


def claim_payload(data, page_size, root, rowid, claim, same_local):
    """Rewrites the payload size of rowid's cell, in the same number of bytes; with
    same_local, to the largest value up to claim that keeps the bytes on the page the same.
    The cell's payload offset and its first overflow page's number."""
    usable = usable_size(data, page_size)
    at = find_cell(data, page_size, root, rowid)
    payload, after = varint(data, at)
    width = after - at
    if same_local:
        limit = min(claim, (1 << 7 * width) - 1)
        claim = limit - (limit - payload) % (usable - 4)
    data[at:after] = encode_varint(claim, width)
    start = varint(data, after)[1]
    return start, be32(data, start + local_size(payload, usable))


def self_root(out, page_size, pages, wal):
    data, root = create(out, page_size, [])
    base = (root - 1) * page_size
    cell = page_size - 5
    children = (cell - 12) // 2
    page = bytearray(page_size)
    page[0] = 0x05
    struct.pack_into(">HHHBI", page, 1, 0, children, cell, 0, root)
    for i in range(children):
        struct.pack_into(">H", page, 12 + 2 * i, cell)
    struct.pack_into(">IB", page, cell, root, 1)
    data[base:base + page_size] = page
    data += bytes(pages * page_size - len(data))
    struct.pack_into(">I", data, 28, pages)
    with open(out, "wb") as f:
        f.write(data)
    if wal:
        write_wal(out + "-wal", page_size, 1, bytes(data[:page_size]), 0xFFFFFFFF)


def wal_checksum(data, s0, s1):
    for at in range(0, len(data), 8):
        x0, x1 = struct.unpack_from(">II", data, at)
        s0 = (s0 + x0 + s1) & 0xFFFFFFFF
        s1 = (s1 + x1 + s0) & 0xFFFFFFFF
    return s0, s1


def write_wal(path, page_size, page, content, commit_size):
    """A WAL (big-endian checksums) of one commit frame."""
    header = struct.pack(">IIIIII", 0x377F0683, 3007000, page_size, 0, 0x1234, 0x5678)
    s0, s1 = wal_checksum(header, 0, 0)
    header += struct.pack(">II", s0, s1)
    frame = struct.pack(">II", page, commit_size) + header[16:24]
    s0, s1 = wal_checksum(frame[:8] + content, s0, s1)
    with open(path, "wb") as f:
        f.write(header + frame + struct.pack(">II", s0, s1) + content)


def looped(source, out, page_size, records, damaged, size, claim):
    pool = source_blobs(source)
    blobs = [pool[i % len(pool)] for i in range(records)]
    blobs[damaged - 1] = pool[0] + bytes(size - len(pool[0]))
    data, root = create(out, page_size, blobs)
    _, overflow = claim_payload(data, page_size, root, damaged, claim, True)
    struct.pack_into(">I", data, (overflow - 1) * page_size, overflow)
    with open(out, "wb") as f:
        f.write(data)


def payload(source, out, claim):
    smallest = source_blobs(source)[0]
    data, root = create(out, 4096, [smallest + bytes((2 << 20) - len(smallest))])
    claim_payload(data, 4096, root, 1, claim, False)
    with open(out, "wb") as f:
        f.write(data)


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    if kind == "self-root":
        self_root(args[0], int(args[1]), int(args[2]), args[3:] == ["wal"])
    elif kind == "looped":
        looped(args[0], args[1], *(int(a) for a in args[2:7]))
    elif kind == "payload":
        payload(args[0], args[1], int(args[2]))
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
