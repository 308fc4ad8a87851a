#!/usr/bin/env python3
"""Writes the checked-in seed corpus under fuzz/corpus/<target>/.

A handful of small valid inputs and edge cases per target; the fuzzer finds
the rest. Run again after changing it: files are rewritten, none are added
by the runs themselves (scripts/fuzz.sh fuzzes a scratch copy).
"""
import base64
import io
import json
import os
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- The cameras' FLV: HEVC in tag 99 (JSON length, JSON, frame length,
# frame), G.711 in tag 98, custom messages in tag 97.
def flv_start():
    return b"FLV\x01\x05\x00\x00\x00\x09" + b"\x00\x00\x00\x00"


def tag(kind, body, ts=0):
    head = bytes([kind]) + len(body).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big") + bytes([ts >> 24]) + b"\0\0\0"
    return head + body + (11 + len(body)).to_bytes(4, "big")


def video(js, frame, j=None, v=None):
    js = js.encode() if isinstance(js, str) else js
    return (len(js) if j is None else j).to_bytes(4, "big") + js + (len(frame) if v is None else v).to_bytes(4, "big") + frame


def flv_corpus():
    key = b"\0\0\0\1\x40\x01\x0c\x01" + b"\0\0\0\1\x26\x01\xaf"
    write("flv_segment", "video_and_audio", flv_start() + tag(97, b'{"videoSPS":"40010c01","codec":"hevc"}')
          + tag(99, video('{"sync":1,"ipcamTime":1700000000000}', key)) + tag(98, b"\xd5" * 160, 40)
          + tag(99, video('{"sync":0}', b"\0\0\1\x02\x01\xd0"), 40) + tag(98, b"\xff" * 160, 80))
    write("flv_segment", "no_start_code", flv_start() + tag(99, video("%7B%7D", b"NOSTART")))
    write("flv_segment", "lengths_too_large", flv_start() + tag(99, video("{}", b"x", 0xFFFFFFFF, 7))
          + tag(99, video("{}", b"\0\0\0\1LONG", None, 1000)) + tag(99, b"short"))
    write("flv_segment", "cut_off_last_tag", flv_start() + tag(99, video("{}", b"\0\0\0\1AAAA")) + tag(98, b"\xd5" * 64)[:20])
    write("flv_segment", "header_only", flv_start())
    write("flv_segment", "not_flv", b"ftypisom" + b"\0" * 8)


# --- ZIP archives from Python's own writer: stored, deflated, folders, ZIP64
# records, a data descriptor (streamed entry), odd names.
def zip_bytes(build, **kwargs):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", **kwargs) as z:
        build(z)
    return out.getvalue()


# A fixed time, so that writing the corpus again gives the same bytes.
WHEN = (2024, 1, 1, 0, 0, 0)


def entry(name, method=zipfile.ZIP_STORED):
    info = zipfile.ZipInfo(name, WHEN)
    info.compress_type = method
    return info


