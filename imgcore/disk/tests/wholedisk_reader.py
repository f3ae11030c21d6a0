#!/usr/bin/env python3
"""Reads a whole-disk set as a restore would, from the format's tables only:
the set file (.QPS) from its end, and each partition image (.QPF) segment by
segment from its tail, every stream decoded (stored or PKWARE DCL imploded).

  wholedisk_reader.py qps SETFILE
  wholedisk_reader.py qpf LASTSEGMENT OUTDIR FOLDER[@DISCIMAGE]...

A segment written in random-write mode on a disc keeps only its tail in its
file: its data are read from the disc image named after its folder, from the
DLBA record's start block on, skipping the block ranges of its LINK records.

Prints one JSON object. For qpf, each decoded stream is written to
OUTDIR/<record number>.bin. Any inconsistency ends with exit status 1 and
the reason on standard error.
"""
import json
import ntpath
import os
import struct
import sys


class Bad(Exception):
    pass


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def utf16z(b):
    if len(b) < 2 or len(b) % 2 or b[-2:] != b"\0\0":
        raise Bad("text without its NUL")
    return b[:-2].decode("utf-16-le")


# --- the set file --------------------------------------------------------

def read_qps(path):
    data = open(path, "rb").read()
    if len(data) < 52 + 68:
        raise Bad("set file too short")
    t = data[-52:]
    if t[:4] != b"ESEH":
        raise Bad("no ESEH trailer")
    header_at = u32(t, 8) | (u32(t, 21) << 32)
    if header_at + 68 > len(data) - 52:
        raise Bad("header position outside the file")
    h = data[header_at:header_at + 68]
    if h[:4] != b"SSEH" or u16(h, 10) != 0x8888 or h[36:39] != b"\x05\x05\x01":
        raise Bad("no SSEH header")
    name_bytes, password_bytes = u16(h, 18), u16(h, 22)
    if password_bytes and u16(h, 24) != name_bytes:
        raise Bad("password offset")
    if not password_bytes and u16(h, 24) != 0:
        raise Bad("password offset without password")
    at = header_at + 68
    set_name = utf16z(data[at:at + name_bytes])
    at += name_bytes + password_bytes
    count = u16(h, 39)
    entries = []
    for _ in range(count):
        e = data[at:at + 26]
        if len(e) != 26:
            raise Bad("entry past the end")
        at += 26
        length = u32(data, at)
        at += 4
        name = utf16z(data[at:at + length]) if length else ""
        at += length
        entries.append({"imaged": u32(e, 0), "letter": u16(e, 4), "volume_bytes": u64(e, 6),
                        "used_bytes": u64(e, 14), "file_system": u32(e, 22), "name": name})
    if at != len(data) - 52:
        raise Bad("bytes between the entries and the trailer")
    if t[14] != 1 or t[25] != 1 or t[18] != (count & 0xFF) or t[20] != (1 if password_bytes else 0):
        raise Bad("trailer fields")
    if any(h[i] for i in list(range(4, 10)) + list(range(12, 18)) + [20, 21] + list(range(26, 36)) + list(range(51, 68))):
        raise Bad("header bytes that must be zero")
    return {"set_name": set_name, "password_bytes": password_bytes, "table_blocks": u16(h, 41),
            "disk_bytes": u64(h, 43), "header_at": header_at, "segment_number": u16(t, 12),
            "multi_segment": t[26], "password_flag": t[20], "entries": entries,
            "mbr": data[:512].hex()}


# --- PKWARE DCL explode --------------------------------------------------

def huffman(compact):
    lengths = []
    for b in compact:
        lengths += [b & 15] * ((b >> 4) + 1)
    count = [0] * 16
    for n in lengths:
        count[n] += 1
    offs = [0] * 16
    for n in range(1, 15):
        offs[n + 1] = offs[n] + count[n]
    symbol = [0] * len(lengths)
    for s, n in enumerate(lengths):
        symbol[offs[n]] = s
        offs[n] += 1
    return count, symbol


LITLEN = [11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8, 9, 7, 6, 7, 8, 7, 6, 55, 8, 23,
          24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5, 7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9,
          12, 8, 12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27, 44, 253, 253, 253, 252, 252,
          252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173]
LENLEN = [2, 35, 36, 53, 38, 23]
DISTLEN = [2, 20, 53, 230, 247, 151, 248]
BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]
LITCODE, LENCODE, DISTCODE = huffman(LITLEN), huffman(LENLEN), huffman(DISTLEN)


