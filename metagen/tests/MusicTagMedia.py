#!/usr/bin/python3
"""Makes the tagged music files of the music-tag tests with ffmpeg and mutagen.

Usage: MusicTagMedia.py OUTDIR [bench]

Writes the files, the picture and KRMDF sidecar files, and expect.tsv with what mutagen (or
ffprobe) reads back, one line per item:
  FILE  text     FIELD  HEX-OF-UTF8
  FILE  picture  KIND   FORMAT  SIDECAR
  FILE  analysis INDEX  SIDECAR
"""

import json
import os
import shutil
import struct
import subprocess
import sys

from mutagen.asf import ASF, ASFByteArrayAttribute, ASFDWordAttribute, ASFUnicodeAttribute
from mutagen.id3 import APIC, GEOB, ID3, TALB, TCON, TDRC, TIT2, TPE1, TPE2, TRCK, TXXX, UFID
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm

OUT = sys.argv[1]
BENCH = len(sys.argv) > 2 and sys.argv[2] == "bench"
lines = []


def path(name):
    return os.path.join(OUT, name)


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "anullsrc=r=22050:cl=mono", "-t", "0.3"] + args, check=True)


def expect_text(name, field, text):
    lines.append(f"{name}\ttext\t{field}\t{text.encode('utf-8').hex()}")


def expect_picture(name, kind, fmt, sidecar):
    lines.append(f"{name}\tpicture\t{kind}\t{fmt}\t{sidecar}")


def expect_analysis(name, index, sidecar):
    lines.append(f"{name}\tanalysis\t{index}\t{sidecar}")


