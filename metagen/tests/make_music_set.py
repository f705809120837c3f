"""Makes the music test set in a folder and writes what independent tools read from it.

Usage: make_music_set.py FOLDER. Writes FOLDER/expected.tsv: file, key, value (one fact per line).
Media come from ffmpeg, tags from mutagen, pictures from ImageMagick; facts from mutagen, ffprobe,
exiftool and identify.
"""
import json
import os
import struct
import subprocess
import sys
import uuid

from mutagen import id3
from mutagen.mp3 import MP3, MPEGFrame
from mutagen.mp3._util import VBRIHeader, XingHeader
from mutagen.mp4 import MP4, MP4Cover

# The first frame's own bit rate, not the average a Xing header would give.
MPEGFrame._parse_vbr_header = lambda *args: None

folder = sys.argv[1]
facts = []


def fact(name, key, value):
    facts.append("%s\t%s\t%s" % (name, key, str(value).replace("\t", " ").replace("\n", " ")))


def path(name):
    return os.path.join(folder, name)


def ffmpeg(name, *args, source="sine=frequency=440:duration=5"):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source] + list(args) + [path(name)],
                   check=True)


def picture(name, *args):
    subprocess.run(["convert", "-size", "40x30", "gradient:red-blue"] + list(args) + [path(name)], check=True)
    with open(path(name), "rb") as f:
        return f.read()


def identify(name):
    out = subprocess.run(["identify", "-format", "%w %h", path(name)], capture_output=True, text=True).stdout
    return [int(v) for v in out.split()]


def probe(name):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                          path(name)], capture_output=True, text=True).stdout
    data = json.loads(out)
    stream = data["streams"][0]
    fact(name, "ffprobe_duration_ms", int(float(data["format"]["duration"]) * 1000))
    fact(name, "ffprobe_sample_rate", stream.get("sample_rate", 0))
    fact(name, "ffprobe_channels", stream.get("channels", 0))
    fact(name, "ffprobe_bit_rate", stream.get("bit_rate", 0))
    fact(name, "size", os.path.getsize(path(name)))


def sample_entry_channels(name):
    """The channel count of the MP4 sample entry (the decoder configuration may say otherwise)."""
    out = subprocess.run(["exiftool", "-s", "-s", "-s", "-n", "-QuickTime:AudioChannels", path(name)],
                         capture_output=True, text=True).stdout.strip()
    fact(name, "sample_entry_channels", out)


def picture_facts(name, image, picture_file, progressive=False):
    with open(path(name), "rb") as f:
        data = f.read()
    fact(name, "icon_offset", data.find(image))
    fact(name, "icon_size", len(image))
    w, h = identify(picture_file)
    fact(name, "icon_width", 0 if progressive else w)
    fact(name, "icon_height", 0 if progressive else h)


def mp3_facts(name):
    audio = MP3(path(name))
    tags = audio.tags
    if tags is not None:
        for key, frame in (("title", "TIT2"), ("artist", "TPE1"), ("album", "TALB"), ("albumartist", "TPE2"),
                           ("track", "TRCK"), ("date", "TYER")):
            if frame in tags:
                fact(name, key, tags[frame].text[0])
        if "TCON" in tags:
            fact(name, "genre", tags["TCON"].genres[0])
    with open(path(name), "rb") as f:
        start = 0
        head = f.read(10)
        if head[:3] == b"ID3":
            size = head[6] << 21 | head[7] << 14 | head[8] << 7 | head[9]
            start = 10 + size
        f.seek(start)
        frame = MPEGFrame(f)
        fact(name, "first_frame_bitrate", frame.bitrate)
        fact(name, "audio_start", start)
        fact(name, "sample_rate", frame.sample_rate)
        fact(name, "mono", 1 if frame.mode == 3 else 0)
        f.seek(-128, 2)
        fact(name, "id3v1", 1 if f.read(3) == b"TAG" else 0)
        f.seek(start + 4 + (32 if frame.version == 1 else 17) if frame.mode != 3 else
               start + 4 + (17 if frame.version == 1 else 9))
        position = f.tell()
        is_xing = f.read(4) == b"Xing"
        f.seek(position)
        try:
            xing = XingHeader(f)
            if xing.frames != -1 and is_xing:
                fact(name, "xing_frames", xing.frames)
                fact(name, "samples_per_frame", 1152 if frame.version == 1 else 576)
        except Exception:
            pass
        f.seek(start + 36)
        try:
            vbri = VBRIHeader(f)
            fact(name, "vbri_frames", vbri.frames)
            fact(name, "samples_per_frame", 1152 if frame.version == 1 else 576)
        except Exception:
            pass
    probe(name)


