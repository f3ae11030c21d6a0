#!/usr/bin/python3
"""Independent reader of backup-set volumes and descriptors for the tests.

Written from the layout tables alone; it shares nothing with the C++ reader.
Usage: SetFormatParser.py volume|descriptor FILE
Prints every field as a sorted "key=value" line (nested keys joined by ".",
list items by their index), or exits 2 with a message when the file breaks
the layout (every reserved field must be zero).
"""
import struct
import sys


class Bad(Exception):
    pass


def need(cond, what):
    if not cond:
        raise Bad(what)


def utf16z(raw):
    need(len(raw) % 2 == 0 and len(raw) >= 2, "odd or empty string")
    need(raw[-2:] == b"\0\0", "string without terminator")
    return raw[:-2].decode("utf-16-le")


def time6(raw):
    v = int.from_bytes(raw, "big")
    return {
        "year": (v >> 29) & 0x3FFF, "month": (v >> 25) & 0xF, "dow": (v >> 22) & 0x7,
        "day": (v >> 17) & 0x1F, "hour": (v >> 12) & 0x1F, "minute": (v >> 6) & 0x3F,
        "second": v & 0x3F, "raw": raw.hex(),
    }


# Common header: 4s type, u32 0, u64 next, u16 0, u64 file size, u64 volume
# position, u64 stored size, u64 data offset, u8 volume, u8 piece count,
# u16 0, u32 0, u32 reserved, u32 reserved, u64 block offset.
HEADER = struct.Struct("<4sIQHQQQQBBHIIIQ")
assert HEADER.size == 74


def header(b):
    (typ, z4, nxt, z16, fsize, vpos, ssize, doff, vol, pieces, z52, z54, r58, r62, boff) = HEADER.unpack(b[:74])
    need(z4 == 0 and z16 == 0 and z52 == 0 and z54 == 0 and r58 == 0 and r62 == 0, "header reserved not zero")
    return {"type": typ.decode("ascii", "replace"), "next": nxt, "file_size": fsize, "volume_position": vpos,
            "stored_size": ssize, "data_offset": doff, "volume": vol, "pieces": pieces, "block_offset": boff}


def no_entry_fields(h):
    for k in ("next", "file_size", "volume_position", "stored_size", "data_offset", "volume", "pieces",
              "block_offset"):
        need(h[k] == 0, "SSET/ESET header field %s not zero" % k)


# SSET after the header.
SSET = struct.Struct("<IHHHHHIHHHHHHQ6sBBiBBBHH27s")
assert 74 + SSET.size == 158
# FILE after the header.
FILE = struct.Struct("<I6s6s6s6sIIIIIII")
assert 74 + FILE.size == 130
# ESET after the header.
ESET = struct.Struct("<IHIQQHH6sIHBBBBB21s")
assert 74 + ESET.size == 142


