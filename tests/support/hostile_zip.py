#!/usr/bin/env python3
"""Hostile ZIP archives against the server's upload limits, for the tests in
src/server/connection_limits_test.cpp and bench/server_attacks.sh.

  hostile_zip.py overlap PATH    a small archive whose second central entry
                                 points at the first one's data, so it would
                                 unpack to the same bytes over and over
  hostile_zip.py entries N PATH  N empty files
"""
import struct
import sys
import zipfile


def overlap(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("a", b"x" * 1000)
    data = bytearray(open(path, "rb").read())
    # End of central directory: signature, disk numbers, entry counts (on
    # this disk, in all), directory size, directory offset.
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack("<II", data[end + 12 : end + 20])
    copy = bytearray(data[offset : offset + size])
    copy[46:47] = b"b"  # the file name, right after the 46-byte header
    data[end:end] = copy
    end += len(copy)
    struct.pack_into("<HHI", data, end + 8, 2, 2, 2 * size)
    open(path, "wb").write(data)


def entries(count, path):
    with zipfile.ZipFile(path, "w") as archive:
        for i in range(count):
            archive.writestr(str(i), b"")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "overlap":
        overlap(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "entries":
        entries(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