def sidecar(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return data


def filler(seed, n):
    return bytes((seed + i * 7) % 251 for i in range(n))


cover_size = 60000 if BENCH else 3000
JPEG = sidecar("cover.jpg", b"\xff\xd8\xff\xe0" + filler(1, cover_size) + b"\xff\xd9")
PNG = sidecar("cover.png", b"\x89PNG\r\n\x1a\n" + filler(2, 2000))
GIF = sidecar("cover.gif", b"GIF89a" + filler(3, 1000))
BMP = sidecar("cover.bmp", b"BM" + filler(4, 500))


def chunk(kind, body):
    return kind + b"STAE" + b"TAG3" + struct.pack(">HHI", 1, 1, len(body)) + body


KRMDF = sidecar("object.krmdf", chunk(b"GBPM", struct.pack(">f", 128.7)) + chunk(b"STSA", struct.pack(">II", 7, 1)))
KRMDF2 = sidecar("object2.krmdf", chunk(b"GBPM", struct.pack(">f", 95.0)))

UFID_OWNER = "http://www.example.org/tagid1"

# ID3v2.3 and 2.4 in every encoding each version can hold.
ffmpeg(["-c:a", "libmp3lame", "-id3v2_version", "0", "-write_xing", "0", path("base.mp3")])
for version, encoding in [(3, 0), (3, 1), (4, 0), (4, 1), (4, 2), (4, 3)]:
    name = f"id3v2{version}-enc{encoding}.mp3"
    shutil.copy(path("base.mp3"), path(name))
    title = "Caf\u00e9 \u00dcber" if encoding == 0 else "Snow \u2603 \u96ea"
    tags = ID3()
    tags.add(TIT2(encoding=encoding, text=title))
    tags.add(TPE1(encoding=encoding, text="Art\u00efst"))
    tags.add(TPE2(encoding=encoding, text="Band"))
    tags.add(TALB(encoding=encoding, text="Alb\u00fcm"))
    tags.add(TCON(encoding=encoding, text="Rock"))
    tags.add(TDRC(encoding=encoding, text="2021"))
    tags.add(TRCK(encoding=encoding, text="3/12"))
    tags.add(TXXX(encoding=encoding, desc="note", text="extra"))
    tags.add(UFID(owner=UFID_OWNER, data=b"ufid-data"))
    tags.add(APIC(encoding=encoding, mime="image/jpeg", type=3, desc="front", data=JPEG))
    tags.add(APIC(encoding=encoding, mime="image/png", type=4, desc="back", data=PNG))
    tags.add(APIC(encoding=encoding, mime="image/gif", type=5, desc="leaflet", data=GIF))
    tags.add(GEOB(encoding=encoding, mime="application/krmdf", filename="a.krm", desc="USR_KRMDF", data=KRMDF))
    if version == 3:
        tags.update_to_v23()
    tags.save(path(name), v2_version=version)
    back = ID3(path(name), translate=False)
    expect_text(name, 1, str(back["TIT2"]))
    expect_text(name, 0, str(back["TPE1"]))
    expect_text(name, 3, str(back["TALB"]))
    expect_text(name, 2, str(back["TCON"]))
    expect_text(name, 7, str(back["TRCK"]))
    if version == 3:
        expect_text(name, 6, str(back["TYER"]))
    expect_picture(name, 3, 0, "cover.jpg")
    expect_picture(name, 4, 1, "cover.png")
    expect_picture(name, 5, 255, "cover.gif")
    expect_analysis(name, 0, "object.krmdf")

# M4A items through mutagen.
ffmpeg(["-c:a", "aac", path("base.m4a")])
shutil.copy(path("base.m4a"), path("items.m4a"))
mp4 = MP4(path("items.m4a"))
mp4["\xa9nam"] = "Snow \u2603 \u96ea"
mp4["\xa9ART"] = "Art\u00efst"
mp4["\xa9alb"] = "Alb\u00fcm"
mp4["\xa9gen"] = "Jazz"
mp4["\xa9day"] = "2020"
mp4["\xa9wrt"] = "Wr\u00eeter"
mp4["trkn"] = [(3, 12)]
mp4["covr"] = [MP4Cover(JPEG, MP4Cover.FORMAT_JPEG), MP4Cover(PNG, MP4Cover.FORMAT_PNG), MP4Cover(BMP, 27)]
mp4["----:com.apple.iTunes:gnid"] = [MP4FreeForm(b"gnid-data")]
mp4.save()
back = MP4(path("items.m4a"))
expect_text("items.m4a", 1, back["\xa9nam"][0])
expect_text("items.m4a", 0, back["\xa9ART"][0])
expect_text("items.m4a", 3, back["\xa9alb"][0])
expect_text("items.m4a", 2, back["\xa9gen"][0])
expect_text("items.m4a", 6, back["\xa9day"][0])
expect_text("items.m4a", 4, back["\xa9wrt"][0])
track, total = back["trkn"][0]
expect_text("items.m4a", 7, f"{track}/{total}\0")
expect_picture("items.m4a", 255, 0, "cover.jpg")

# 3GP asset boxes through ffmpeg; ffprobe does not read them, so the expected texts come from
# exiftool (which shows the album's trailing track byte as one more character).
ffmpeg(["-c:a", "aac", "-f", "3gp", "-metadata", "title=Tr\u00e4ck", "-metadata", "artist=Perf\u00f6rmer",
        "-metadata", "album=Alb", "-metadata", "genre=Pop", "-metadata", "date=2018", "-metadata", "track=5",
        path("assets.3gp")])
probe = json.loads(subprocess.run(["exiftool", "-j", "-UserData:all", path("assets.3gp")],
                                  check=True, capture_output=True).stdout)[0]
expect_text("assets.3gp", 1, probe["Title"])
expect_text("assets.3gp", 0, probe["Performer"])
expect_text("assets.3gp", 3, probe["Album"][:-1] + "\0")
expect_text("assets.3gp", 2, probe["Genre"])
expect_text("assets.3gp", 6, f"{probe['Year']}\0")
expect_text("assets.3gp", 7, "5\0")


def wm_picture(kind, mime, description, data):
    return (struct.pack("<BI", kind, len(data)) + (mime + "\0").encode("utf-16-le") +
            (description + "\0").encode("utf-16-le") + data)


def geob_form(data):
    return b"\x00" + b"application/krmdf\0" + b"a.krm\0" + b"USR_KRMDF\0" + data


# WMA: ffmpeg writes the descriptions; mutagen adds pictures and analysis objects in both the
# Extended Content Description and the Metadata Library objects.
ffmpeg(["-c:a", "wmav2", "-metadata", "title=Snow \u2603", "-metadata", "artist=Art\u00efst",
        "-metadata", "album=Alb\u00fcm", "-metadata", "genre=Blues", "-metadata", "date=2019",
        path("attributes.wma")])
asf = ASF(path("attributes.wma"))
asf["WM/AlbumArtist"] = [ASFUnicodeAttribute("Album Art\u00efst")]
asf["WM/TrackNumber"] = [ASFDWordAttribute(7)]
asf["WM/Picture"] = [ASFByteArrayAttribute(wm_picture(3, "image/jpeg", "front", JPEG)),
                     ASFByteArrayAttribute(wm_picture(4, "image/png", "back", PNG))]
asf["KRMDF"] = [ASFByteArrayAttribute(KRMDF), ASFByteArrayAttribute(geob_form(KRMDF2))]
asf.save()
back = ASF(path("attributes.wma"))
expect_text("attributes.wma", 1, str(back["Title"][0]))
expect_text("attributes.wma", 0, str(back["Author"][0]))
expect_text("attributes.wma", 3, str(back["WM/AlbumTitle"][0]))
expect_text("attributes.wma", 4, str(back["WM/AlbumArtist"][0]))
expect_text("attributes.wma", 2, str(back["WM/Genre"][0]))
expect_text("attributes.wma", 7, str(back["WM/TrackNumber"][0]) + "\0")
expect_picture("attributes.wma", 3, 0, "cover.jpg")
expect_picture("attributes.wma", 4, 1, "cover.png")
expect_analysis("attributes.wma", 0, "object.krmdf")
expect_analysis("attributes.wma", 1, "object2.krmdf")

for base in ("base.mp3", "base.m4a"):
    os.remove(path(base))
with open(path("expect.tsv"), "w") as f:
    f.write("\n".join(lines) + "\n")
