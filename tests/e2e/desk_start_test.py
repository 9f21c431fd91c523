#!/usr/bin/python3
"""What a `kvr_desk --serve` start loads: neither the window libraries, the
PDF readers nor libcurl are mapped once the URL is out, while the first call after
the URL already finds the database; the PDF module is loaded by the first
PDF read, and a program without it still starts and says why it cannot read."""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Checks, Desk  # noqa: E402

DESK = sys.argv[1]
FIXTURES = sys.argv[2]
PDF = os.path.join(FIXTURES, "pdf", "invoice_hotel_stsong.pdf")
check = Checks()


def mapped(proc, names):
    with open(f"/proc/{proc.pid}/maps") as f:
        text = f.read()
    return [n for n in names if n in text]


def start(desk, tmp):
    return Desk(desk, os.path.join(tmp, "data"), os.path.join(tmp, "state"))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        desk = start(DESK, tmp)
        try:
            st, count = desk.invoke("db_get_archive_count")
            check(st == 200 and count == 0, f"the first call after the URL finds the database (got {st}: {count})")
            heavy = ["libpoppler", "libqpdf", "libkvr_pdf.so", "libcurl", "libgtk-3", "libwebkit2gtk", "libkvr_window.so"]
            check(mapped(desk.proc, heavy) == [], f"nothing of {heavy} is mapped at start")
            st, text = desk.invoke("extract_pdf_text_only", {"filePath": PDF})
            check(st == 200 and isinstance(text, str) and "发票" in text, "the first PDF read answers with its text")
            check(mapped(desk.proc, ["libkvr_pdf.so", "libpoppler"]) == ["libkvr_pdf.so", "libpoppler"],
                  "the PDF module and poppler are loaded by that read")
        finally:
            desk.stop()

    with tempfile.TemporaryDirectory() as tmp:
        # The program alone, without the modules beside it.
        alone = os.path.join(tmp, "bin", "kvr_desk")
        os.makedirs(os.path.dirname(alone))
        shutil.copy(DESK, alone)
        desk = start(alone, tmp)
        try:
            st, body = desk.invoke("extract_pdf_text_only", {"filePath": PDF})
            check(st == 400 and body.endswith("PDF读取模块不可用"),
                  f"without the module a PDF read fails with its reason (got {st}: {json.dumps(body, ensure_ascii=False)})")
            st, count = desk.invoke("db_get_archive_count")
            check(st == 200 and count == 0, "the other commands still answer")
        finally:
            desk.stop()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
