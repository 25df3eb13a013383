#!/usr/bin/env python3
"""Draws Ostrel's icon artwork and writes it as PNG files (standard library only).

    scripts/make-artwork.py [OUTPUT-FOLDER]   (default: app/resources)

The picture: a white clipboard with three blue lines of text on a blue
(79, 140, 255) square with rounded corners, transparent outside the square.
Written: the application icon's images ostrel-16.png, ostrel-32.png,
ostrel-128.png and ostrel-256.png (the default window icon is the 16-pixel
one). The files are committed; run this only to change the picture.
"""
import math
import os
import struct
import sys
import zlib

BLUE = (79, 140, 255)
WHITE = (255, 255, 255)


def rounded_rect(x0, y0, x1, y1, r):
    """Signed distance (unit square coordinates) to a rounded rectangle."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def sdf(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return sdf


# Back to front: each layer is a shape and its colour.
LAYERS = [
    (rounded_rect(0.03, 0.03, 0.97, 0.97, 0.20), BLUE),
    (rounded_rect(0.24, 0.20, 0.76, 0.88, 0.07), WHITE),   # the board
    (rounded_rect(0.33, 0.10, 0.67, 0.31, 0.06), BLUE),    # gap around the clip
    (rounded_rect(0.37, 0.13, 0.63, 0.28, 0.04), WHITE),   # the clip
    (rounded_rect(0.33, 0.42, 0.67, 0.48, 0.03), BLUE),    # lines of text
    (rounded_rect(0.33, 0.55, 0.67, 0.61, 0.03), BLUE),
    (rounded_rect(0.33, 0.68, 0.57, 0.74, 0.03), BLUE),
]


def draw(size):
    """Straight RGBA rows, top to bottom, of the picture at size x size."""
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            x, y = (px + 0.5) / size, (py + 0.5) / size
            r = g = b = a = 0.0
            for sdf, colour in LAYERS:
                # Coverage from the distance in pixels: a one-pixel ramp.
                c = min(max(0.5 - sdf(x, y) * size, 0.0), 1.0)
                if c == 0.0:
                    continue
                out_a = c + a * (1 - c)
                r = (colour[0] * c + r * a * (1 - c)) / out_a
                g = (colour[1] * c + g * a * (1 - c)) / out_a
                b = (colour[2] * c + b * a * (1 - c)) / out_a
                a = out_a
            if a == 0.0:
                r = g = b = 0.0
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows):
    """Each row with the PNG filter whose output has the smallest sum."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        best = None
        for ftype in range(5):
            f = bytearray()
            for i, v in enumerate(row):
                left = row[i - 4] if i >= 4 else 0
                up = prev[i]
                ul = prev[i - 4] if i >= 4 else 0
                pred = (0, left, up, (left + up) // 2, paeth(left, up, ul))[ftype]
                f.append((v - pred) & 0xFF)
            score = sum(v if v < 128 else 256 - v for v in f)
            if best is None or score < best[0]:
                best = (score, ftype, f)
        out.append(best[1])
        out += best[2]
        prev = row
    return bytes(out)


def png(rows):
    size = len(rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(filtered(rows), 9))
            + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "app", "resources")
    os.makedirs(folder, exist_ok=True)
    for size in (16, 32, 128, 256):
        with open(os.path.join(folder, f"ostrel-{size}.png"), "wb") as f:
            f.write(png(draw(size)))


if __name__ == "__main__":
    main()
