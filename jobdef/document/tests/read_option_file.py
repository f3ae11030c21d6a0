#!/usr/bin/python3
"""An independent reader of the desktop application's option files, from the
offset table of the stored form: prints one "name<TAB>value" line per field (lists as name.N, booleans 0 or 1).

  read_option_file.py record FILE   BackupOption.BOF or MigrateOption.BOF
  read_option_file.py ftp FILE      the FTP site file
"""
import struct
import sys

RECORD = 7376
# name: (offset, kind, size) with kind 'b' byte, 'u' u32, 't' UTF-16 text field of size bytes
FIELDS = {
    "compare": (0, "b", 1), "tone": (1, "b", 1), "compression": (4, "u", 4),
    "optionWord1": (8, "u", 4), "optionWord2": (12, "u", 4), "optionWord3": (16, "u", 4),
    "outlook": (20, "u", 4), "fileMethod": (24, "b", 1), "fileMaxWriteSpeed": (28, "u", 4),
    "fileContainData": (32, "b", 1), "fileEject": (33, "b", 1), "fileDeviceInterface": (34, "b", 1),
    "fileWriteSpeedText": (36, "t", 100), "fileDiscName": (136, "t", 512),
    "ftpServer": (648, "t", 200), "ftpPort": (848, "u", 4), "ftpUser": (852, "t", 100),
    "ftpPassword": (952, "t", 100), "backupFileName": (1052, "t", 200),
    "destinationPath": (1252, "t", 512), "usePassword": (1764, "u", 4), "encrypt": (1768, "b", 1),
    "keySizeCode": (1772, "u", 4), "password": (1776, "t", 100), "secondPassword": (1876, "t", 100),
    "filterAction": (1976, "u", 4), "filterAudio": (1980, "u", 4), "filterPictures": (1984, "u", 4),
    "filterVideo": (1988, "u", 4), "filterDocuments": (1992, "u", 4), "filterCustom": (1996, "u", 4),
    "customTypes": (2000, "t", 400), "notificationWord": (2400, "u", 4),
    "notificationText": (2404, "t", 100), "sender": (2504, "t", 100),
    "recipients1": (2604, "t", 100), "recipients2": (2704, "t", 100), "openFiles": (2804, "u", 4),
    "virusScan": (2808, "u", 4), "virusScanAction": (2812, "u", 4),
    "migrationAction": (5960, "u", 4), "imageCompression": (5964, "u", 4),
    "imageVerification": (5968, "u", 4), "imageSpanSize": (5972, "u", 4),
    "notificationShort": (5976, "t", 8), "retainFullPath": (5984, "u", 4),
    "syncDeletion": (5988, "u", 4), "optionWord6": (5992, "u", 4), "coverPrinting": (5996, "u", 4),
    "optionWord4": (6000, "u", 4), "optionWord9": (6004, "u", 4), "imageMethod": (6008, "b", 1),
    "imageMaxWriteSpeed": (6012, "u", 4), "imageContainData": (6016, "b", 1),
    "imageEject": (6017, "b", 1), "imageDeviceInterface": (6018, "b", 1),
    "imageWriteSpeedText": (6020, "t", 100), "imageDiscName": (6120, "t", 624),
    "pathCount1": (6744, "u", 4), "pathCount2": (6748, "u", 4), "optionText1": (6752, "t", 100),
    "optionText2": (6852, "t", 520), "spanSize": (7372, "u", 4),
}
for i in range(6):
    FIELDS["script%d" % i] = (2840 + 520 * i, "t", 520)


def text(raw):
    units = raw.decode("utf-16-le")
    end = units.find("\0")
    return units if end < 0 else units[:end]


def terminated(raw):
    return "\0" in raw.decode("utf-16-le")


def record(data):
    out = {"size": len(data)}
    listed = bytearray(RECORD)
    for name, (offset, kind, size) in FIELDS.items():
        raw = data[offset:offset + size]
        for i in range(offset, offset + size):
            listed[i] = 1
        if kind == "b":
            out[name] = raw[0]
        elif kind == "u":
            out[name] = struct.unpack("<I", raw)[0]
        else:
            out[name] = text(raw)
            out[name + ".terminated"] = terminated(raw)
            out[name + ".zeroFilled"] = all(b == 0 for b in raw[len(text(raw).encode("utf-16-le")):])
    out["unlistedNonZero"] = sum(1 for i in range(RECORD) if not listed[i] and data[i] != 0)
    pos = RECORD
    lists = []
    for count in (out["pathCount1"], out["pathCount2"]):
        entries = []
        for _ in range(count):
            entries.append(text(data[pos:pos + 260]))
            pos += 260
        lists.append(entries)
    out["pathList1"], out["pathList2"] = lists
    items = []
    while len(data) - pos >= 1044:
        items.append([text(data[pos:pos + 524]), text(data[pos + 524:pos + 1044])])
        pos += 1044
    out["myProfileItems"] = items
    out["trailing"] = len(data) - pos
    return out


def ftp(data):
    pos = 0

    def u32():
        nonlocal pos
        value = struct.unpack_from("<I", data, pos)[0]
        pos += 4
        return value

    def string():
        nonlocal pos
        count = u32()
        value = data[pos:pos + 2 * count].decode("utf-16-le")
        start = pos
        pos += 2 * count
        return value, 4 + 2 * count, start

    sites = []
    count = u32()
    for _ in range(count):
        server, _, _ = string()
        port = u32()
        user, _, _ = string()
        password, _, _ = string()
        name, name_bytes, _ = string()
        sites.append({"server": server, "port": port, "user": user, "password": password,
                      "name": name, "nameBytes": name_bytes})
    return {"size": len(data), "count": count, "sites": sites, "trailing": len(data) - pos}


def flat(prefix, value, out):
    if isinstance(value, dict):
        for k, v in value.items():
            flat(prefix + "." + k if prefix else k, v, out)
    elif isinstance(value, list):
        out.append((prefix + ".count", len(value)))
        for i, v in enumerate(value):
            flat("%s.%d" % (prefix, i), v, out)
    elif isinstance(value, bool):
        out.append((prefix, int(value)))
    else:
        out.append((prefix, value))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        data = f.read()
    lines = []
    flat("", record(data) if kind == "record" else ftp(data), lines)
    for name, value in lines:
        sys.stdout.write("%s\t%s\n" % (name, value))


main()
