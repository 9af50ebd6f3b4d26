#!/usr/bin/env python3
"""Draws resources/rozozazoro.png: gold hexagon outlines on the launcher's dark background.

Run by hand when the icon should change; the PNG is committed. Standard library only.
"""
import math
import struct
import sys
import zlib

SIZE = 256  # the largest a desktop or task bar asks for; smaller ones are drawn from it
BG = (0x24, 0x1D, 0x18)
GOLD_TOP = (0xFF, 0xCF, 0x55)
GOLD_BOT = (0xEB, 0xA6, 0x2A)
HEX = (0xFF, 0xE0, 0x9A)
SS = 4  # supersampling per axis for smooth edges


def hexagon(cx, cy, r):
    return [(cx + r * math.cos(math.radians(60 * k - 30)), cy + r * math.sin(math.radians(60 * k - 30)))
            for k in range(6)]


def inside(poly, x, y):
    hit = False
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def main(out):
    c, u = SIZE / 2, SIZE / 128  # the design is at 128 px
    big_outer, big_inner = hexagon(c, c, 58 * u), hexagon(c, c, 47 * u)
    small = [hexagon(c, c, 30 * u), hexagon(c, c, 22 * u)]
    rows = []
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    px, py = x + (sx + 0.5) / SS, y + (sy + 0.5) / SS
                    if inside(big_outer, px, py) and not inside(big_inner, px, py):
                        col = mix(GOLD_TOP, GOLD_BOT, py / SIZE)
                    elif inside(small[0], px, py) and not inside(small[1], px, py):
                        col = HEX
                    elif inside(big_outer, px, py):
                        col = BG
                    else:
                        continue
                    for i in range(3):
                        acc[i] += col[i]
                    acc[3] += 1
            n = acc[3]
            if n:
                row += bytes(int(acc[i] / n) for i in range(3)) + bytes([int(255 * n / SS / SS)])
            else:
                row += bytes(4)
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "rozozazoro.png")
