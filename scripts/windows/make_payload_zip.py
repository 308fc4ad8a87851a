#!/usr/bin/env python3
"""Packs a staged install root into payload.zip.

Usage: make_payload_zip.py STAGE_DIR OUTPUT_ZIP

Entries are made as on Unix (creator system 3): one folder entry per
top-level folder, files deflated, names stored as UTF-8, a fixed time stamp
so that the same input gives the same archive.
"""
import os
import sys
import zipfile

STAMP = (2024, 1, 1, 0, 0, 0)


def main(stage, output):
    tmp = output + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for top in sorted(os.listdir(stage)):
            path = os.path.join(stage, top)
            if os.path.isdir(path):
                info = zipfile.ZipInfo(top + "/", STAMP)
                info.create_system = 3
                info.external_attr = 0x41ED0010
                z.writestr(info, b"")
        for folder, dirs, files in os.walk(stage):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, stage).replace(os.sep, "/")
                info = zipfile.ZipInfo(rel, STAMP)
                info.create_system = 3
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f, z.open(info, "w", force_zip64=os.path.getsize(path) > 0x7FFFFFFF) as out:
                    while True:
                        chunk = f.read(1 << 20)
                        if not chunk:
                            break
                        out.write(chunk)
    os.replace(tmp, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
