#!/usr/bin/env python3
"""Makes the multiple-bitrate test files in tests/data (run from the top of
the repository: tools/make-mbr.py [OUTDIR]).

A multiple-bitrate ASF stream holds several encodings of the same video,
tied by a Bitrate Mutual Exclusion object: a player takes one of them.
FFmpeg writes neither that object nor Stream Bitrate Properties, so the
file it muxes (one audio stream, three videos of clearly different bit
rates) gets both inserted into its Header Object, with the Header Object's
size and count and the File Properties' File Size fixed. The packets stay
as FFmpeg wrote them.

  mbr.asf          the exclusion lists 2, 3, 4 (best first), in the Header
                   Object
  mbr-lowfirst.asf the same, listed 4, 3, 2 (lowest first)
  mbr-ext.asf      listed 2, 3, 4, inside the Header Extension

Streams: 1 audio (wmav2, 64 kbit/s), 2 video 320x240, 3 video 240x180, 4
video 160x120, 3 s of a test pattern. The Stream Bitrate Properties declare
64, 547, 297 and 127 kbit/s; the encodings come to about 64, 539, 308 and
137 (wmv2 overshoots its target on this pattern, so the targets are lower). FFmpeg runs bit-exact with no
metadata, so the same FFmpeg gives the same bytes.
"""
import os
import struct
import subprocess
import sys
import tempfile
import uuid

HEADER_OBJECT = uuid.UUID("75B22630-668E-11CF-A6D9-00AA0062CE6C")
FILE_PROPERTIES = uuid.UUID("8CABDCA1-A947-11CF-8EE4-00C00C205365")
HEADER_EXTENSION = uuid.UUID("5FBF03B5-A92E-11CF-8EE3-00C00C205365")
BITRATE_EXCLUSION = uuid.UUID("D6E229DC-35DA-11D1-9034-00A0C90349BE")
MUTEX_BITRATE = uuid.UUID("D6E22A01-35DA-11D1-9034-00A0C90349BE")
STREAM_BITRATES = uuid.UUID("7BF875CE-468D-11D1-8D82-006097C9A2B2")

RATES = {1: 64000, 2: 547000, 3: 297000, 4: 127000}


def obj(guid, body):
    return guid.bytes_le + struct.pack("<Q", 24 + len(body)) + body


def exclusion(order):
    return obj(BITRATE_EXCLUSION, MUTEX_BITRATE.bytes_le + struct.pack("<H", len(order)) +
               b"".join(struct.pack("<H", n) for n in order))


def bitrates():
    return obj(STREAM_BITRATES, struct.pack("<H", len(RATES)) +
               b"".join(struct.pack("<HI", n, r) for n, r in sorted(RATES.items())))


def objects(d, start, end):
    """(offset, size, guid) of the objects from start to end."""
    out = []
    while start + 24 <= end:
        guid = uuid.UUID(bytes_le=bytes(d[start:start + 16]))
        size = struct.unpack_from("<Q", d, start + 16)[0]
        if size < 24 or start + size > end:
            sys.exit("make-mbr: a bad object at %d" % start)
        out.append((start, size, guid))
        start += size
    return out


def build(src, order, in_extension):
    d = bytearray(src)
    if uuid.UUID(bytes_le=bytes(d[:16])) != HEADER_OBJECT:
        sys.exit("make-mbr: not an ASF file")
    hsize = struct.unpack_from("<Q", d, 16)[0]
    top = objects(d, 30, hsize)
    props = next(o for o in top if o[2] == FILE_PROPERTIES)
    ext = next(o for o in top if o[2] == HEADER_EXTENSION)
    added = 0
    count_added = 0
    # Stream Bitrate Properties: in the Header Object, after the File
    # Properties Object.
    sbp = bitrates()
    at = props[0] + props[1]
    d[at:at] = sbp
    added += len(sbp)
    count_added += 1
    bme = exclusion(order)
    if in_extension:
        # The Header Extension: 24-byte head, 16-byte reserved GUID, WORD 6,
        # DWORD data size, then its objects; the new one goes at the end.
        e = ext[0] + len(sbp)
        esize = struct.unpack_from("<Q", d, e + 16)[0]
        dsize = struct.unpack_from("<I", d, e + 42)[0]
        d[e + esize:e + esize] = bme
        struct.pack_into("<Q", d, e + 16, esize + len(bme))
        struct.pack_into("<I", d, e + 42, dsize + len(bme))
    else:
        at += len(sbp)
        d[at:at] = bme
        count_added += 1
    added += len(bme)
    struct.pack_into("<Q", d, 16, hsize + added)
    struct.pack_into("<I", d, 24, struct.unpack_from("<I", d, 24)[0] + count_added)
    filesize = struct.unpack_from("<Q", d, props[0] + 40)[0]
    struct.pack_into("<Q", d, props[0] + 40, filesize + added)
    if struct.unpack_from("<Q", d, props[0] + 40)[0] != len(d):
        sys.exit("make-mbr: File Size %d, file %d" % (filesize + added, len(d)))
    return bytes(d)


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else "tests/data"
    with tempfile.TemporaryDirectory() as tmp:
        muxed = os.path.join(tmp, "muxed.asf")
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
             "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15:duration=3",
             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=3",
             "-map", "1:a", "-map", "0:v", "-map", "0:v", "-map", "0:v",
             "-c:a", "wmav2", "-b:a", "64k", "-ac", "2",
             "-c:v", "wmv2", "-g", "15",
             "-b:v:0", "290k", "-s:v:0", "320x240",
             "-b:v:1", "160k", "-s:v:1", "240x180",
             "-b:v:2", "60k", "-s:v:2", "160x120",
             "-fflags", "+bitexact", "-flags:a", "+bitexact", "-flags:v", "+bitexact",
             "-map_metadata", "-1", muxed], check=True)
        with open(muxed, "rb") as f:
            src = f.read()
    for name, order, ext in (("mbr.asf", (2, 3, 4), False),
                             ("mbr-lowfirst.asf", (4, 3, 2), False),
                             ("mbr-ext.asf", (2, 3, 4), True)):
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(build(src, order, ext))


if __name__ == "__main__":
    main()
