#!/usr/bin/env python3
"""Writes the generated seed corpus of every fuzz target: small media made by ffmpeg and
ImageMagick (when they are there) and crafted bytes for the formats no tool writes.
    make_seeds.py <folder>    (one sub-folder per target)"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile

out = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def run(args):
    try:
        return subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def box(kind, body):
    return struct.pack(">I", len(body) + 8) + kind + body


def full_box(kind, body, version=0, flags=0):
    return box(kind, struct.pack(">I", version << 24 | flags) + body)


def synchsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3_tag(frames, major=3):
    return b"ID3" + bytes([major, 0, 0]) + synchsafe(len(frames)) + frames


def frame23(fid, body):
    return fid + struct.pack(">IH", len(body), 0) + body


def frame24(fid, body):
    return fid + synchsafe(len(body)) + b"\0\0" + body


def frame22(fid, body):
    return fid + struct.pack(">I", len(body))[1:] + body


def krmdf_chunk(kind, body, group=b"STAE"):
    return kind + group + b"TAG3" + struct.pack(">HHI", 1, 1, len(body)) + body


def krmdf_object():
    tempo = krmdf_chunk(b"GBPM", struct.pack(">f", 120.0) + b"\0" * 12)
    mood = krmdf_chunk(b"STMM", b"".join(struct.pack(">f", v / 10) for v in range(12)))
    names = krmdf_chunk(b"GVNM", b"name\0" + b"\0" * 11)
    return tempo + mood + names


# ---- metagen: parameter files
def wqk(items):
    count = len(items)
    key_bytes = sum(len(k) + 1 for k, _, _, _ in items)
    key_start = 20 + 16 * count
    data_start = key_start + ((key_bytes + 3) & ~3)
    data_bytes = sum(c for _, _, _, c in items)
    buf = bytearray(data_start + data_bytes)
    buf[0:4] = b"\0WQK"
    struct.pack_into("<IIII", buf, 4, 0x0101, key_start, data_start, count)
    ko = do = 0
    for i, (key, kind, value, capacity) in enumerate(items):
        struct.pack_into("<HHIII", buf, 20 + 16 * i, ko, kind, len(value), capacity, do)
        buf[key_start + ko:key_start + ko + len(key)] = key.encode()
        buf[data_start + do:data_start + do + len(value)] = value
        ko += len(key) + 1
        do += capacity
    return bytes(buf)


put("wqk_param", "savedata.wqk", wqk(sorted([
    ("CATEGORY", 0x0204, b"SD\0", 4),
    ("PARENTAL_LEVEL", 0x0404, struct.pack("<I", 5), 4),
    ("SAVEDATA_DETAIL", 0x0204, b"detail\0", 16),
    ("SAVEDATA_DIRECTORY", 0x0204, b"GAME00001\0", 64),
    ("SAVEDATA_TITLE", 0x0204, b"Slot 1\0", 128),
    ("TITLE", 0x0204, "Quête\0".encode(), 128),
])))
put("wqk_param", "empty.wqk", wqk([]))

# ---- metagen: tag readers
text = b"\0Title text"
utf16 = b"\x01\xff\xfe" + "Artist".encode("utf-16-le") + b"\0\0"
pic = b"\0image/jpeg\0\x03desc\0" + b"\xff\xd8\xff\xe0" + b"\0" * 16
apic = b"\0JPG\x03desc\0" + b"\xff\xd8\xff\xe0" + b"\0" * 16
ufid = b"http://www.cddb.com/id3/taginfo1.html\0" + b"3CD3N49Q15474036U3296B3B1C9C0C8C1F4D3F2F3B7B1C2A4\0"
geob = b"\0application/octet-stream\0krmdf\0analysis\0" + krmdf_object()
put("musictag_id3", "v23.mp3", id3_tag(frame23(b"TIT2", text) + frame23(b"TPE1", utf16) + frame23(b"TALB", text)
                                     + frame23(b"TCON", b"\0(17)Rock") + frame23(b"TRCK", b"\x003/12")
                                     + frame23(b"TYER", b"\x002009") + frame23(b"APIC", pic)
                                     + frame23(b"UFID", ufid) + frame23(b"GEOB", geob) + frame23(b"TPE2", text))
    + b"\xff\xfb\x90\x00" + b"\0" * 413)
put("musictag_id3", "v24.mp3", id3_tag(frame24(b"TIT2", b"\x03UTF-8 title") + frame24(b"TDRC", b"\x002010-05-01")
                                     + frame24(b"APIC", pic), 4))
put("musictag_id3", "v22.mp3", id3_tag(frame22(b"TT2", text) + frame22(b"TP1", text) + frame22(b"PIC", apic), 2))

hdlr = full_box(b"hdlr", b"\0\0\0\0mdirappl" + b"\0" * 9)


def data_box(kind, value):
    return box(b"data", struct.pack(">II", kind, 0) + value)


ilst = box(b"ilst", box(b"\xa9nam", data_box(1, b"Title")) + box(b"\xa9ART", data_box(1, b"Artist"))
           + box(b"\xa9alb", data_box(1, b"Album")) + box(b"gnre", data_box(0, b"\0\x11"))
           + box(b"trkn", data_box(0, b"\0\0\0\x03\0\x0c\0\0")) + box(b"\xa9day", data_box(1, b"2011"))
           + box(b"covr", data_box(13, b"\xff\xd8\xff\xe0" + b"\0" * 8))
           + box(b"----", full_box(b"mean", b"com.apple.iTunes") + full_box(b"name", b"krmdf")
                 + data_box(0, krmdf_object())))
m4a = box(b"ftyp", b"M4A \0\0\0\0M4A mp42isom") + box(b"moov", box(b"udta", full_box(b"meta", hdlr + ilst))) \
    + box(b"mdat", b"audio")
put("musictag_mp4", "ilst.m4a", m4a)
id32 = full_box(b"ID32", b"\x15\xc7" + id3_tag(frame23(b"TIT2", text)))
put("musictag_mp4", "id32.mp4", box(b"ftyp", b"mp42\0\0\0\0mp42isom")
    + box(b"moov", full_box(b"meta", hdlr + id32)) + box(b"mdat", b"x"))
asset = lambda kind, value: full_box(kind, b"\x15\xc7" + value + b"\0")
put("musictag_mp4", "assets.3gp", box(b"ftyp", b"3gp6\0\0\0\03gp6isom")
    + box(b"moov", box(b"udta", asset(b"titl", b"Title") + asset(b"perf", b"Artist") + asset(b"albm", b"Album")
                       + full_box(b"yrrc", b"\x07\xdb"))) + box(b"mdat", b"x"))

asf_header_guid = bytes.fromhex("3026b2758e66cf11a6d900aa0062ce6c")
content_guid = bytes.fromhex("3326b2758e66cf11a6d900aa0062ce6c")
ext_content_guid = bytes.fromhex("40a4d0d207e3d21197f000a0c95ea850")


def asf_object(guid, body):
    return guid + struct.pack("<Q", len(body) + 24) + body


def wstr(s):
    return (s + "\0").encode("utf-16-le")


content = asf_object(content_guid, struct.pack("<HHHHH", len(wstr("Title")), len(wstr("Artist")), 0, 0, 0)
                     + wstr("Title") + wstr("Artist"))
descriptors = [("WM/AlbumTitle", 0, wstr("Album")), ("WM/Genre", 0, wstr("Rock")), ("WM/Year", 0, wstr("2012")),
               ("WM/TrackNumber", 3, struct.pack("<I", 4)), ("WM/AlbumArtist", 0, wstr("Band")),
               ("WM/Picture", 1, b"\x03" + struct.pack("<I", 8) + wstr("image/jpeg") + wstr("") + b"\xff\xd8" * 4)]
ext = struct.pack("<H", len(descriptors)) + b"".join(
    struct.pack("<H", len(wstr(n))) + wstr(n) + struct.pack("<HH", t, len(v)) + v for n, t, v in descriptors)
objects = content + asf_object(ext_content_guid, ext)
put("musictag_asf", "tags.wma", asf_header_guid + struct.pack("<QIBB", len(objects) + 30, 2, 1, 2) + objects)

put("krmdf", "analysis.krmdf", krmdf_object())
put("krmdf", "lyrics.krmdf", krmdf_object() + krmdf_chunk(b"ELYR", b"\0\0\0\x01" + b"la la\0\0\0"))

# ---- metagen: media made by the tools the tests use
tmp = tempfile.mkdtemp(prefix="qln-seeds-")
try:
    ff = shutil.which("ffmpeg")
    if ff:
        base = [ff, "-v", "error", "-y"]
        tone = ["-f", "lavfi", "-i", "sine=frequency=440:duration=0.3"]
        clip = ["-f", "lavfi", "-i", "testsrc=size=32x24:rate=10:duration=0.5"]
        made = {
            "cbr.mp3": tone + ["-c:a", "libmp3lame", "-b:a", "32k", "-metadata", "title=T", "-metadata", "artist=A"],
            "vbr.mp3": tone + ["-c:a", "libmp3lame", "-q:a", "9", "-write_xing", "1"],
            "tone.m4a": tone + ["-c:a", "aac", "-b:a", "24k", "-metadata", "title=T", "-metadata", "album=B"],
            "tone.aac": tone + ["-c:a", "aac", "-b:a", "24k", "-f", "adts"],
            "tone.wav": tone + ["-c:a", "pcm_s16le", "-ar", "8000", "-metadata", "title=T"],
            "tone.3gp": tone + ["-c:a", "aac", "-b:a", "24k", "-f", "3gp"],
            "clip.mp4": clip + tone + ["-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"],
            "frag.mp4": clip + ["-c:v", "libx264", "-preset", "ultrafast", "-movflags", "frag_keyframe+empty_moov"],
            "mpeg4.m4v": clip + ["-c:v", "mpeg4", "-f", "mp4"],
        }
        for name, args in made.items():
            path = os.path.join(tmp, name)
            if run(base + args + [path]):
                data = open(path, "rb").read()
                if name.endswith((".mp3", ".m4a", ".aac", ".wav", ".3gp")):
                    put("metadata_music", name, data)
                if name.endswith((".m4a", ".3gp", ".mp4", ".m4v")):
                    put("mp4demux", name, data)
                    put("musictag_mp4", name, data)
                if name.endswith((".mp4", ".m4v")):
                    put("metadata_video", name, data)
                if name.endswith(".mp3"):
                    put("musictag_id3", name, data)
    convert = shutil.which("convert")
    if convert:
        for name in ("p.jpg", "p.png", "p.gif", "p.bmp", "p.tif"):
            path = os.path.join(tmp, name)
            if run([convert, "-size", "8x6", "gradient:red-blue", path]):
                put("metadata_photo", name, open(path, "rb").read())
        exiftool = shutil.which("exiftool")
        path = os.path.join(tmp, "p.jpg")
        if exiftool and os.path.exists(path) and run([exiftool, "-q", "-overwrite_original", "-Make=VORN",
                                                      "-Model=Q1", "-DateTimeOriginal=2020:01:02 03:04:05",
                                                      "-Orientation#=6", path]):
            data = open(path, "rb").read()
            put("metadata_photo", "exif.jpg", data)
            put("exif_mpf", "exif.jpg", data)
finally:
    shutil.rmtree(tmp, ignore_errors=True)


# A two-picture MPO: an MPF APP2 segment with its index, then the second picture.
def mpo():
    little = b"II*\0" + struct.pack("<I", 8)
    entries_offset = 8 + 2 + 3 * 12 + 4
    ifd = struct.pack("<H", 3) + struct.pack("<HHI4s", 0xB000, 7, 4, b"0100") \
        + struct.pack("<HHII", 0xB001, 4, 1, 2) + struct.pack("<HHII", 0xB002, 7, 32, entries_offset) \
        + struct.pack("<I", 0)
    second = b"\xff\xd8\xff\xd9"
    body_len = 2 + 4 + len(little) + len(ifd) + 32
    first_len = 2 + body_len + 2 + 2
    entries = struct.pack("<IIIHH", 0x20020002, first_len, 0, 0, 0) \
        + struct.pack("<IIIHH", 0x20002, len(second), first_len - (2 + 2 + 4), 0, 0)
    app2 = b"\xff\xe2" + struct.pack(">H", body_len) + b"MPF\0" + little + ifd + entries
    return b"\xff\xd8" + app2 + b"\xff\xd9" + second


put("exif_mpf", "two.mpo", mpo())
put("metadata_photo", "two.mpo.jpg", mpo())

# ---- foundation
put("zof_xml", "doc.xml", b'<?xml version="1.0" encoding="UTF-8"?>\n<list count="2"><item name="a &amp; b">'
    b'text &lt;x&gt;</item><item name="c"/></list>')
put("zof_xml", "utf16.xml", '<root a="1"><c>x</c></root>'.encode("utf-16-le"))
put("xp_ini", "plist.xml", b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
    b'<key>a</key><integer>1</integer><key>b</key><string>x</string><key>c</key><true/>'
    b'<key>d</key><real>1.5</real><key>e</key><date>2020-01-02T03:04:05Z</date><key>f</key><data>AAEC</data>'
    b'<key>g</key><array><integer>2</integer><dict><key>h</key><false/></dict></array></dict></plist>')
put("xp_ini", "utf16.xml", '<?xml version="1.0" encoding="UTF-16"?><plist><dict><key>\u00e9</key><true/>'
    '</dict></plist>'.encode("utf-16"))

# ---- updater
put("update_manifest", "QLNVersion.xpd", b"[QLNINST2]\n[QLNINST2/win6.1]\nC2_URI=http://127.0.0.1:1/setup.exe\n"
    b"C2_ProtocolVersion=01900010\nC2_ProductVersionMin=9.0\n[QLNINST2/win6.3]\nC2_URI=x\n")
put("update_manifest", "crlf.xpd", b"\xef\xbb\xbf[QLNINST2]\r\n[QLNINST2/win6.3]\r\nC2_URI=https://a/b.exe\r\n")

# ---- device link
device = (b"device-id:0123456789abcdef0123456789ABCDEF\r\ndevice-type:TARQ\r\ndevice-class:1\r\n"
          b"device-mac-address:0123456789ab\r\n")
put("discovery_datagram", "srch", b"SRCH * HTTP/1.1\r\n\0")
put("discovery_datagram", "srch3", b"SRCH3 * HTTP/1.1\r\n" + device
    + b"device-wireless-protocol-version:01000000\r\n\0")
host = b"host-id:abcdefgh-1234-5678-9abc-def012345678\r\n"
for word, extra in (("CONNECT", b"device-port:9309\r\n" + device), ("STANDBY", b""), ("UPDATE", host),
                    ("SHOWPIN", host + device + b"device-name:My-console\r\n"),
                    ("REGISTER", host + b"pin-code:12345678\r\n"), ("REGISTERRESULT", b"result:200\r\n")):
    put("request_server", word.lower(), b"\x07" + word.encode() + b" * HTTP/1.1\r\n" + extra + b"\r\n")


def mtpip(kind, body=b""):
    return struct.pack("<II", len(body) + 8, kind) + body


hello = mtpip(2, struct.pack("<I", 1)) + mtpip(4)
ok = lambda tid, *params: mtpip(7, struct.pack("<HI", 0x2001, tid) + b"".join(struct.pack("<I", p) for p in params))


def data_in(tid, payload):
    return mtpip(9, struct.pack("<IQ", tid, len(payload))) + mtpip(12, struct.pack("<I", tid) + payload)


def mtp_string(s):
    return bytes([len(s) + 1]) + (s + "\0").encode("utf-16-le") if s else b"\0"


device_info = struct.pack("<HIH", 100, 6, 100) + mtp_string("microsoft.com: 1.0") + struct.pack("<H", 0) \
    + b"".join(struct.pack("<I", 1) + struct.pack("<H", 0x1001) for _ in range(5)) \
    + mtp_string("Vorn") + mtp_string("Tarq") + mtp_string("1.0") + mtp_string("0123456789abcdef")
object_info = struct.pack("<IHHIHIIIIIIIHII", 0x00010001, 0x3801, 0, 4, 0, 0, 0, 0, 8, 6, 24, 0, 0, 0, 0) \
    + mtp_string("a.jpg") + mtp_string("20200102T030405") + mtp_string("") + mtp_string("")
# Each step: the choice byte, then the console's packets for that transaction.
put("mtp_engine", "session", hello + b"\x00" + ok(1) + b"\x01" + data_in(2, device_info) + ok(2)
    + b"\x02" + data_in(3, struct.pack("<III", 2, 1, 2)) + ok(3) + b"\x03" + data_in(4, object_info) + ok(4)
    + b"\x05" + data_in(5, b"\xff\xd8\xff\xd9") + ok(5) + b"\x07" + mtpip(8, struct.pack("<HII", 0x4002, 0, 1))
    + b"\x08" + ok(6, 0x00010001, 0, 7) + b"\x09" + ok(7))
put("mtp_engine", "props", hello + b"\x04" + data_in(1, mtp_string("a.jpg")) + ok(1)
    + data_in(2, struct.pack("<Q", 1234)) + ok(2))
put("mtpip_packet", "response", ok(9, 1, 2, 3))
put("mtpip_packet", "start_data", mtpip(9, struct.pack("<IQ", 3, 12)))
put("mtpip_packet", "init_ack", mtpip(2, struct.pack("<I", 1) + bytes(16) + "PC\0".encode("utf-16-le")
                                      + struct.pack("<I", 0x10000)))

# ---- content library: playlists and the iTunes library
put("m3u_playlist", "list.m3u", b"#EXTM3U\r\n#EXTINF:12,Band - Song\r\n../Album/a.mp3\r\n\r\n/abs/b.mp3\r\nc d.mp3\n")
put("m3u_playlist", "utf8.m3u8", "\ufeff#EXTM3U\nÄlbum/ö.mp3\n".encode("utf-8"))
put("m3u_playlist", "utf16.m3u", "\ufeff#EXTM3U\r\nsub\\x.mp3\r\n".encode("utf-16-le"))
put("m3u_playlist", "ansi.m3u", b"caf\xe9.mp3\n" + b"x" * 5000 + b"\nlast.mp3")
try:
    import plistlib
    music = "file://localhost/home/user/Music"
    library = {"Major Version": 1, "Tracks": {
        "1": {"Track ID": 1, "Name": "One", "Location": music + "/One%20Song.mp3"},
        "2": {"Track ID": 2, "Name": "Two", "Location": music + "/Album/t%C3%A9.mp3"},
        "3": {"Track ID": 3, "Name": "No location"}},
        "Playlists": [
            {"Name": "Library", "Master": True, "Playlist Persistent ID": "00000000000000AA",
             "Playlist Items": [{"Track ID": 1}]},
            {"Name": "Mix", "Playlist Persistent ID": "1F2E3D4C5B6A7988", "Parent Persistent ID": "00000000000000FF",
             "Playlist Items": [{"Track ID": 2}, {"Track ID": 1}, {"Track ID": 9}, {"Track ID": 3}]},
            {"Name": "Empty", "Playlist Persistent ID": "0000000000000010"}]}
    put("itunes_library", "library.xml", plistlib.dumps(library))
    put("itunes_library", "prefs.xml", plistlib.dumps(
        {"User Preferences": {"iTunes Library XML Location:1": "/data/iTunes/Library.xml".encode("utf-16-le")}}))
except ImportError:
    pass

# The account service's ticket: header, then an outer item holding the fields (16-bit lengths).
def ticket_field(tag, value):
    return struct.pack(">HH", tag, len(value)) + value


fields = (ticket_field(1, struct.pack(">I", 7)) + ticket_field(7, struct.pack(">Q", 1400000000000))
          + ticket_field(2, struct.pack(">Q", 0x0102030405060708)) + ticket_field(4, b"player")
          + ticket_field(8, b"us\0\x01") + ticket_field(0x3011, struct.pack(">I", 42)))
inner = struct.pack(">HI", 0x3000, len(fields)) + fields
put("kv_ticket", "ticket", b"\x41\0\0\0" + struct.pack(">HI", 0, len(inner)) + inner)

put("tarq_info", "info.xml", b'<?xml version="1.0"?><TARQInformation comVersion="180" protocolVersion="01700010" '
    b'clusterSize="32" onlineId="player"/>')
put("tarq_info", "plain.xml", b'<TARQInformation protocolVersion="01500010"><x a="1"/></TARQInformation>')


# Console requests: the task's number (see ConsoleRequestFuzz.cpp), then the data phase.
def text(s):
    b = s.encode("utf-8")
    return struct.pack("<I", len(b) + 1) + b + b"\0"


def words(*values):
    return struct.pack("<%dI" % len(values), *values)


requests = {
    "tarq_info": (0, text('<TARQInformation comVersion="180" clusterSize="32"/>')),
    "capability": (1, text('<?xml version="1.0"?><capabilityInfo version="1.0"><functions>'
                           '<function type="browse"/></functions></capabilityInfo>')),
    "setting_info": (2, text('<?xml version="1.0"?><settingInfo><accounts><kvAccount id="0a1b2c3d4e5f6071" '
                             'signInId="me" passwd="x"/></accounts></settingInfo>')),
    "account_info": (3, text('<?xml version="1.0"?><settingInfo><accounts><kvAccount signInId="me" '
                             'passwd="x"/></accounts></settingInfo>')),
    "browse": (4, words(1, 0, 0, 50, 0)),
    "metadata_items": (5, words(256, 2, 1, 2)),
    "search": (6, words(1, 1) + text("blue moon")),
    "hand_over": (7, bytes(range(16))),
    "treat": (8, words(2, 0, 20)),
    "copy_confirmation": (9, words(2, 256, 257)),
    "object_status": (10, words(1) + text("Album/song.mp3")),
    "part_of_object": (11, words(256) + struct.pack("<QQ", 0, 4096)),
    "operate_object": (12, words(1, 256, 0) + text("New Folder")),
}
for name, (number, body) in requests.items():
    put("console_request", name, bytes([number]) + body)
