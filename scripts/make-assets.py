#!/usr/bin/env python3
"""Makes the two pictures of the sign-in screen: app/assets/images/login_splash.jpg (an
evening-light backdrop with soft bokeh) and app/assets/images/logo.png (an aperture mark over
the word mark). Pure Python for the pixels, ImageMagick (`convert`) for encoding and text.
Run from anywhere: python3 scripts/make-assets.py"""
import math
import os
import random
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "app", "assets", "images")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def lerp(a, b, t):
    return a + (b - a) * t


def mix(c1, c2, t):
    return tuple(lerp(x, y, t) for x, y in zip(c1, c2))


def gradient(stops, t):
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return mix(c0, c1, (t - t0) / (t1 - t0) if t1 > t0 else 0.0)
    return stops[-1][1]


def splash(path, w=480, h=640):
    rnd = random.Random(7)
    sky = [(0.0, (18, 22, 58)), (0.45, (58, 36, 98)), (0.78, (150, 64, 112)), (1.0, (236, 128, 96))]
    palette = [(255, 196, 107), (255, 138, 101), (255, 111, 168), (138, 180, 255), (255, 230, 170)]
    lights = []
    for _ in range(46):
        y = rnd.random() ** 0.7 * h
        r = rnd.uniform(8, 46) * (0.6 + y / h)
        lights.append((rnd.uniform(-20, w + 20), y, r, rnd.choice(palette), rnd.uniform(0.10, 0.32)))
    pixels = bytearray()
    for y in range(h):
        base = gradient(sky, y / (h - 1))
        row_lights = [l for l in lights if abs(l[1] - y) < l[2] + 2]
        for x in range(w):
            c = list(base)
            # A warm glow low in the picture, like stage light.
            gx, gy = (x - w * 0.62) / w, (y - h * 0.95) / h
            glow = math.exp(-(gx * gx + gy * gy) * 7.0) * 0.55
            c = [lerp(c[i], (255, 170, 110)[i], glow) for i in range(3)]
            for lx, ly, lr, lc, la in row_lights:
                d = math.hypot(x - lx, y - ly)
                if d < lr + 1.5:
                    edge = min(1.0, max(0.0, lr + 0.75 - d))
                    inner = 0.75 + 0.25 * (d / lr)  # bokeh discs are brighter at the rim
                    a = la * edge * inner
                    c = [c[i] + (lc[i] - c[i]) * a for i in range(3)]
            # Vignette.
            vx, vy = x / w - 0.5, y / h - 0.5
            v = 1.0 - 0.55 * (vx * vx + vy * vy)
            pixels += bytes(max(0, min(255, int(ch * v))) for ch in c)
    with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
        f.write(b"P6 %d %d 255\n" % (w, h))
        f.write(pixels)
        ppm = f.name
    subprocess.run(["convert", ppm, "-resize", "200%", "-blur", "0x1.2", "-strip",
                    "-sampling-factor", "4:2:0", "-interlace", "JPEG", "-quality", "80", path], check=True)
    os.unlink(ppm)


def aperture(path, size=160, ss=3):
    n = size * ss
    cx = cy = n / 2.0
    R = n / 2.0 - 1.5 * ss
    rh = R * 0.36
    verts = [(cx + rh * math.cos(math.radians(60 * k - 90)), cy + rh * math.sin(math.radians(60 * k - 90)))
             for k in range(6)]
    stroke = 2.6 * ss
    top, bottom = (10, 132, 255), (94, 92, 230)
    acc = [[0.0] * 4 for _ in range(size * size)]
    for py in range(n):
        for px in range(n):
            x, y = px + 0.5, py + 0.5
            d = math.hypot(x - cx, y - cy)
            if d > R:
                continue
            col = mix(top, bottom, (x + y) / (2 * n))
            white = False
            # Inside the hexagonal opening?
            inside = True
            for k in range(6):
                (x0, y0), (x1, y1) = verts[k], verts[(k + 1) % 6]
                if (x1 - x0) * (y - y0) - (y1 - y0) * (x - x0) < 0:
                    inside = False
                    break
            if inside:
                white = True
            else:
                # Blade edges: each hexagon side carried on past its end to the rim.
                for k in range(6):
                    (x0, y0), (x1, y1) = verts[k], verts[(k + 1) % 6]
                    dx, dy = x1 - x0, y1 - y0
                    L = math.hypot(dx, dy)
                    t = ((x - x0) * dx + (y - y0) * dy) / (L * L)
                    if t > 1.0 and abs((x - x0) * dy - (y - y0) * dx) / L < stroke / 2:
                        white = True
                        break
            if white:
                col = (255, 255, 255)
            cell = acc[(py // ss) * size + px // ss]
            cell[0] += col[0]
            cell[1] += col[1]
            cell[2] += col[2]
            cell[3] += 1
    data = bytearray()
    for r, g, b, a in acc:
        if a:
            data += bytes((int(r / a), int(g / a), int(b / a), int(255 * a / (ss * ss))))
        else:
            data += bytes((0, 0, 0, 0))
    with tempfile.NamedTemporaryFile(suffix=".pam", delete=False) as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (size, size))
        f.write(data)
    os.replace(f.name, path)


def logo(path):
    # Drawn at twice its shown height (100 logical pixels) for sharp high-density screens.
    with tempfile.TemporaryDirectory() as tmp:
        mark = os.path.join(tmp, "mark.pam")
        aperture(mark, 132)
        word = os.path.join(tmp, "word.png")
        subprocess.run(["convert", "-background", "none", "-fill", "#1D1D1F", "-font", FONT, "-pointsize", "46",
                        "-kerning", "1", "label:Kestrova", "-trim", "+repage", word], check=True)
        subprocess.run(["convert", "-size", "320x200", "xc:none",
                        mark, "-gravity", "north", "-geometry", "+0+4", "-composite",
                        word, "-gravity", "south", "-geometry", "+0+6", "-composite",
                        "-trim", "+repage", "-strip",
                        "-define", "png:compression-level=9", path], check=True)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    splash(os.path.join(OUT, "login_splash.jpg"))
    logo(os.path.join(OUT, "logo.png"))
    for name in ("login_splash.jpg", "logo.png"):
        p = os.path.join(OUT, name)
        print(name, os.path.getsize(p), "bytes")
