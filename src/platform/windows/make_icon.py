#!/usr/bin/env python3
"""Draws the program's icon, a lighthouse with its beams in the dashboard's
upload colour, and writes it as a Windows .ico with 16, 32 and 48 pixel
images (32-bit with alpha). Run again after changing the drawing:

    python3 src/platform/windows/make_icon.py src/platform/windows/flowmeridian.ico
"""
import struct
import sys

UPLOAD = (0x72, 0xE1, 0xC0)  # --up of dashboard/index.html
SIZES = (16, 32, 48)
SUBSAMPLES = 8  # per pixel and axis, for smooth edges

# Shapes in a unit square (x right, y down): polygons with their opacity.
# Later shapes paint over earlier ones; a cut clears what is under it.
BEAM = 0.55
SHAPES = [
    ("paint", BEAM, [(0.42, 0.215), (0.02, 0.09), (0.02, 0.34)]),  # beam to the left
    ("paint", BEAM, [(0.58, 0.215), (0.98, 0.09), (0.98, 0.34)]),  # beam to the right
    ("paint", 1.0, [(0.35, 0.17), (0.65, 0.17), (0.50, 0.03)]),  # roof
    ("paint", 1.0, [(0.40, 0.16), (0.60, 0.16), (0.60, 0.29), (0.40, 0.29)]),  # lantern
    ("paint", 1.0, [(0.32, 0.29), (0.68, 0.29), (0.68, 0.34), (0.32, 0.34)]),  # gallery
    ("paint", 1.0, [(0.40, 0.34), (0.60, 0.34), (0.69, 0.88), (0.31, 0.88)]),  # tower
    ("cut", 1.0, [(0.25, 0.53), (0.75, 0.53), (0.75, 0.61), (0.25, 0.61)]),  # the tower's band
    ("paint", 1.0, [(0.20, 0.88), (0.80, 0.88), (0.80, 0.97), (0.20, 0.97)]),  # base
]


def inside(polygon, x, y):
    """Even-odd rule."""
    hit = False
    n = len(polygon)
    for i in range(n):
        (x1, y1), (x2, y2) = polygon[i], polygon[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def coverage(x, y):
    """Opacity of one sample point."""
    alpha = 0.0
    for kind, opacity, polygon in SHAPES:
        if not inside(polygon, x, y):
            continue
        alpha = 0.0 if kind == "cut" else opacity
    return alpha


def render(size):
    """Rows top to bottom of straight (not premultiplied) alpha values 0..255."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            total = 0.0
            for sy in range(SUBSAMPLES):
                for sx in range(SUBSAMPLES):
                    total += coverage((px + (sx + 0.5) / SUBSAMPLES) / size,
                                      (py + (sy + 0.5) / SUBSAMPLES) / size)
            row.append(round(255 * total / SUBSAMPLES**2))
        rows.append(row)
    return rows


def icon_image(size):
    """One image of the file: a BITMAPINFOHEADER, the colour bits bottom-up
    (BGRA) and the 1-bit mask bottom-up, rows padded to 32 bits."""
    alpha = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(alpha):
        for a in row:
            r, g, b = UPLOAD if a else (0, 0, 0)
            colour += bytes((b, g, r, a))
    mask = bytearray()
    stride = (size + 31) // 32 * 4
    for row in reversed(alpha):
        bits = bytearray(stride)
        for x, a in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def icon_file():
    images = [icon_image(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.ico")
    with open(sys.argv[1], "wb") as f:
        f.write(icon_file())
