#!/usr/bin/env python3
"""Prints a message-box text the way wine's msgbox trace shows it.

Usage: box_trace.py TEXT

wine writes the text as L"..." with C escapes and every character outside
printable ASCII as a backslash and four hex digits.
"""
import sys

text = sys.argv[1]
out = []
for c in text:
    o = ord(c)
    if c == "\n":
        out.append("\\n")
    elif c == "\r":
        out.append("\\r")
    elif c == "\\":
        out.append("\\\\")
    elif c == '"':
        out.append('\\"')
    elif 32 <= o < 127:
        out.append(c)
    else:
        out.append("\\%04x" % o)
print('L"' + "".join(out) + '"')
