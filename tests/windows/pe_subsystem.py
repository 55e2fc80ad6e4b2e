#!/usr/bin/env python3
"""Prints the subsystem a Windows program's PE header names: 2 a window program (started from
Explorer it opens no console), 3 a console program. The optional header's Subsystem field sits
at the same offset (68) in PE32 and PE32+.

    pe_subsystem.py PROGRAM.exe
"""
import struct
import sys


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read(4096)
    if data[:2] != b"MZ":
        sys.exit(f"{path}: no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: no PE header")
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    if magic not in (0x10B, 0x20B):
        sys.exit(f"{path}: unknown optional header {magic:#x}")
    print(struct.unpack_from("<H", data, optional + 68)[0])


if __name__ == "__main__":
    main()
