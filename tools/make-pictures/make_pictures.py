#!/usr/bin/env python3
"""Draws Hearthwood's built-in pictures and the showcase layout's artwork.

Everything is drawn here from shapes and a little deterministic noise (no fonts, no
external images, no third-party modules), so running the script again reproduces
the same bytes:

    python3 tools/make-pictures/make_pictures.py

writes gui/pictures/{panel,button,fader,meter,vu}.png (compiled into the plug-in as
binary data) and examples/showcase-layout.xml (a layout that uses every control
kind, with its artwork embedded in the layout's base64 form) with
examples/showcase-background.png, the panel picture it is drawn on.
"""

import math
import os
import struct
import sys
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# ----------------------------------------------------------------------------------
# A small canvas of straight (non-premultiplied) RGBA floats in 0..1.


class Canvas:
    def __init__(self, width, height, fill=(0.0, 0.0, 0.0, 0.0)):
        self.w = width
        self.h = height
        self.px = [list(fill) for _ in range(width * height)]

    def blend(self, x, y, colour, coverage):
        """Composites `colour` (r, g, b, a) over pixel (x, y) with the given coverage."""
        if coverage <= 0.0:
            return
        a = colour[3] * min(1.0, coverage)
        if a <= 0.0:
            return
        p = self.px[y * self.w + x]
        da = p[3]
        oa = a + da * (1.0 - a)
        if oa <= 0.0:
            return
        for i in range(3):
            p[i] = (colour[i] * a + p[i] * da * (1.0 - a)) / oa
        p[3] = oa

    def shade(self, box, fn):
        """Calls fn(cx, cy) for every pixel centre in box = (x0, y0, x1, y1); fn returns
        (colour, coverage) or None."""
        x0, y0, x1, y1 = box
        x0 = max(0, int(math.floor(x0)))
        y0 = max(0, int(math.floor(y0)))
        x1 = min(self.w, int(math.ceil(x1)))
        y1 = min(self.h, int(math.ceil(y1)))
        for y in range(y0, y1):
            cy = y + 0.5
            for x in range(x0, x1):
                r = fn(x + 0.5, cy)
                if r is not None:
                    self.blend(x, y, r[0], r[1])

    def paste(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                q = other.px[y * other.w + x]
                self.blend(ox + x, oy + y, (q[0], q[1], q[2], q[3]), 1.0)

    def copy(self):
        c = Canvas(self.w, self.h)
        c.px = [list(p) for p in self.px]
        return c

    def png(self):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                p = self.px[y * self.w + x]
                for v in p:
                    raw.append(max(0, min(255, int(round(v * 255.0)))))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def stack_vertically(frames):
    out = Canvas(frames[0].w, frames[0].h * len(frames))
    for i, f in enumerate(frames):
        out.px[i * f.w * f.h:(i + 1) * f.w * f.h] = [list(p) for p in f.px]
    return out


def stack_horizontally(frames):
    fw, fh = frames[0].w, frames[0].h
    out = Canvas(fw * len(frames), fh)
    for i, f in enumerate(frames):
        for y in range(fh):
            for x in range(fw):
                out.px[y * out.w + i * fw + x] = list(f.px[y * fw + x])
    return out


# ----------------------------------------------------------------------------------
# Shapes as signed distances (negative inside) and colour helpers.


def cover(d):
    return max(0.0, min(1.0, 0.5 - d))


def d_circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def d_round_box(x, y, x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) * 0.5, (y0 + y1) * 0.5
    hx, hy = (x1 - x0) * 0.5 - r, (y1 - y0) * 0.5 - r
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def d_segment(x, y, ax, ay, bx, by, r):
    px, py = x - ax, y - ay
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy or 1.0)))
    return math.hypot(px - vx * t, py - vy * t) - r


def rgb(hexcode, a=1.0):
    return ((hexcode >> 16 & 255) / 255.0, (hexcode >> 8 & 255) / 255.0, (hexcode & 255) / 255.0, a)


def mix(c1, c2, t):
    t = max(0.0, min(1.0, t))
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(4))