tone = "sine=frequency=440:duration=5"
jpeg = picture("cover.jpg")
progressive = picture("cover-progressive.jpg", "-interlace", "JPEG")
png = picture("cover.png")

# MP3: CBR with an Info header, v2.3 tags, "(17)" genre, "3/12" track, baseline JPEG.
ffmpeg("cbr.mp3", "-c:a", "libmp3lame", "-b:a", "128k", "-ac", "2")
t = id3.ID3()
t.add(id3.TIT2(encoding=1, text="Cbr Title"))
t.add(id3.TPE1(encoding=1, text="Cbr Artist"))
t.add(id3.TALB(encoding=1, text="Cbr Album"))
t.add(id3.TPE2(encoding=1, text="Cbr Band"))
t.add(id3.TCON(encoding=1, text="(17)"))
t.add(id3.TRCK(encoding=1, text="3/12"))
t.add(id3.TYER(encoding=1, text="2004"))
t.add(id3.APIC(encoding=0, mime="image/jpeg", type=3, desc="", data=jpeg))
t.save(path("cbr.mp3"), v2_version=3)

# CBR without an Info header, v2.4 UTF-16 texts, progressive JPEG (no dimensions).
ffmpeg("cbr-noinfo.mp3", "-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0")
t = id3.ID3()
t.add(id3.TIT2(encoding=1, text="Ünïcode Title"))
t.add(id3.TPE1(encoding=2, text="Big Endian Artist"))
t.add(id3.TALB(encoding=3, text="Utf8 Album ✓"))
t.add(id3.TCON(encoding=0, text="Blues"))
t.add(id3.APIC(encoding=3, mime="image/jpeg", type=3, desc="front", data=progressive))
t.save(path("cbr-noinfo.mp3"), v2_version=4)

# VBR with a Xing header, v2.4 UTF-8, album artist only, PNG.
ffmpeg("vbr.mp3", "-c:a", "libmp3lame", "-q:a", "4")
t = id3.ID3()
t.add(id3.TIT2(encoding=3, text="Vbr Title"))
t.add(id3.TPE2(encoding=3, text="Only Band"))
t.add(id3.TCON(encoding=3, text="Jazz"))
t.add(id3.APIC(encoding=3, mime="image/png", type=3, desc="", data=png))
t.save(path("vbr.mp3"), v2_version=4)

# MPEG-2 mono, v2.3 ISO-8859-1 texts.
ffmpeg("mpeg2-mono.mp3", "-c:a", "libmp3lame", "-ar", "22050", "-ac", "1", "-b:a", "32k")
t = id3.ID3()
t.add(id3.TIT2(encoding=0, text="Café Title"))
t.add(id3.TPE1(encoding=0, text="Artiste"))
t.save(path("mpeg2-mono.mp3"), v2_version=3)

# ID3v1.1 only.
ffmpeg("v1.mp3", "-c:a", "libmp3lame", "-b:a", "64k", "-write_id3v1", "0", "-id3v2_version", "0")
with open(path("v1.mp3"), "ab") as f:
    f.write(b"TAG" + b"V1 Title".ljust(30, b"\0") + b"V1 Artist".ljust(30, b"\0") + b"V1 Album".ljust(30, b"\0")
            + b"1998" + b"".ljust(28, b"\0") + b"\0\x07" + bytes([8]))

