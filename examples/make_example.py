#!/usr/bin/env python3
"""Draws examples/example.ppm, the small picture the README converts: a house under a sky."""
import math
import sys

W, H = 160, 100


def colour_at(x, y):
    # Sky: a gentle vertical gradient, so the palette matching has work to do.
    r, g, b = 40 + y, 110 + y, 230 - y // 2
    # Sun with a soft edge.
    d = math.hypot(x - 128, y - 22)
    if d < 14:
        r, g, b = 255, 230, 40
    elif d < 16:
        r, g, b = 255, 180, 40
    # Grass, with stripes of two greens.
    if y >= 72:
        r, g, b = (30, 160, 40) if (x // 8 + y // 4) % 2 == 0 else (40, 190, 50)
    # House body, door and windows.
    if 30 <= x < 90 and 45 <= y < 82:
        r, g, b = 250, 250, 250
        if 52 <= x < 66 and 60 <= y < 82:
            r, g, b = 120, 60, 20
        if (36 <= x < 48 or 72 <= x < 84) and 52 <= y < 64:
            # Glass in four panes, split by a white frame.
            r, g, b = (255, 255, 255) if x % 6 == 0 or y % 6 == 0 else (0, 180, 255)
    # Roof: a triangle.
    if 20 <= y < 45 and abs(x - 60) <= (y - 20) * 1.4:
        r, g, b = 200, 30, 30
    # Chimney.
    if 74 <= x < 82 and 18 <= y < 34:
        r, g, b = 90, 90, 90
    return r, g, b


def main():
    out = sys.stdout.buffer
    out.write(b"P6\n# quorvec example: a house under a sky\n%d %d\n255\n" % (W, H))
    out.write(bytes(c for y in range(H) for x in range(W) for c in colour_at(x, y)))


main()
