#!/usr/bin/python3
"""Prints the text of a PDF as one JSON object on standard output.

Usage: pdfplumber_extractor.py <pdf> --mode <mode> --output json

Output: {"success": true, "raw_text": "..."} or {"success": false, "error": "..."}.
Only the text is returned; every field is parsed by the program itself.
Characters are clustered into lines the way the folio parsers expect: chars
whose tops lie within 3 pt form one line, sorted left to right, with a blank
where the gap to the previous char exceeds 3 pt. Diagnostics go to stderr.
"""
import json
import logging
import os
import re
import sys

POPPLER_CID_DIR = "/usr/share/poppler/cidToUnicode"
POPPLER_CMAP_DIR = "/usr/share/poppler/cMap"
LINE_TOLERANCE = 3.0
GAP_FOR_SPACE = 3.0


RANGE_RE = re.compile(rb"<([0-9a-fA-F]+)>\s*<([0-9a-fA-F]+)>\s*(\d+)")
CHAR_RE = re.compile(rb"<([0-9a-fA-F]+)>\s*(\d+)")
BLOCK_RE = re.compile(rb"begincid(range|char)(.*?)endcid\1", re.S)
USECMAP_RE = re.compile(rb"/([A-Za-z0-9_.-]+)\s+usecmap")


def poppler_cmap(cmapdb, name):
    """The encoding CMap `name` (code -> CID) read from poppler-data's text
    CMaps, in pdfminer's nested-dictionary form, or None."""
    if not os.path.isdir(POPPLER_CMAP_DIR):
        return None
    for collection in sorted(os.listdir(POPPLER_CMAP_DIR)):
        path = os.path.join(POPPLER_CMAP_DIR, collection, os.path.basename(name))
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        code2cid = {}
        used = USECMAP_RE.search(data)
        if used:
            code2cid = copy_tree(cmapdb.CMapDB.get_cmap(used.group(1).decode()).code2cid)

        def put(code, width, cid):
            d = code2cid
            raw = code.to_bytes(width, "big")
            for b in raw[:-1]:
                d = d.setdefault(b, {})
            d[raw[-1]] = cid

        for kind, body in BLOCK_RE.findall(data):
            if kind == b"range":
                for lo, hi, cid in RANGE_RE.findall(body):
                    width = len(lo) // 2
                    first, last, cid = int(lo, 16), int(hi, 16), int(cid)
                    for code in range(first, last + 1):
                        put(code, width, cid + code - first)
            else:
                for code, cid in CHAR_RE.findall(body):
                    put(int(code, 16), len(code) // 2, int(cid))
        vertical = b"/WMode 1" in data
        return type(str(name), (), {"CODE2CID": code2cid, "IS_VERTICAL": vertical})
    return None


def copy_tree(d):
    return {k: copy_tree(v) if isinstance(v, dict) else v for k, v in d.items()}


def install_cmap_fix():
    """Debian's pdfminer CMap data is missing or ships truncated
    to-unicode-Adobe-*.pickle.gz files, so every non-embedded CJK font yields
    nothing or fails with EOFError. Take both kinds of table from poppler-data
    instead: the encoding CMaps (UniGB-UCS2-H ...) as text CMaps, and the CID to
    Unicode tables (line N holds the code point of CID N)."""
    from pdfminer import cmapdb

    original = cmapdb.CMapDB._load_data.__func__
    prefix = "to-unicode-"

    def load_data(cls, name):
        name = name.replace("\0", "")
        if name.startswith(prefix):
            collection = name[len(prefix):]
            path = os.path.join(POPPLER_CID_DIR, os.path.basename(collection))
            if os.path.isfile(path):
                table = {}
                with open(path, "r", encoding="ascii", errors="replace") as f:
                    for cid, line in enumerate(f):
                        code = line.strip()
                        if not code:
                            continue
                        try:
                            table[cid] = "".join(chr(int(code[i:i + 4], 16)) for i in range(0, len(code), 4))
                        except ValueError:
                            continue
                return type(str(name), (), {"CID2UNICHR_H": table, "CID2UNICHR_V": table})
            return original(cls, name)
        try:
            return original(cls, name)
        except (cmapdb.CMapDB.CMapNotFound, EOFError, OSError):
            data = poppler_cmap(cmapdb, name)
            if data is None:
                raise cmapdb.CMapDB.CMapNotFound(name)
            return data

    cmapdb.CMapDB._load_data = classmethod(load_data)


def page_lines(page, LTChar):
    chars = []

    def walk(obj):
        if isinstance(obj, LTChar):
            text = obj.get_text()
            if text and not text.startswith("(cid:"):
                chars.append((page.height - obj.y1, obj.x0, obj.x1, text))
            return
        try:
            for child in obj:
                walk(child)
        except TypeError:
            pass

    walk(page)
    chars.sort(key=lambda c: (c[0], c[1]))
    clusters = []
    for c in chars:
        if clusters and c[0] - clusters[-1][-1][0] <= LINE_TOLERANCE:
            clusters[-1].append(c)
        else:
            clusters.append([c])
    lines = []
    for cluster in clusters:
        cluster.sort(key=lambda c: c[1])
        out = []
        prev_x1 = None
        for _top, x0, x1, text in cluster:
            blank = text.isspace()
            if prev_x1 is not None and x0 - prev_x1 > GAP_FOR_SPACE and out and out[-1] != " ":
                out.append(" ")
            if blank:
                if out and out[-1] != " ":
                    out.append(" ")
            else:
                out.append(text)
            prev_x1 = x1
        line = "".join(out).strip()
        if line:
            lines.append(line)
    return lines


def extract(path):
    install_cmap_fix()
    from pdfminer.high_level import extract_pages
    from pdfminer.layout import LTChar

    lines = []
    with open(path, "rb") as f:
        for page in extract_pages(f, laparams=None):
            lines.extend(page_lines(page, LTChar))
    return "\n".join(lines)


def main(argv):
    logging.basicConfig(level=logging.ERROR, stream=sys.stderr)
    if len(argv) < 2:
        print(json.dumps({"success": False, "error": "缺少PDF路径参数"}, ensure_ascii=False))
        return 0
    path = argv[1]
    try:
        text = extract(path)
    except Exception as e:  # any failure is reported in the JSON, never as a trace on stdout
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        print(json.dumps({"success": False, "error": f"{type(e).__name__}: {e}"}, ensure_ascii=False))
        return 0
    sys.stdout.write(json.dumps({"success": True, "raw_text": text}, ensure_ascii=False))
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
