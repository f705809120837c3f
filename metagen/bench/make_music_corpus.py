"""Fills a folder with music files laid out as real libraries hold them, for MusicBench.

Usage: make_music_corpus.py FOLDER [songs per format] [--all-covers]

ffmpeg encodes songs of 40 to 200 seconds from varied sources; mutagen writes the tags the way
taggers do (ID3v2.3 and 2.4, some with an ID3v1 trailer too; M4A items, with the movie box before
and after the media data). As in a real library, about a third of the songs carry a cover (a
500x500 JPEG or a 300x300 PNG that ImageMagick makes); with --all-covers every song does.
"""
import os
import subprocess
import sys

from mutagen import id3
from mutagen.mp4 import MP4, MP4Cover

arguments = [a for a in sys.argv[1:] if a != "--all-covers"]
all_covers = len(arguments) < len(sys.argv) - 1
folder = arguments[0]
count = int(arguments[1]) if len(arguments) > 1 else 40
os.makedirs(folder, exist_ok=True)


def has_cover(i):
    return all_covers or i % 9 in (0, 4, 8)  # spread over the tag versions and sources


def run(*args):
    subprocess.run(list(args), check=True)


def cover(name, kind):
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        run("convert", "-size", "500x500", "plasma:fractal", "-quality", "88", path) if kind == "jpg" else \
            run("convert", "-size", "300x300", "gradient:orange-navy", path)
    with open(path, "rb") as f:
        return f.read()


jpeg = cover("cover.jpg", "jpg")
png = cover("cover.png", "png")
genres = ["Rock", "Jazz", "(17)", "Pop", "Classical", "Electronic"]

for i in range(count):
    seconds = 40 + (i * 37) % 160
    source = ["sine=frequency=%d:duration=%d" % (220 + 20 * i, seconds), "anoisesrc=d=%d:a=0.1" % seconds][i % 2]
    mp3 = os.path.join(folder, "song-%03d.mp3" % i)
    if not os.path.exists(mp3):
        rate = ["128k", "192k", "256k", "320k"][i % 4]
        vbr = ["-q:a", "2"] if i % 5 == 0 else ["-b:a", rate]
        run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", "2", "-c:a", "libmp3lame",
            *vbr, "-write_xing", "1" if i % 5 == 0 else "0", mp3)
        tags = id3.ID3()
        tags.add(id3.TIT2(encoding=3 if i % 2 else 1, text="Song number %d" % i))
        tags.add(id3.TPE1(encoding=3 if i % 2 else 1, text="Artist %d" % (i % 7)))
        tags.add(id3.TPE2(encoding=3, text="Album Artist %d" % (i % 3)))
        tags.add(id3.TALB(encoding=3 if i % 2 else 1, text="Album %d" % (i % 9)))
        tags.add(id3.TCON(encoding=3, text=genres[i % len(genres)]))
        tags.add(id3.TRCK(encoding=3, text="%d/12" % (i % 12 + 1)))
        tags.add(id3.TPOS(encoding=3, text="1/1"))
        tags.add(id3.TDRC(encoding=3, text="20%02d" % (i % 24)))
        tags.add(id3.COMM(encoding=3, lang="eng", desc="", text="ripped"))
        if has_cover(i):
            tags.add(id3.APIC(encoding=0, mime="image/jpeg" if i % 4 else "image/png", type=3, desc="",
                              data=jpeg if i % 4 else png))
        tags.save(mp3, v2_version=4 if i % 3 == 0 else 3, v1=2 if i % 4 == 1 else 0)
    m4a = os.path.join(folder, "song-%03d.m4a" % i)
    if not os.path.exists(m4a):
        fast = ["-movflags", "+faststart"] if i % 2 else []
        run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", "2", "-c:a", "aac",
            "-b:a", ["128k", "256k"][i % 2], *fast, m4a)
        song = MP4(m4a)
        song["\xa9nam"] = "Song number %d" % i
        song["\xa9ART"] = "Artist %d" % (i % 7)
        song["aART"] = "Album Artist %d" % (i % 3)
        song["\xa9alb"] = "Album %d" % (i % 9)
        song["\xa9gen"] = genres[i % len(genres)].strip("()")
        song["\xa9day"] = "20%02d" % (i % 24)
        song["trkn"] = [(i % 12 + 1, 12)]
        if has_cover(i):
            song["covr"] = [MP4Cover(jpeg if i % 4 else png,
                                     imageformat=MP4Cover.FORMAT_JPEG if i % 4 else MP4Cover.FORMAT_PNG)]
        song.save()