class Bits:
    def __init__(self, data):
        self.data, self.at, self.buf, self.cnt = data, 0, 0, 0

    def bits(self, n):
        while self.cnt < n:
            if self.at >= len(self.data):
                raise Bad("imploded stream ends early")
            self.buf |= self.data[self.at] << self.cnt
            self.at += 1
            self.cnt += 8
        v = self.buf & ((1 << n) - 1)
        self.buf >>= n
        self.cnt -= n
        return v

    def decode(self, table):
        count, symbol = table
        code = first = index = 0
        for n in range(1, 16):
            code |= self.bits(1) ^ 1  # codes are stored inverted
            c = count[n]
            if code < first + c:
                return symbol[index + code - first]
            index += c
            first = (first + c) << 1
            code <<= 1
        raise Bad("no such code")


def explode(data):
    s = Bits(data)
    lit = s.bits(8)
    dictionary = s.bits(8)
    if lit > 1 or not 4 <= dictionary <= 6:
        raise Bad("implode header")
    out = bytearray()
    while True:
        if s.bits(1):
            sym = s.decode(LENCODE)
            length = BASE[sym] + s.bits(EXTRA[sym])
            if length == 519:
                return bytes(out)
            shift = 2 if length == 2 else dictionary
            dist = (s.decode(DISTCODE) << shift) + s.bits(shift) + 1
            if dist > len(out):
                raise Bad("distance before the start")
            for _ in range(length):
                out.append(out[-dist])
        else:
            out.append(s.decode(LITCODE) if lit else s.bits(8))


# --- the partition image -------------------------------------------------

def disc_data(image, start, size, ranges):
    out = bytearray()
    block = start
    with open(image, "rb") as f:
        while len(out) < size:
            if any(a <= block <= b for a, b in ranges):
                block += 1
                continue
            f.seek(block * 2048)
            got = f.read(2048)
            if len(got) != 2048:
                raise Bad("disc data past the end of the image")
            out += got
            block += 1
    return bytes(out[:size])


