"""The page set: a few pages of today's HTML that use every kind of asset.

The pages and stylesheets are committed under fixtures/pageset; the binary
assets they name (pictures, a font, media) are made here, tiny.
"""

import os
import shutil
import struct
import wave
import zlib

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "pageset")

# Where the copy starts, under the served root: the stylesheet in /_static/
# lies above it.
START = "/docs/guide/"
PAGES = ("docs/guide/index.html", "docs/guide/media.html", "docs/guide/sub/index.html")

PICTURES = (
    "favicon.png",
    "_static/img/paper.png", "_static/img/rule.png", "_static/img/note.png",
    "_static/img/code.png",
    "docs/guide/img/hero.png", "docs/guide/img/banner.png", "docs/guide/img/small.png",
    "docs/guide/img/small@2x.png", "docs/guide/img/w400.png", "docs/guide/img/w800.png",
    "docs/guide/img/photo.png", "docs/guide/img/c23.png", "docs/guide/img/inline.png",
    "docs/guide/img/go.png", "docs/guide/img/mark.png", "docs/guide/img/old-mark.png",
    "docs/guide/img/cells.png", "docs/guide/img/cell.png", "docs/guide/img/border.png",
    "docs/guide/media/poster.png", "docs/guide/sub/deeper/icon.png",
)
# Never named by a page: a copy that has it fetched what it should not.
UNNAMED = ("_static/never.png", "_static/not-a-link.png")

_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def png(seed, size=4):
    """A small valid PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    colour = bytes(((seed * 37) % 256, (seed * 91) % 256, (seed * 53) % 256))
    rows = b"".join(b"\0" + colour * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def _put(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def build(root):
    """Writes the page set under `root`; returns the relative paths of its files."""
    shutil.copytree(FIXTURE, root, dirs_exist_ok=True)
    for i, rel in enumerate(PICTURES + UNNAMED):
        _put(root, rel, png(i + 1))
    # A stand-in that is no WOFF2 makes the browser go on to the next source.
    _put(root, "_static/font/pageset.woff2", b"wOF2 not really\n")
    if os.path.exists(_FONT):
        shutil.copyfile(_FONT, os.path.join(root, "_static/font/pageset.ttf"))
    else:
        _put(root, "_static/font/pageset.ttf", b"\0\1\0\0 no font here\n")
    _put(root, "docs/guide/img/photo.webp", b"RIFF\x1a\0\0\0WEBPVP8L\x0d\0\0\0/\0\0\0\x10\x07\x10\x11\x11\x88\x88\xfe\x07\0")
    _put(root, "docs/guide/media/clip.webm", b"\x1a\x45\xdf\xa3 not a real clip\n")
    _put(root, "docs/guide/media/other.webm", b"\x1a\x45\xdf\xa3 not a real clip either\n")
    _put(root, "docs/guide/media/clip.vtt", b"WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n")
    with wave.open(os.path.join(root, "docs/guide/media/tone.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(8000)
        w.writeframes(bytes((128 + (40 if (i // 10) % 2 else -40)) for i in range(800)))
    found = []
    for directory, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(directory, n), root) for n in names]
    return sorted(found)