# ID3v1.0 only: a 30-byte comment, no track byte.
ffmpeg("v10.mp3", "-c:a", "libmp3lame", "-b:a", "64k", "-write_id3v1", "0", "-id3v2_version", "0")
with open(path("v10.mp3"), "ab") as f:
    f.write(b"TAG" + b"V10 Title".ljust(30, b"\0") + b"V10 Artist".ljust(30, b"\0") + b"".ljust(30, b"\0")
            + b"2001" + b"A comment of thirty bytes....".ljust(30, b"\0") + bytes([17]))

# VBRI: no encoder here writes one, so our writer puts the header into the first frame of a
# CBR stream (after a v2.3 tag), with the stream's frame count.
ffmpeg("vbri.mp3", "-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0",
       "-write_id3v1", "0")
frames = int(subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=nb_read_packets",
                             "-of", "csv=p=0", path("vbri.mp3")], capture_output=True, text=True).stdout.strip())
with open(path("vbri.mp3"), "r+b") as f:
    f.seek(36)
    f.write(b"VBRI" + (1).to_bytes(2, "big") + bytes(4) + (0).to_bytes(4, "big") + frames.to_bytes(4, "big")
            + (0).to_bytes(2, "big") + (1).to_bytes(2, "big") + (2).to_bytes(2, "big") + (0).to_bytes(2, "big"))
t = id3.ID3()
t.add(id3.TIT2(encoding=1, text="Vbri Title"))
t.add(id3.TCON(encoding=1, text="(17)Rock"))
t.save(path("vbri.mp3"), v2_version=3)

for name in ("v1.mp3", "v10.mp3", "cbr.mp3", "cbr-noinfo.mp3", "vbr.mp3", "vbri.mp3", "mpeg2-mono.mp3"):
    mp3_facts(name)
picture_facts("cbr.mp3", jpeg, "cover.jpg")
picture_facts("cbr-noinfo.mp3", progressive, "cover-progressive.jpg", progressive=True)
picture_facts("vbr.mp3", png, "cover.png")

# M4A with iTunes tags and a cover (read only through the tag library), ALAC, and one with video.
ffmpeg("aac.m4a", "-c:a", "aac", "-b:a", "96k", "-ac", "2")
m = MP4(path("aac.m4a"))
m["\xa9nam"] = "M4a Title"
m["\xa9ART"] = "M4a Artist"
m["covr"] = [MP4Cover(jpeg, imageformat=MP4Cover.FORMAT_JPEG)]
m.save()
m = MP4(path("aac.m4a"))
fact("aac.m4a", "itunes_title", m["\xa9nam"][0])
fact("aac.m4a", "itunes_artist", m["\xa9ART"][0])
fact("aac.m4a", "mp4_bitrate", m.info.bitrate)
with open(path("aac.m4a"), "rb") as f:
    data = f.read()
# Found only by the tag library: no dimensions.
fact("aac.m4a", "icon_offset", data.find(m["covr"][0]))
fact("aac.m4a", "icon_size", len(m["covr"][0]))
fact("aac.m4a", "icon_width", 0)
fact("aac.m4a", "icon_height", 0)
probe("aac.m4a")
sample_entry_channels("aac.m4a")
os.symlink("aac.m4a", path("renamed.aac"))
ffmpeg("alac.m4a", "-c:a", "alac")
probe("alac.m4a")
fact("alac.m4a", "mp4_bitrate", MP4(path("alac.m4a")).info.bitrate)
subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1",
                "-f", "lavfi", "-i", tone, "-c:v", "mpeg4", "-c:a", "aac", "-shortest", path("video.m4a")],
               check=True)

# The maker's frame boxes (our writer): a container uuid box after the media holding ID3v2
# frames, each in its own uuid box (id, two flag bytes, body).
ffmpeg("maker.m4a", "-c:a", "aac", "-b:a", "64k", "-ac", "2")
CONTAINER = uuid.UUID("ba91547a-d233-4774-ac94-9b6c0f04595c").bytes
FRAME = uuid.UUID("a05b10e2-4ea6-4719-9d69-0861e610ff2d").bytes


def uuid_box(uuid, payload):
    return (len(payload) + 24).to_bytes(4, "big") + b"uuid" + uuid + payload


def frame_box(frame_id, body):
    return uuid_box(FRAME, frame_id + b"\0\0" + body)


