#!/usr/bin/env python3
"""Packs PNG pictures into one Windows icon (.ico), each picture stored whole as PNG, which
Windows reads since Vista. The size of each entry is read from its PNG header.

    png_icon.py OUT.ico IN.png...
"""
import struct
import sys


def png_size(data, path):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit(f"png_icon.py: {path} is no PNG picture")
    return struct.unpack(">II", data[16:24])


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: png_icon.py OUT.ico IN.png...")
    pictures = []
    for path in sys.argv[2:]:
        with open(path, "rb") as f:
            data = f.read()
        width, height = png_size(data, path)
        if width > 256 or height > 256:
            sys.exit(f"png_icon.py: {path} is larger than an icon may be")
        pictures.append((width, height, data))
    pictures.sort(key=lambda p: p[0])
    out = bytearray(struct.pack("<HHH", 0, 1, len(pictures)))
    offset = 6 + 16 * len(pictures)
    for width, height, data in pictures:
        # A width or height of 256 is written as 0; 32 bits per pixel, no palette.
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data),
                           offset)
        offset += len(data)
    for _, _, data in pictures:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