def zip_corpus():
    def payload(z):
        z.writestr(entry("server/vorlaine-server.exe", zipfile.ZIP_DEFLATED), b"MZ" + b"\0" * 100)
        z.writestr(entry("web/"), b"")
        z.writestr(entry("web/index.html", zipfile.ZIP_DEFLATED), "<!doctype html><title>录像</title>" * 4)
        z.writestr(entry("README.txt"), b"stored")
    write("zip_reader", "payload", zip_bytes(payload))

    def zip64(z):
        with z.open(entry("big.bin", zipfile.ZIP_DEFLATED), "w", force_zip64=True) as f:
            f.write(b"zip64 entry " * 8)
    write("zip_reader", "zip64", zip_bytes(zip64, compression=zipfile.ZIP_DEFLATED, allowZip64=True))

    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()
        def writable(self):
            return True
        def write(self, b):
            self.data += b
            return len(b)
    stream = Unseekable()
    with zipfile.ZipFile(stream, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open(entry("streamed.txt", zipfile.ZIP_DEFLATED), "w") as f:
            f.write(b"written without seeking, sizes after the data")
    write("zip_reader", "data_descriptor", bytes(stream.data))

    def names(z):
        # Names as they stand in the archive (ZipInfo would clean them up).
        for raw in ("../escape.txt", "/rooted.txt", "dir\\..\\win.txt", "C:drive.txt", "."):
            info = entry("x")
            info.filename = raw
            z.writestr(info, b"x")
    write("zip_reader", "names", zip_bytes(names))
    write("zip_reader", "empty_archive", zip_bytes(lambda z: None))
    write("zip_reader", "end_record_only", b"PK\x05\x06" + b"\0" * 18)


def http_corpus():
    def sized(size, text):
        return struct.pack("<Q", size) + text.encode()
    # Even sizes are taken modulo 100000, odd ones as they are.
    write("http_range", "one_range", sized(10000, "bytes=0-99"))
    write("http_range", "suffix_and_open", sized(10000, "bytes=-500, 9000-"))
    write("http_range", "merged_multi", sized(10000, "bytes=0-10,5-20,30-40,41-50,100-200"))
    write("http_range", "unsatisfiable", sized(100, "bytes=100-200"))
    write("http_range", "malformed", sized(100, "items=0-1"))
    write("http_range", "huge_size", sized(0xFFFFFFFFFFFFFFFF, "bytes=18446744073709551614-, -1"))
    write("http_range", "validators", sized(2000, 'bytes=0-1\n"abc"\nW/"abc", *\nFri, 14 Nov 2023 22:13:20 GMT'))
    write("http_range", "if_range_date", sized(2000, "bytes=5-9\nTue, 14 Nov 2023 22:13:20 GMT"))

    write("http_cookie", "session", "vorlaine_session\nother=1; vorlaine_session=abc123; x=\"q\"")
    write("http_cookie", "quoted", 'a\n a = "1" ;a=2')
    write("http_cookie", "no_equals", "a\nb; a; c=")
    write("http_cookie", "name_other", "other\nl")
    write("http_cookie", "date", "Wed, 21 Oct 2015 07:28:00 GMT")
    write("http_cookie", "date_far", "Fri, 31 Dec 9999 23:59:60 GMT")
    write("http_cookie", "date_negative", "Sun, 01 Jan -2147483648 -1:-1:-1 GMT")

    patch = {"record_dir": "/data/录像", "bitrate_mbps": 1.5, "storage_gb": 0, "reserve_percent": 90,
             "selected_device_ids": ["a", "b"], "record_all": "yes", "auto_record": 1, "segment_minutes": 60.0}
    write("http_validation", "patch", b"\x00" + json.dumps(patch, ensure_ascii=False).encode())
    write("http_validation", "patch_bad", b"\x04" + b'{"bitrate_mbps": 0, "segment_minutes": "1.5", "record_all": "maybe", "storage_gb": null}')
    write("http_validation", "patch_huge", b"\x00" + b'{"segment_minutes": 18446744073709551615, "storage_gb": 1e400}')
    write("http_validation", "estimate", b"\x01" + b'{"storage_gb": "1700", "camera_count": "+3", "reserve_percent": null}')
    write("http_validation", "not_json", b"\x05" + b'{"storage_gb": ')
    write("http_validation", "text_plain", b"\x0d" + b"storage_gb=1")
    write("http_validation", "playable_query", b"\x02" + "rel=前门/2024-01-01/a.flv&force=1&force= 2 ".encode())
    write("http_validation", "segments_query", b"\x03" + b"folder=cam&date=2024-01-01&x")


# --- The cloud clients' replies.
def js_escape(text):
    keep = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@*_+-./")
    return "".join(chr(c) if c in keep else "%%%02X" % c for c in text.encode())


def wrap(text):
    h = len(text) // 2
    return base64.b64encode(b"1234567890")[:10].decode() + base64.b64encode(js_escape(text[h:] + text[:h]).encode()).decode()


def cloud_corpus():
    write("varo_reply", "accepted", '{"code":0,"msg":"ok","data":"https://qr.example/login?token=abc%20d&x=1"}')
    write("varo_reply", "waiting", '{"code":5209,"data":{"phone":"13800000000","token":"t"}}')
    write("varo_reply", "refused", '{"code":"5210","msg":"二维码已失效"}')
    write("varo_reply", "refused_float_code", '{"code":1e400}')
    write("varo_reply", "not_object", "[1,2,3]")

    device = {"deviceid": "dev1", "region": "HTTPS://Relay.Example/cds", "shareid": 7,
              "iplist": [{"channelname": "1080p", "relayport": 443}]}
    reply = {"code": 0, "data": {"devicelist": [device], "privateip": "10.0.0.1", "token": "sd"}}
    write("webplayer_reply", "wrapped", wrap(json.dumps(reply, separators=(",", ":"))))
    write("webplayer_reply", "plain", json.dumps(reply, ensure_ascii=False))
    write("webplayer_reply", "odd_values", '{"code":"0","data":{"relayhost":[1.5e300,{"a":null}],"relayport":true},'
          '"deviceId":{"x":1e400},"region":"ws://h"}')
    write("webplayer_reply", "not_object", wrap('"text"'))

    write("webplayer_wrapping", "wrapped", wrap('{"code":0,"msg":"\\u6210\\u529f"}'))
    write("webplayer_wrapping", "short", "0123456789")
    write("webplayer_wrapping", "bad_base64", "0123456789!!!=")
    write("webplayer_wrapping", "unicode_escape", "0123456789" + base64.b64encode(b"%u5BA2%u5385%uD800").decode())

    write("js_unescape", "mixed", "a%20b%u5BA2%u5385c%41")
    write("js_unescape", "utf8", "客厅%u")
    write("js_unescape", "short_escapes", "%%2%u12%")
    write("js_unescape", "bad_hex", "%zz%uXYZW")


def relay_corpus():
    write("relay_path", "name", "/flv/cam")
    write("relay_path", "escaped", "//flv/%E5%B8%82%E5%9C%BA/?token=1#x")
    write("relay_path", "unknown_bad_utf8", "/flv/%C0%AF%ED%A0%80%F4%90%80%80")
    write("relay_path", "other", "/live/cam/extra")
    write("relay_path", "ws_message", b"\x00FLV\x01\x05")

    write("relay_streams", "entries", json.dumps([
        {"name": "市场", "playUrl_wss": "wss://relay/h5player/live?x=1"},
        {"name": "back", "live_ws": "ws://relay/live"},
        {"name": "none", "playUrl_wss": 5}], ensure_ascii=False))
    write("relay_streams", "not_array", '{"name":"x"}')
    write("relay_streams", "no_name", '[{"live_ws":"ws://x"}]')
    write("relay_streams", "bad_json", '[{"name":')


def path_corpus():
    write("url_parse", "relay", "wss://Relay.Example:8443/h5player/live?x=1#frag")
    write("url_parse", "ipv6", "http://[fe80::1%25eth0]:80?q")
    write("url_parse", "bare_colons", "ws://::1")
    write("url_parse", "bad_port", "https://host:99999/")
    write("url_parse", "credentials", "https://user@host/")

    write("playback_paths", "segment", "cam_xxxxS_ab12/2024-01-01/120000.flv\ncam_xxxxS_ab12\n2024-01-01")
    write("playback_paths", "backslashes", "\\\\cam_xxxxS_ab12\\2024-01-01\\130000.mp4\n.\n..")
    write("playback_paths", "climb", "cam_xxxxS_ab12/../../elsewhere.flv\n../records\n2024-01-01")
    write("playback_paths", "links", "cam_xxxxS_ab12/2024-01-01/up/elsewhere.flv\ncam_xxxxS_ab12/2024-01-01\nup")
    write("playback_paths", "link_file", "cam_xxxxS_ab12/2024-01-01/link.flv\ncam_xxxxS_ab12\nnotes")


if __name__ == "__main__":
    flv_corpus()
    zip_corpus()
    http_corpus()
    cloud_corpus()
    relay_corpus()
    path_corpus()