frames = (frame_box(b"TIT2", b"\x03Maker Title") + frame_box(b"TPE1", b"\x03Maker Artist")
          + frame_box(b"TPE2", b"\x03Maker Band") + frame_box(b"TALB", b"\x03Maker Album")
          + frame_box(b"TCON", b"\x03(17)") + frame_box(b"TRCK", b"\x033/12")
          + frame_box(b"APIC", b"\x00image/png\x00\x03\x00" + png))
with open(path("maker.m4a"), "ab") as f:
    f.write(uuid_box(CONTAINER, frames))
for key, value in (("title", "Maker Title"), ("artist", "Maker Artist"), ("albumartist", "Maker Band"),
                   ("album", "Maker Album"), ("genre", "Rock"), ("track", "3/12")):
    fact("maker.m4a", key, value)
fact("maker.m4a", "mp4_bitrate", MP4(path("maker.m4a")).info.bitrate)
picture_facts("maker.m4a", png, "cover.png")
probe("maker.m4a")
sample_entry_channels("maker.m4a")

# The same boxes in a 3GP file, which the music-tag library reads too: texts, a picture and an
# analysis object (a GEOB frame holding a KRMDF object with the tempo 128.7). Frames follow the
# ID3v2.3 layout, whose texts are ISO-8859-1 or UTF-16.
ffmpeg("maker.3gp", "-f", "3gp", "-c:a", "aac", "-b:a", "32k", "-ar", "16000")
krmdf = b"GBPMSTAETAG3" + struct.pack(">HHI", 1, 1, 4) + struct.pack(">f", 128.7)
geob = b"\x00application/krmdf\x00a.krm\x00USR_KRMDF\x00" + krmdf
utf16 = lambda text: b"\x01" + text.encode("utf-16")
frames = (frame_box(b"TIT2", utf16("Maker T\u00eftle")) + frame_box(b"TPE1", utf16("Maker Artist"))
          + frame_box(b"TALB", utf16("Maker Album"))
          + frame_box(b"APIC", b"\x00image/png\x00\x03\x00" + png) + frame_box(b"GEOB", geob))
with open(path("maker.3gp"), "ab") as f:
    f.write(uuid_box(CONTAINER, frames))
for key, value in (("title", "Maker T\u00eftle"), ("artist", "Maker Artist"), ("album", "Maker Album"),
                   ("tempo", 128)):
    fact("maker.3gp", key, value)
picture_facts("maker.3gp", png, "cover.png")
with open(path("maker.3gp"), "rb") as f:
    fact("maker.3gp", "analysis_offset", f.read().find(krmdf))
fact("maker.3gp", "analysis_size", len(krmdf))

# 3GP with asset boxes.
ffmpeg("assets.3gp", "-f", "3gp", "-c:a", "aac", "-b:a", "32k", "-ar", "16000", "-metadata", "title=Asset Title",
       "-metadata", "artist=Asset Performer", "-metadata", "genre=Asset Genre")
out = subprocess.run(["exiftool", "-s", "-s", "-s", "-UserData:Title", "-UserData:Performer", "-UserData:Genre",
                      path("assets.3gp")], capture_output=True, text=True).stdout.splitlines()
fact("assets.3gp", "title", out[0])
fact("assets.3gp", "artist", out[1])
fact("assets.3gp", "genre", out[2])
fact("assets.3gp", "mp4_bitrate", MP4(path("assets.3gp")).info.bitrate)
probe("assets.3gp")
sample_entry_channels("assets.3gp")

# WAV with LIST/INFO; WMA.
ffmpeg("info.wav", "-c:a", "pcm_s16le", "-ac", "2", "-ar", "22050", "-metadata", "title=Wav Title",
       "-metadata", "artist=Wav Artist", "-metadata", "genre=Wav Genre")
fact("info.wav", "title", "Wav Title")
fact("info.wav", "artist", "Wav Artist")
fact("info.wav", "genre", "Wav Genre")
probe("info.wav")
ffmpeg("tone.wma", "-c:a", "wmav2", "-b:a", "64k")

with open(path("expected.tsv"), "w") as f:
    f.write("\n".join(facts) + "\n")
