"""Fills a folder with MP4 videos laid out as cameras, phones and converters write them, for VideoBench.

Usage: make_video_corpus.py FOLDER [videos]

ffmpeg encodes clips of 2 seconds to 4 minutes (H.264 in most, MPEG-4 Part 2 and HEVC in some), from
QCIF to 1080p at 24 to 60 frames a second, with AAC, MP3 or AC-3 sound or none; a third carry
title, artist, comment and creation-time tags, and half have the movie box before the media data.
Existing files are kept, so a second run only fills gaps.
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

folder = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 120
os.makedirs(folder, exist_ok=True)

sizes = ["176x144", "320x240", "640x360", "854x480", "1280x720", "1920x1080"]
rates = ["30", "25", "24", "30000/1001", "60"]
durations = [2, 6, 12, 25, 45, 90, 150, 240]
sources = ["testsrc2", "smptebars", "testsrc", "rgbtestsrc"]


def video_codec(i):
    kind = i % 10
    if kind == 7:
        return ["-c:v", "mpeg4", "-q:v", "5"]
    if kind == 8:
        return ["-c:v", "libx265", "-preset", "ultrafast", "-tag:v", "hvc1", "-x265-params", "log-level=error"]
    preset = "veryfast" if kind == 9 else "ultrafast"
    return ["-c:v", "libx264", "-preset", preset, "-pix_fmt", "yuv420p"]


def audio(i, seconds):
    kind = i % 8
    if kind in (3, 6):
        return [], []
    codec = {2: ["-c:a", "libmp3lame", "-b:a", "128k"], 5: ["-c:a", "ac3", "-b:a", "192k"]}.get(
        kind, ["-c:a", "aac", "-b:a", ["96k", "128k", "192k"][i % 3]])
    rate = ["48000", "44100"][i % 2]
    return ["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=%s:duration=%d" % (300 + 7 * i, rate, seconds)], \
        ["-ac", "2"] + codec


def make(i):
    path = os.path.join(folder, "video-%03d.mp4" % i)
    if os.path.exists(path):
        return
    size = sizes[(i * 7) % len(sizes)]
    seconds = durations[(i * 5) % len(durations)]
    if size in ("1280x720", "1920x1080"):
        seconds = min(seconds, 12)  # large frames: short clips, as phones record them
    rate = rates[i % len(rates)]
    sound_input, sound_codec = audio(i, seconds)
    tags = []
    if i % 3 == 0:
        tags = ["-metadata", "title=Clip number %d" % i, "-metadata", "artist=Camera %d" % (i % 5),
                "-metadata", "comment=recorded on a trip", "-metadata",
                "creation_time=20%02d-%02d-%02dT10:%02d:00Z" % (10 + i % 14, 1 + i % 12, 1 + i % 28, i % 60)]
    fast = ["-movflags", "+faststart"] if i % 2 else []
    source = "%s=size=%s:rate=%s:duration=%d" % (sources[i % len(sources)], size, rate, seconds)
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, *sound_input,
                    *video_codec(i), *sound_codec, "-threads", "2", *tags, *fast, path + ".part.mp4"], check=True)
    os.rename(path + ".part.mp4", path)


with ThreadPoolExecutor(max_workers=3) as pool:
    list(pool.map(make, range(count)))