def parse_volume(data):
    need(len(data) >= 142, "shorter than an ESET")
    epos = len(data) - 142
    eb = data[epos:]
    eh = header(eb)
    need(eh["type"] == "ESET", "no ESET at the end")
    no_entry_fields(eh)
    (z74, ecomp, counter, total, spos, evol, elast, etime, z110, z114, z116, epw, elast2, espans, emark,
     z121) = ESET.unpack(eb[74:])
    need(z74 == 0 and z110 == 0 and z114 == 0 and z116 == 0 and z121 == bytes(21), "ESET reserved not zero")
    need(emark == 1, "ESET offset 120 not 1")
    need(spos + 158 <= epos, "SSET position beyond the trailer")
    sb = data[spos:spos + 158]
    sh = header(sb)
    need(sh["type"] == "SSET", "no SSET at the SSET position")
    no_entry_fields(sh)
    (z74s, comp, enc_copy, enc, magic, svol, len1, len2, len1b, lenpw, distpw, z100, z102, spos2, stime, ver,
     z119, bias, z124, z125, slast, lenlist, distlist, z131) = SSET.unpack(sb[74:])
    need(z74s == 0 and z100 == 0 and z102 == 0 and z119 == 0 and z124 == 0 and z125 == 0 and z131 == bytes(27),
         "SSET reserved not zero")
    need(magic == 0x8888, "SSET offset 84 not 0x8888")
    need(len1 == len1b, "string 1 lengths differ")
    need(spos2 == spos, "SSET position fields differ")
    p = spos + 158
    need(p + len1 + len2 + lenpw + lenlist <= epos, "strings beyond the trailer")
    path = utf16z(data[p:p + len1]); p += len1
    label = utf16z(data[p:p + len2]); p += len2
    password = None
    if lenpw:
        need(distpw == len1 + len2, "password distance")
        password = utf16z(data[p:p + lenpw]); p += lenpw
    else:
        need(distpw == 0, "password distance without password")
    names = None
    if lenlist:
        need(distlist == len1 + len2 + lenpw, "list distance")
        raw = data[p:p + lenlist]; p += lenlist
        need(raw[-4:] == b"\0\0\0\0" or lenlist == 2, "list not closed by an extra zero")
        names = [n for n in raw[:-2].decode("utf-16-le").split("\0") if n != ""]
    else:
        need(distlist == 0, "list distance without list")
    records = []
    while p < epos:
        need(p + 130 <= epos, "FILE block beyond the trailer")
        fb = data[p:p + 130]
        fh = header(fb)
        need(fh["type"] == "FILE", "block among the FILE records is %r" % fh["type"])
        (attrs, mtime, ctime, settime, atime, user, owner, kind, plen, crc, flags, crcflag) = FILE.unpack(fb[74:])
        # Offset 102 says what a file entry is on Linux (0 plain, 1 link, 2 later
        # name, 3 sparse, 4 FIFO, 5 and 6 devices); every other entry has 0.
        need(owner == 0 and (user == 0 or (kind == 100 and user <= 6)), "FILE reserved not zero")
        need(plen <= 0xFFFF and p + 130 + plen <= epos, "FILE path beyond the trailer")
        fpath = utf16z(data[p + 130:p + 130 + plen])
        need(fh["next"] == p + 130 + plen, "FILE offset 8 is not the end of the record")
        need(settime == stime, "FILE set time differs from the SSET's")
        records.append(dict(fh, attributes=attrs, write_time=time6(mtime), creation_time=time6(ctime),
                            access_time=time6(atime), kind=kind, file_kind=user, path=fpath, checksum=crc, flags=flags,
                            checksum_flag=crcflag))
        p += 130 + plen
    return {
        "sset": {"position": spos, "compression": comp, "encryption_copy": enc_copy, "encryption": enc,
                 "volume": svol, "path_bytes": len1, "label_bytes": len2, "password_bytes": lenpw,
                 "password_distance": distpw, "time": time6(stime), "version": ver, "bias": bias,
                 "last": slast, "list_bytes": lenlist, "list_distance": distlist},
        "path": path, "label": label, "password": password, "volume_names": names,
        "records": records,
        "eset": {"compression": ecomp, "file_counter": counter, "total_stored": total, "sset_position": spos,
                 "volume": evol, "last": elast, "time": time6(etime), "has_password": epw, "last2": elast2,
                 "spans": espans, "mark": emark},
    }


def parse_descriptor(data):
    need(len(data) >= 28, "shorter than the descriptor header")
    sig = data[:16]
    major, minor, n = struct.unpack_from("<III", data, 16)
    p = 28

    def names(count):
        nonlocal p
        out = []
        for _ in range(count):
            need(p + 4 <= len(data), "name length beyond the end")
            (ln,) = struct.unpack_from("<I", data, p); p += 4
            need(p + ln <= len(data), "name beyond the end")
            out.append(utf16z(data[p:p + ln])); p += ln
        return out

    own = names(n)
    chain = None
    if minor == 2:
        need(p + 4 <= len(data), "chain count beyond the end")
        (m,) = struct.unpack_from("<I", data, p); p += 4
        chain = names(m)
    need(p == len(data), "bytes after the descriptor")
    return {"signature": sig.decode("utf-16-le"), "major": major, "minor": minor, "own": own, "chain": chain}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    try:
        result = parse_volume(data) if kind == "volume" else parse_descriptor(data)
    except (Bad, struct.error, UnicodeDecodeError) as e:
        print("bad: %s" % e, file=sys.stderr)
        return 2
    lines = []
    flatten("", result, lines)
    sys.stdout.write("".join(sorted(lines)))
    return 0


def flatten(prefix, value, lines):
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(prefix + "." + k if prefix else k, v, lines)
    elif isinstance(value, list):
        lines.append("%s.count=%d\n" % (prefix, len(value)))
        for i, v in enumerate(value):
            flatten("%s.%d" % (prefix, i), v, lines)
    elif value is None:
        lines.append("%s=none\n" % prefix)
    else:
        lines.append("%s=%s\n" % (prefix, value))


if __name__ == "__main__":
    sys.exit(main())