def hash2(ix, iy, seed):
    n = (ix * 374761393 + iy * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    n = ((n ^ (n >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((n ^ (n >> 16)) & 0xFFFF) / 65535.0


def value_noise(x, y, seed=0):
    ix, iy = int(math.floor(x)), int(math.floor(y))
    fx, fy = x - ix, y - iy
    sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    a = hash2(ix, iy, seed)
    b = hash2(ix + 1, iy, seed)
    c = hash2(ix, iy + 1, seed)
    d = hash2(ix + 1, iy + 1, seed)
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy


WALNUT_DARK = rgb(0x2B1A10)
WALNUT = rgb(0x5A3920)
WALNUT_LIGHT = rgb(0x7E5431)
BRASS = rgb(0xD9A75A)
BRASS_DARK = rgb(0x8A6230)
EMBER = rgb(0xFF7A1F)
EMBER_HOT = rgb(0xFFD36B)
EMBER_DEEP = rgb(0xC2300F)
CHARCOAL = rgb(0x1B1512)
PARCHMENT = rgb(0xF4E7C8)
INK = rgb(0x2A1C14)


def wood(x, y, base=WALNUT, dark=WALNUT_DARK, light=WALNUT_LIGHT, scale=1.0):
    """Horizontal walnut grain: warped growth rings plus fine streaks."""
    warp = 5.0 * value_noise(x * 0.015 / scale, y * 0.05 / scale, 1) + 2.0 * value_noise(x * 0.06 / scale, y * 0.2 / scale, 2)
    rings = math.sin((y / scale + warp * 6.0) * 0.55) * 0.5 + 0.5
    streak = value_noise(x * 0.02 / scale, y * 0.9 / scale, 3)
    t = 0.55 * rings + 0.45 * streak
    c = mix(dark, base, 0.35 + 0.65 * t)
    return mix(c, light, max(0.0, streak - 0.72) * 1.6)


# ----------------------------------------------------------------------------------
# A 5 x 7 engraving font for the few words the pictures carry.

GLYPHS = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "C": ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "W": ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "Y": ["10001", "10001", "01010", "00100", "00100", "00100", "00100"],
    "0": ["01110", "10001", "10011", "10101", "11001", "10001", "01110"],
    "1": ["00100", "01100", "00100", "00100", "00100", "00100", "01110"],
    "2": ["01110", "10001", "00001", "00010", "00100", "01000", "11111"],
    "-": ["00000", "00000", "00000", "01110", "00000", "00000", "00000"],
    " ": ["00000"] * 7,
}


def text_width(text, scale=1, spacing=1):
    return len(text) * (5 + spacing) * scale - spacing * scale


def engrave(canvas, text, x, y, colour, scale=1, shadow=(0.0, 0.0, 0.0, 0.55), spacing=1):
    """Draws `text` with its top-left corner at (x, y); a dark shadow one pixel below
    gives the letters an engraved look."""
    for pass_colour, dy in ((shadow, scale if scale > 1 else 1), (colour, 0)):
        if pass_colour is None:
            continue
        cx = x
        for ch in text:
            rows = GLYPHS[ch]
            for r, row in enumerate(rows):
                for c, bit in enumerate(row):
                    if bit == "1":
                        for sy in range(scale):
                            for sx in range(scale):
                                px, py = cx + c * scale + sx, y + r * scale + sy + dy
                                if 0 <= px < canvas.w and 0 <= py < canvas.h:
                                    canvas.blend(px, py, pass_colour, 1.0)
            cx += (5 + spacing) * scale


# ----------------------------------------------------------------------------------
# The pieces.


def draw_flame(canvas, cx, base_y, height):
    """A swaying flame: an orange teardrop with a hot yellow core."""
    def teardrop(x, y, radius, tall, sway):
        centre_y = base_y - radius
        d_bulb = d_circle(x, y, cx, centre_y, radius)
        t = (base_y - y) / tall
        t0 = radius / tall
        if t < t0 or t > 1.0:
            return d_bulb
        axis = cx + sway * radius * math.sin((t - t0) * 4.0) * (t - t0)
        width = radius * ((1.0 - t) / (1.0 - t0)) ** 1.4
        return min(d_bulb, abs(x - axis) - width)

    radius = height * 0.26
    box = (cx - height, base_y - height - 2, cx + height, base_y + 2)

    def fn(x, y):
        outer = teardrop(x, y, radius, height, 0.9)
        if outer > 1.0:
            return None
        heat = max(0.0, min(1.0, (base_y - y) / height))
        colour = mix(EMBER, EMBER_DEEP, heat * 1.2)
        inner = teardrop(x, y, radius * 0.55, height * 0.62, 0.5)
        colour = mix(colour, EMBER_HOT, cover(inner))
        return colour, cover(outer)

    canvas.shade(box, fn)


def draw_panel():
    w, h = 593, 242
    c = Canvas(w, h)

    # Walnut body with a bevelled rim.
    def body(x, y):
        col = wood(x, y)
        edge = min(x, y, w - x, h - y)
        if edge < 5.0:
            col = mix(col, WALNUT_DARK, (5.0 - edge) / 5.0 * 0.7)
        if y < 3.0 or x < 3.0:
            col = mix(col, WALNUT_LIGHT, 0.35)
        return col, 1.0

    c.shade((0, 0, w, h), body)

    # Title and maker's mark.
    engrave(c, "HEARTHWOOD", 22, 16, BRASS, scale=2)
    engrave(c, "VEXMORRA", w - 22 - text_width("VEXMORRA"), 20, BRASS_DARK)
    draw_flame(c, 55, 104, 44)
    draw_flame(c, w - 55, 104, 44)

    # The name plaque: charcoal with an ember rim (the labels show white on it).
    def plaque(x, y):
        d = d_round_box(x, y, 138, 55, 506, 110, 9)
        if d > 3.0:
            return None
        if d > 0.0:
            return (0.0, 0.0, 0.0, 0.45), cover(d - 2.0)
        glow = max(0.0, 1.0 - abs(d + 1.5) / 1.5)
        inner = mix(CHARCOAL, rgb(0x2C201A), (y - 55) / 55.0)
        return mix(inner, EMBER, glow * 0.85), 1.0

    c.shade((130, 50, 512, 116), plaque)

    # Wells behind the two meters and the silence button.
    def wells(x, y):
        d = d_round_box(x, y, 476.5, 64.5, 489.5, 83.5, 2)
        if d > 1.0:
            return None
        return rgb(0x0C0907), cover(d)

    c.shade((470, 60, 495, 90), wells)

    # Knob wells with brass scales, and their names.
    knobs = [(95, 143, "ATTACK"), (168, 144, "DECAY"), (242, 143, "SUSTAIN"),
             (329, 144, "RELEASE"), (413, 144, "VOLUME"), (497, 144, "PAN")]
    for kx, ky, name in knobs:
        def well(x, y, kx=kx, ky=ky):
            d = d_circle(x, y, kx, ky, 22.5)
            if d > 2.0:
                return None
            shade = mix(rgb(0x140D09), rgb(0x3A2516), (y - ky + 22) / 60.0)
            if d > 0.0:
                return (0.0, 0.0, 0.0, 0.35), cover(d - 1.0)
            return shade, 1.0

        c.shade((kx - 26, ky - 26, kx + 26, ky + 26), well)
        for i in range(11):
            ang = math.radians(-135 + 27 * i)
            sx, sy = math.sin(ang), -math.cos(ang)
            r0, r1 = (24.5, 28.5) if i in (0, 5, 10) else (25.0, 27.0)
            ax, ay, bx, by = kx + sx * r0, ky + sy * r0, kx + sx * r1, ky + sy * r1

            def tick(x, y, ax=ax, ay=ay, bx=bx, by=by):
                return BRASS, cover(d_segment(x, y, ax, ay, bx, by, 0.55))

            c.shade((min(ax, bx) - 2, min(ay, by) - 2, max(ax, bx) + 2, max(ay, by) + 2), tick)
        engrave(c, name, kx - text_width(name) // 2, 167, BRASS)

    # A thin divider between the envelope and the output knobs.
    c.shade((370, 122, 373, 168), lambda x, y: (rgb(0x1A100A, 0.7), 1.0) if x < 371.5 else (rgb(0x8A6240, 0.5), 1.0))

    # The hearth: the keyboard's recess with embers glowing along its top edge.
    def hearth(x, y):
        d = d_round_box(x, y, 5, 176, 588, 244, 5)
        if d > 2.0:
            return None
        if d > 0.0:
            return (0.0, 0.0, 0.0, 0.5), cover(d - 1.0)
        t = max(0.0, 1.0 - (y - 176) / 10.0)
        flicker = 0.75 + 0.25 * value_noise(x * 0.08, 3.0, 9)
        return mix(CHARCOAL, EMBER, t * flicker * 0.9), 1.0

    c.shade((0, 170, w, h), hearth)
    return c


def draw_button(size=17, scale=1):
    """Two halves side by side: an unlit ember dome, then the same dome glowing."""
    s = size * scale
    halves = []
    for lit in (False, True):
        half = Canvas(s, s)
        cx = cy = s * 0.5
        r = s * 0.5 - 0.6 * scale

        def fn(x, y, lit=lit):
            d = d_circle(x, y, cx, cy, r)
            if d > 1.0:
                return None
            inner = d_circle(x, y, cx, cy, r - 2.2 * scale)
            if inner > 0.0:  # brass bezel, lighter at the top
                col = mix(BRASS, BRASS_DARK, (y - (cy - r)) / (2 * r))
                return col, cover(d)
            t = math.hypot(x - cx + r * 0.25, y - cy + r * 0.3) / r
            if lit:
                col = mix(EMBER_HOT, EMBER, t * 1.2)
                col = mix(col, EMBER_DEEP, max(0.0, t - 0.7) * 2.0)
            else:
                col = mix(rgb(0x5B3A28), rgb(0x1E1410), t * 1.1)
            gleam = d_circle(x, y, cx - r * 0.28, cy - r * 0.32, r * 0.22)
            col = mix(col, rgb(0xFFFFFF), cover(gleam) * (0.55 if lit else 0.3))
            return col, 1.0

        half.shade((0, 0, s, s), fn)
        halves.append(half)
    return stack_horizontally(halves)


def draw_fader_handle(w=31, h=34, scale=1, horizontal=False):
    """A walnut cap with brass end plates and an ember index line."""
    W, H = w * scale, h * scale
    c = Canvas(W, H)
    r = 3.0 * scale

    def fn(x, y):
        d = d_round_box(x, y, 0.5 * scale, 0.5 * scale, W - 0.5 * scale, H - 0.5 * scale, r)
        if d > 1.0:
            return None
        along = (x / W) if horizontal else (y / H)
        across = (y / H) if horizontal else (x / W)
        col = wood(x * 3 / scale + 40, y * 3 / scale + 17)
        col = mix(col, rgb(0xFFFFFF), max(0.0, 0.5 - across) * 0.35)
        if along < 0.18 or along > 0.82:
            col = mix(BRASS, BRASS_DARK, across)
        centre = abs(along - 0.5) * (W if horizontal else H)
        if centre < 1.3 * scale:
            col = mix(col, EMBER, 1.0)
        if d > -1.0 * scale:
            col = mix(col, rgb(0x140C08), 0.6)
        return col, cover(d)

    c.shade((0, 0, W, H), fn)
    return c


def draw_meter_bar(w, h):
    """The fully lit bar: amber at the quiet end, ember red at the loud end."""
    c = Canvas(w, h)
    horizontal = w > h

    def fn(x, y):
        t = (x / w) if horizontal else (1.0 - y / h)
        if t < 0.65:
            col = mix(rgb(0xFFC04A), rgb(0xFF8A1E), t / 0.65)
        else:
            col = mix(rgb(0xFF8A1E), rgb(0xE8301A), (t - 0.65) / 0.35)
        return col, 1.0

    c.shade((0, 0, w, h), fn)
    return c


def draw_lamp(size):
    c = Canvas(size, size)
    cx = cy = size / 2.0
    r = size / 2.0 - 1.0

    def fn(x, y):
        d = d_circle(x, y, cx, cy, r)
        if d > 1.0:
            return None
        t = math.hypot(x - cx, y - cy) / r
        col = mix(EMBER_HOT, EMBER, t * 1.4)
        col = mix(col, EMBER_DEEP, max(0.0, t - 0.75) * 3.0)
        return col, cover(d)

    c.shade((0, 0, size, size), fn)
    return c


def draw_vu(frames=60, size=100):
    """An analogue level dial: parchment face, brass scale with a red zone, and a
    needle that sweeps from the quietest frame (top) to 0 dB (bottom)."""
    px, py = size * 0.5, size * 0.84
    radius = size * 0.5
    sweep = math.radians(48)

    face = Canvas(size, size)

    def bezel(x, y):
        d = d_round_box(x, y, 0.5, 0.5, size - 0.5, size - 0.5, 9)
        if d > 1.0:
            return None
        inner = d_round_box(x, y, 6, 6, size - 6, size - 6, 5)
        if inner > 0.0:
            return wood(x * 2 + 13, y * 2 + 71), cover(d)
        glow = max(0.0, 1.0 - math.hypot(x - px, y - py * 0.9) / (size * 0.9))
        return mix(mix(rgb(0xE7D3A8), PARCHMENT, glow), rgb(0xFFE7B0), glow * 0.3), 1.0

    face.shade((0, 0, size, size), bezel)

    # The scale arc: brass, red over the last fifth.
    def arc(x, y):
        dist = math.hypot(x - px, y - py)
        ang = math.atan2(x - px, -(y - py))
        if abs(ang) > sweep + 0.02:
            return None
        d = abs(dist - radius) - (1.6 if ang > sweep * 0.6 else 0.6)
        col = EMBER_DEEP if ang > sweep * 0.6 else INK
        return col, cover(d)

    face.shade((6, 6, size - 6, py), arc)
    for i in range(11):
        ang = -sweep + 2 * sweep * i / 10.0
        r0, r1 = (radius + 1.5, radius + 7.5) if i % 5 == 0 else (radius + 1.5, radius + 5.0)
        sx, sy = math.sin(ang), -math.cos(ang)
        ax, ay, bx, by = px + sx * r0, py + sy * r0, px + sx * r1, py + sy * r1
        col = EMBER_DEEP if ang > sweep * 0.6 else INK

        def tick(x, y, ax=ax, ay=ay, bx=bx, by=by, col=col):
            return col, cover(d_segment(x, y, ax, ay, bx, by, 0.6))

        face.shade((min(ax, bx) - 2, min(ay, by) - 2, max(ax, bx) + 2, max(ay, by) + 2), tick)
    engrave(face, "VU", int(px) - 5, int(py - radius * 0.45), INK, shadow=None)

    out = []
    for k in range(frames):
        frame = face.copy()
        ang = -sweep + 2 * sweep * k / (frames - 1)
        sx, sy = math.sin(ang), -math.cos(ang)
        tx, ty = px + sx * (radius + 4), py + sy * (radius + 4)
        bx0, by0 = px - sx * 6, py - sy * 6

        def needle(x, y, tx=tx, ty=ty, bx0=bx0, by0=by0):
            d = d_segment(x, y, bx0, by0, tx, ty, 0.55)
            shadow = d_segment(x, y, bx0 + 1.5, by0 + 1.5, tx + 1.5, ty + 1.5, 0.8)
            if d < 1.0:
                return INK, cover(d)
            if shadow < 1.0:
                return (0.0, 0.0, 0.0, 0.18), cover(shadow)
            return None

        frame.shade((min(tx, bx0) - 3, min(ty, by0) - 3, max(tx, bx0) + 4, max(ty, by0) + 4), needle)

        def cap(x, y):
            d = d_circle(x, y, px, py, 5.5)
            if d > 1.0:
                return None
            return mix(BRASS, BRASS_DARK, (y - py + 5.5) / 11.0), cover(d)

        frame.shade((px - 8, py - 8, px + 8, py + 8), cap)
        # Clip everything to the bezel's inner window so the needle never crosses it.
        for y in range(size):
            for x in range(size):
                if d_round_box(x + 0.5, y + 0.5, 6, 6, size - 6, size - 6, 5) > 0.0:
                    frame.px[y * size + x] = list(face.px[y * size + x])
        out.append(frame)
    return stack_vertically(out)


def draw_knob_frames(frames, size, scale, horizontal_strip=False):
    """A turned walnut knob with a brass collar; an ember arc and index show the value."""
    S = size * scale
    cx = cy = S / 2.0
    r_body = S * 0.36
    r_arc = S * 0.45
    body = Canvas(S, S)

    def base(x, y):
        d = d_circle(x, y, cx, cy, r_body)
        if d > 1.0:
            collar = d_circle(x, y, cx, cy, r_arc - 1.5 * scale)
            if collar > 1.0:
                return None
            return rgb(0x140D09, 0.85), cover(collar)
        t = (y - (cy - r_body)) / (2 * r_body)
        col = wood(x * 2 / scale + 5, y * 2 / scale + 9)
        col = mix(col, rgb(0xFFFFFF), max(0.0, 0.35 - t) * 0.5)
        ring = d_circle(x, y, cx, cy, r_body - 2.2 * scale)
        if ring > 0.0:
            col = mix(BRASS, BRASS_DARK, t)
        return col, cover(d)

    body.shade((0, 0, S, S), base)
    sweep = math.radians(135)
    out = []
    for k in range(frames):
        frame = body.copy()
        value = k / float(frames - 1)
        end = -sweep + 2 * sweep * value

        def arc(x, y, end=end):
            dist = math.hypot(x - cx, y - cy)
            if abs(dist - r_arc) > 3.0 * scale:
                return None
            ang = math.atan2(x - cx, -(y - cy))
            d = abs(dist - r_arc) - 1.3 * scale
            if ang < -sweep or ang > sweep:
                return None
            lit = ang <= end
            col = mix(EMBER, EMBER_HOT, (ang + sweep) / (2 * sweep)) if lit else rgb(0x3B2A20)
            return col, cover(d)

        frame.shade((0, 0, S, S), arc)
        sx, sy = math.sin(end), -math.cos(end)
        ax, ay = cx + sx * r_body * 0.25, cy + sy * r_body * 0.25
        bx, by = cx + sx * (r_body - 3.0 * scale), cy + sy * (r_body - 3.0 * scale)

        def index(x, y, ax=ax, ay=ay, bx=bx, by=by):
            return EMBER_HOT, cover(d_segment(x, y, ax, ay, bx, by, 1.1 * scale))

        frame.shade((min(ax, bx) - 4, min(ay, by) - 4, max(ax, bx) + 4, max(ay, by) + 4), index)
        out.append(frame)
    return stack_horizontally(out) if horizontal_strip else stack_vertically(out)


def draw_showcase_background(w=760, h=430):
    """The showcase panel's picture: walnut, fader tracks and the keyboard's hearth."""
    c = Canvas(w, h)

    def body(x, y):
        col = wood(x, y)
        edge = min(x, y, w - x, h - y)
        if edge < 5.0:
            col = mix(col, WALNUT_DARK, (5.0 - edge) / 5.0 * 0.7)
        return col, 1.0

    c.shade((0, 0, w, h), body)

    def slot(x0, y0, x1, y1):
        def fn(x, y):
            d = d_round_box(x, y, x0, y0, x1, y1, min(x1 - x0, y1 - y0) * 0.5)
            if d > 1.5:
                return None
            if d > 0.0:
                return rgb(0x9A6B40, 0.6), cover(d - 0.5) if y > (y0 + y1) * 0.5 else 0.0
            return CHARCOAL, 1.0
        c.shade((x0 - 3, y0 - 3, x1 + 3, y1 + 3), fn)

    slot(509, 58, 514, 166)        # the vertical fader's track
    slot(556, 99, 730, 104)        # the horizontal fader's track

    def hearth(x, y):
        d = d_round_box(x, y, 12, 284, w - 12, h + 4, 6)
        if d > 2.0:
            return None
        if d > 0.0:
            return (0.0, 0.0, 0.0, 0.5), cover(d - 1.0)
        t = max(0.0, 1.0 - (y - 284) / 8.0)
        return mix(CHARCOAL, EMBER, t * 0.9), 1.0

    c.shade((0, 276, w, h), hearth)
    return c


# ----------------------------------------------------------------------------------
# JUCE's own base64 form (MemoryBlock::toBase64Encoding): byte count, a dot, then six
# bits at a time, least significant bits first, in JUCE's alphabet.

JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(data):
    bits = int.from_bytes(data, "little")
    count = (len(data) * 8 + 5) // 6
    chars = [JUCE_BASE64[(bits >> (6 * i)) & 63] for i in range(count)]
    return "%d.%s" % (len(data), "".join(chars))


# ----------------------------------------------------------------------------------
def showcase_layout(images):
    """A layout that uses every control kind and every kind of artwork."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<Player width="760" height="430" website="https://vexmorra.example">',
             "<images>"]
    for tag, (png, double) in images.items():
        flag = ' 2x="1"' if double else ""
        lines.append('<%s%s>%s</%s>' % (tag, flag, juce_base64(png), tag))
    lines.append("</images>")

    cream = "16777957=\"fff4e7c8\""
    brass = "16777957=\"ffd9a75a\""

    def label(x, y, w, h, text, extra=""):
        lines.append('<label x="%d" y="%d" width="%d" height="%d" 8="%s" 5="36" 7="12" %s %s/>' % (x, y, w, h, text, brass, extra))

    # Title and instrument name.
    lines.append('<LABEL x="20" y="10" width="400" height="30" 8="Hearthwood showcase" 5="33" 6="" 7="22" %s/>' % cream)
    lines.append('<label x="430" y="14" width="310" height="24" 2="1" 8="Instrument name (binding 1)" 5="34" 7="14" %s/>' % cream)

    # Knobs: a 2x film strip top to bottom, a left-to-right strip with a frame count,
    # plain JUCE knobs in the instrument's colours.
    for i, binding in enumerate((101, 102, 103, 104)):
        lines.append('<knob x="%d" y="62" width="48" height="48" 1="1" 2="%d" 9="3"/>' % (24 + i * 64, binding))
        label(12 + i * 64, 112, 72, 14, ("Attack", "Decay", "Sustain", "Release")[i])
    lines.append('<knob x="288" y="70" width="32" height="32" 1="2" 11="32" 2="6"/>')
    label(268, 112, 72, 14, "Reverb")
    lines.append('<knob x="352" y="62" width="48" height="48" 2="2" 16782198="ffd9a75a" 16782197="ffff7a1f"/>')
    label(340, 112, 72, 14, "Volume")
    lines.append('<Knob x="416" y="62" width="48" height="48" 2="3" 16782198="66dfc4c4" 16782197="7fdadadc"/>')
    label(404, 112, 72, 14, "Pan")

    # Faders: a vertical one on the built-in handle, a horizontal one with 2x art.
    lines.append('<fader x="496" y="52" width="31" height="120" 2="100"/>')
    label(476, 174, 72, 14, "Group vol")
    lines.append('<fader x="548" y="90" width="190" height="22" 1="3" 3="1" 2="106"/>')
    label(548, 114, 190, 14, "Group pan")

    # Meters: vertical bars on the built-in picture, a 2x horizontal bar, a lamp, a VU.
    lines.append('<meter x="548" y="56" width="2" height="14" 2="33" 4="-40,0"/>')
    lines.append('<meter x="554" y="56" width="2" height="14" 2="34" 4="-40,0"/>')
    lines.append('<meter x="570" y="62" width="120" height="6" 1="4" 2="33"/>')
    lines.append('<meter x="700" y="56" width="18" height="18" 1="5" 3="1" 2="34"/>')
    lines.append('<VU x="640" y="140" width="100" height="100" 2="33" 11="60"/>')
    label(640, 242, 100, 14, "Main level")

    # Buttons: 2x toggle art, the built-in two-state picture, plain text buttons.
    lines.append('<button x="24" y="146" width="28" height="28" 1="6" 3="1" 2="200" 8="Drive"/>')
    label(4, 176, 68, 14, "Drive")
    lines.append('<button x="92" y="146" width="28" height="28" 1="99" 2="9"/>')
    label(72, 176, 68, 14, "Silence")
    lines.append('<button x="152" y="146" width="90" height="26" 2="10" 10="0" 8="Middle C"/>')
    lines.append('<Button x="252" y="146" width="90" height="26" 2="https://vexmorra.example" 8="Website" 16777572="ff5a3920" 16777573="ffff7a1f"/>')
    lines.append('<button x="352" y="146" width="110" height="26" 2="102" 3="1" 8="Group active" 9="1"/>')

    # A combo box for each item list.
    combos = [(1, "Interpolation"), (2, "Velocity curve"), (3, "Voice mode"), (4, "LFO wave"),
              (5, "LFO target"), (6, "LFO depth by"), (7, "Filter"), (100, "Trigger"),
              (101, "Play mode"), (102, "Output"), (200, "Delay left"), (201, "Delay right")]
    for i, (binding, name) in enumerate(combos):
        col, row = i % 6, i // 6
        x, y = 20 + col * 102, 198 + row * 44
        label(x, y, 96, 14, name)
        lines.append('<combo x="%d" y="%d" width="96" height="22" 2="%d" 16779876="fff4e7c8" 16780388="ff8a6230" 16780644="ff7e5431" 16780900="ffffd36b" 16780132="ff2b1a10"/>' % (x, y + 15, binding))

    # The keyboard with octave labels and hearth-coloured keys.
    lines.append('<keyboard x="20" y="292" width="720" height="120" 4="36,96" 3="1" 2="1" 16797796="fffaf0dc" 16797797="ff2b1a10" 16797800="ccff7a1f" 16797799="40ffd36b" 16797798="ff5a3920"/>')
    lines.append("</Player>")
    return "\n".join(lines) + "\n"


def main():
    pictures = os.path.join(ROOT, "gui", "pictures")
    examples = os.path.join(ROOT, "examples")
    os.makedirs(pictures, exist_ok=True)
    os.makedirs(examples, exist_ok=True)

    built_in = {
        "panel": draw_panel(),
        "button": draw_button(),
        "fader": draw_fader_handle(),
        "meter": draw_meter_bar(2, 14),
        "vu": draw_vu(),
    }
    sizes = {"panel": (593, 242), "button": (34, 17), "fader": (31, 34), "meter": (2, 14), "vu": (100, 6000)}
    for name, canvas in built_in.items():
        assert (canvas.w, canvas.h) == sizes[name], name
        with open(os.path.join(pictures, name + ".png"), "wb") as f:
            f.write(canvas.png())
        print("wrote gui/pictures/%s.png (%d x %d)" % (name, canvas.w, canvas.h), file=sys.stderr)

    showcase = {
        "1": (draw_knob_frames(60, 48, 2).png(), True),                        # 96 x 5760, 2x
        "2": (draw_knob_frames(32, 32, 1, horizontal_strip=True).png(), False),  # 1024 x 32
        "3": (draw_fader_handle(14, 22, 2, horizontal=True).png(), True),      # 28 x 44, 2x
        "4": (draw_meter_bar(240, 12).png(), True),                            # 120 x 6 points
        "5": (draw_lamp(18).png(), False),
        "6": (draw_button(24, 2).png(), True),                                 # 96 x 48, 2x
        "7": (draw_lamp(8).png(), False),                                      # used by nothing: purged
    }
    with open(os.path.join(examples, "showcase-background.png"), "wb") as f:
        f.write(draw_showcase_background().png())
    with open(os.path.join(examples, "showcase-layout.xml"), "w", encoding="utf-8") as f:
        f.write(showcase_layout(showcase))
    print("wrote examples/showcase-layout.xml", file=sys.stderr)


if __name__ == "__main__":
    main()