def read_tail(path, image=None):
    data = open(path, "rb").read()
    if len(data) < 52 + 70 + 107:
        raise Bad(path + ": too short for a tail")
    t = data[-52:]
    if t[:4] != b"ESEP":
        raise Bad(path + ": no ESEP trailer")
    header_at = u32(t, 8) | (u32(t, 21) << 32)
    stream_data, data_end, ranges = data, header_at, []
    if t[19] == 1:
        # DLBA and LINK records between table B and the trailer.
        at = u32(t, 4)
        count = u16(t, 15)
        if header_at != 0 or count % 2 or at + 82 * (1 + count // 2) != len(data) - 52:
            raise Bad(path + ": disc records do not meet the trailer")
        if data[at:at + 4] != b"DLBA" or any(data[at + 4:at + 74]):
            raise Bad(path + ": no DLBA record")
        start, size = u32(data, at + 74), u32(data, at + 78)
        for i in range(count // 2):
            r = data[at + 82 * (i + 1):at + 82 * (i + 2)]
            if r[:4] != b"LINK" or any(r[4:74]):
                raise Bad(path + ": no LINK record")
            ranges.append((u32(r, 74), u32(r, 78)))
        if image is None:
            raise Bad(path + ": disc records without a disc image")
        stream_data, data_end = disc_data(image, start, size, ranges), size
    elif u32(t, 4) != 0 or u16(t, 15) != 0:
        raise Bad(path + ": disc record offset or link count without disc records")
    h = data[header_at:header_at + 70]
    if h[:4] != b"SSEP" or u16(h, 10) != 0x8888 or h[36:39] != b"\x05\x05\x01":
        raise Bad(path + ": no SSEP header")
    name_bytes, password_bytes, list_bytes = u16(h, 18), u16(h, 22), u16(h, 39)
    at = header_at + 70
    set_name = utf16z(data[at:at + name_bytes])
    at += name_bytes + password_bytes
    names = []
    if list_bytes:
        raw = data[at:at + list_bytes]
        if raw[-4:] != b"\0\0\0\0":
            raise Bad(path + ": segment list not ended")
        names = [n for n in raw[:-4].decode("utf-16-le").split("\0")]
        if u16(h, 41) != name_bytes + password_bytes:
            raise Bad(path + ": segment list offset")
    elif u16(h, 41) != 0:
        raise Bad(path + ": segment list offset without list")
    at += list_bytes
    d = data[at:at + 107]
    if d[:4] != b"DIMG":
        raise Bad(path + ": no DIMG")
    at += 107
    dimg = {"file_system": d[4], "drive": d[5], "cluster_bytes": u16(d, 6) | (u16(d, 75) << 16),
            "root_bytes": u16(d, 8), "serial": u32(d, 10), "total_bytes": u64(d, 18), "used_bytes": u64(d, 26),
            "free_bytes": u64(d, 34), "data_total": u64(d, 42), "file_count": u32(d, 50),
            "table_a": u32(d, 54), "records": u32(d, 58), "table_b": u32(d, 62), "boot_indicator": d[66],
            "disk_record_mark": u16(d, 67), "boot_bytes": u16(d, 71), "disk_record_bytes": u16(d, 73)}
    if dimg["total_bytes"] != dimg["used_bytes"] + dimg["free_bytes"]:
        raise Bad(path + ": total is not used plus free")
    if d[66] == 0xFF and any(d[67:75]):
        raise Bad(path + ": boot lengths without a disk record")
    disk_record = data[at:at + dimg["disk_record_bytes"]]
    at += dimg["disk_record_bytes"]
    boot = data[at:at + dimg["boot_bytes"]]
    at += dimg["boot_bytes"]
    if dimg["records"] % 60:
        raise Bad(path + ": record table not whole records")
    table = data[at:at + dimg["records"]]
    at += dimg["records"] + dimg["table_a"] + dimg["table_b"]
    if at != (u32(t, 4) if t[19] == 1 else len(data) - 52):
        raise Bad(path + ": tail lengths do not meet the trailer")
    records = []
    for i in range(0, len(table), 60):
        r = table[i:i + 60]
        records.append({"record": u32(r, 0), "origin": u64(r, 8), "segment": r[16], "pieces": r[17],
                        "flags": r[18], "kind": r[19], "size": u64(r, 20), "earlier": u64(r, 28),
                        "bytes": u64(r, 36), "spanned": u64(r, 44), "offset": u64(r, 52)})
    return {"path": path, "number": u16(t, 12), "last": t[14], "multi": t[26], "password_flag": t[20],
            "compression": u16(h, 4), "set_name": set_name, "password_bytes": password_bytes, "names": names,
            "dimg": dimg, "header_at": header_at, "records": records, "disk_record": disk_record.hex(),
            "boot_area": boot.hex(), "random": t[19], "links": len(ranges), "data": stream_data,
            "data_end": data_end}


def find_file(windows_name, folders):
    base = ntpath.basename(windows_name)
    for folder in folders:
        for entry in os.listdir(folder.split("@")[0]):
            if entry.lower() == base.lower():
                return os.path.join(folder.split("@")[0], entry)
    raise Bad("segment not found: " + windows_name)


def read_qpf(last_path, out_dir, folders):
    images = {os.path.normpath(f.split("@")[0]): f.split("@")[1] for f in folders if "@" in f}

    def read_tail_of(path):
        return read_tail(path, images.get(os.path.normpath(os.path.dirname(path))))

    last = read_tail_of(last_path)
    if last["last"] != 1:
        raise Bad("the named segment is not the last")
    paths = [find_file(n, folders) for n in last["names"][:-1]] if last["multi"] else []
    segments = [read_tail_of(p) for p in paths] + [last]
    for n, seg in enumerate(segments, 1):
        if seg["number"] != n or seg["set_name"] != last["set_name"]:
            raise Bad(seg["path"] + ": segment number or set name")
        if seg["last"] != (1 if n == len(segments) else 0):
            raise Bad(seg["path"] + ": last-segment flag")
        if seg["names"] != last["names"][:len(seg["names"])]:
            raise Bad(seg["path"] + ": segment list is no prefix of the last")
    files = [s["data"] for s in segments]
    streams = []
    for final in last["records"]:
        n = final["record"]
        if n != len(streams) + 1:
            raise Bad("record numbers out of order")
        stored = bytearray()
        for s, seg in enumerate(segments, 1):
            if n > len(seg["records"]):
                continue
            r = seg["records"][n - 1]
            if r["record"] != n or r["segment"] != s or r["bytes"] == 0:
                continue
            if r["offset"] + r["bytes"] > seg["data_end"]:
                raise Bad("a piece runs into its tail")
            stored += files[s - 1][r["offset"]:r["offset"] + r["bytes"]]
        if len(stored) != final["earlier"] + final["bytes"]:
            raise Bad("record %d: pieces hold %d bytes, the record says %d" %
                      (n, len(stored), final["earlier"] + final["bytes"]))
        decoded = explode(bytes(stored)) if final["flags"] & 1 and stored else bytes(stored)
        if final["kind"] == 0x1F and len(decoded) != final["size"]:
            raise Bad("record %d: %d bytes decoded, size %d" % (n, len(decoded), final["size"]))
        with open(os.path.join(out_dir, "%d.bin" % n), "wb") as f:
            f.write(decoded)
        streams.append({"record": n, "origin": final["origin"], "kind": final["kind"], "size": final["size"],
                        "imploded": final["flags"] & 1, "decoded": len(decoded)})
    for seg in segments:
        del seg["records"], seg["data"]
    return {"segments": segments, "streams": streams}


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "qps":
            result = read_qps(argv[2])
        elif len(argv) >= 5 and argv[1] == "qpf":
            result = read_qpf(argv[2], argv[3], argv[4:])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (Bad, OSError, struct.error, UnicodeDecodeError) as e:
        print("refused: %s" % e, file=sys.stderr)
        return 1
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
