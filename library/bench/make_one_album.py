#!/usr/bin/python3
"""One album folder of many songs, for ScanBench: make_one_album.py <folder> [count] [--long-names]

Makes <folder>/Music/Artist/Album holding `count` (200,000) hard links of one tagged 1-second MP3
(ffmpeg and python3-mutagen), named "000001 Track.mp3" or, with --long-names, by 160-character
titles. Hard links keep a large album cheap to make and to keep: every song is still a file of its
own to list and to read."""
import os
import subprocess
import sys

from mutagen.id3 import ID3, TALB, TCON, TIT2, TPE1, TRCK


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    if not args:
        sys.exit(__doc__)
    root = args[0]
    count = int(args[1]) if len(args) > 1 else 200000
    long_names = '--long-names' in sys.argv
    album = os.path.join(root, 'Music', 'Artist', 'Album')
    os.makedirs(album, exist_ok=True)
    song = os.path.join(root, '.song.mp3')
    subprocess.run(['ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'sine=duration=1', song],
                   check=True)
    tag = ID3()
    tag.add(TIT2(encoding=3, text='Track'))
    tag.add(TPE1(encoding=3, text='Artist'))
    tag.add(TALB(encoding=3, text='Album'))
    tag.add(TRCK(encoding=3, text='1'))
    tag.add(TCON(encoding=3, text='Rock'))
    tag.save(song)
    for i in range(count):
        if long_names:
            title = ('%06d A song whose title goes on and on ' % i).ljust(156, 'x')
            name = title + '.mp3'
        else:
            name = '%06d Track.mp3' % i
        os.link(song, os.path.join(album, name))
    os.remove(song)


if __name__ == '__main__':
    main()
