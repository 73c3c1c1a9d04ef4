#!/usr/bin/env python3
"""Writes examples/httpd/www/favicon.ico: the picture of favicon.svg beside it
(a speech bubble with three dots on a blue rounded square), drawn at 16 and 32
pixels as 32-bit bitmaps. Run it again after changing the picture.

usage: scripts/make_favicon.py [OUTPUT]
"""

import os
import struct
import sys

BLUE = (0x1A, 0x5F, 0xB4)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per pixel and axis, for smooth edges


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_tail(x, y):
    # The triangle (9,22) (14,22) (9,26) under the bubble.
    return 9 <= x and 22 <= y <= 26 and (x - 9) * 4 + (y - 22) * 5 <= 20


def color_at(x, y):
    """The colour at a point of the 32-unit picture, or None outside it."""
    if not in_rounded_rect(x, y, 0, 0, 32, 32, 6):
        return None
    if any((x - cx) ** 2 + (y - 15) ** 2 <= 1.8**2 for cx in (11, 16, 21)):
        return BLUE
    if in_rounded_rect(x, y, 5, 8, 27, 22, 2) or in_tail(x, y):
        return WHITE
    return BLUE


def bitmap(size):
    """An ICO bitmap entry: header, bottom-up BGRA rows, then the AND mask."""
    rows = []
    for py in reversed(range(size)):
        row = b""
        for px in range(size):
            r = g = b = a = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * 32 / size
                    y = (py + (sy + 0.5) / SAMPLES) * 32 / size
                    c = color_at(x, y)
                    if c:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            n = SAMPLES * SAMPLES
            row += bytes([b // a, g // a, r // a, 255 * a // n]) if a else bytes(4)
        rows.append(row)
    mask_row = b"\0" * (((size + 31) // 32) * 4)  # alpha decides; the mask is all clear
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + mask_row * size


def ico(sizes):
    images = [bitmap(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "examples", "httpd", "www", "favicon.ico")
    with open(target, "wb") as f:
        f.write(ico([16, 32]))
