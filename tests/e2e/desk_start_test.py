#!/usr/bin/python3
"""What a `kvr_desk --serve` start loads: neither the window libraries, the
PDF readers nor libcurl are mapped once the URL is out, while the first call after
the URL already finds the database; the PDF module is loaded by the first
PDF read, and a program without it still starts and says why it cannot read.
A data folder on a way that another user can change ends the start before
anything is written; the user's own ways start and are used by the path given."""
import grp
import json
import os
import pwd
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bridge_client import Checks, Desk, refused_start  # noqa: E402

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
            heavy = ["libpoppler", "libqpdf", "libkvr_pdf.so", "libcurl", "libgtk-3", "libwebkit2gtk", "libkvr_window.so",
                     "libsecret"]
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
    data_folder_ways()
    return check.exit_code()


def has_member_besides(gid, uid):
    members = [pwd.getpwnam(m).pw_uid for m in grp.getgrgid(gid).gr_mem]
    return any(p.pw_gid == gid and p.pw_uid != uid for p in pwd.getpwall()) or any(m != uid for m in members)


def entries(folder):
    return sorted(os.listdir(folder))


def data_folder_ways():
    """Root's group stands for the user's private group, nogroup (nobody's) for one with another member."""
    me = os.geteuid()
    check(not has_member_besides(0, me) and has_member_besides(65534, me), "the groups are what the cases need")
    cases = [
        # what, the folder's mode and group, XDG_DATA_HOME a link to it, refused
        ("the user's own 0775 folder of the user's group", 0o775, 0, False, False),
        ("the same folder through a link", 0o775, 0, True, False),
        ("a 0775 folder of a group with another member", 0o775, 65534, False, True),
        ("the same folder through a link", 0o775, 65534, True, True),
        ("a private folder through a link, first start", 0o700, 0, True, False),
        ("a folder everybody may write through a link", 0o777, 0, True, True),
    ]
    for what, mode, gid, linked, refused in cases:
        with tempfile.TemporaryDirectory() as tmp:
            folder = os.path.join(tmp, "share")
            os.mkdir(folder)
            os.chown(folder, -1, gid)
            os.chmod(folder, mode)
            home = os.path.join(tmp, "home") if linked else folder
            if linked:
                os.symlink(folder, home)
            cwd = os.path.join(tmp, "cwd")
            state = os.path.join(tmp, "state")
            os.mkdir(cwd)
            app_dir = os.path.join(home, "com.brivok.kvr-desk")
            if refused:
                code, err = refused_start(DESK, home, state, cwd)
                way = "的路径经过符号链接，其目标路径上的文件夹" if linked else "的路径上的文件夹"
                check(code == 1 and f'数据目录 "{app_dir}" {way} "{folder}" 可被其他用户改动，已拒绝使用' in err,
                      f"{what}: the start is refused (got {code}: {err.strip()})")
                check(entries(cwd) == [] and entries(folder) == [] and not os.path.exists(state),
                      f"{what}: nothing is written, in the current folder, the link's target or the state folder "
                      f"(got {entries(cwd)}, {entries(folder)}, {os.path.exists(state)})")
                continue
            desk = Desk(DESK, home, state)
            try:
                st, att = desk.invoke("get_attachments_directory")
                check(st == 200 and att == os.path.join(app_dir, "attachments"),
                      f"{what}: starts and answers the path given (got {st}: {att})")
                check(os.path.isdir(os.path.join(folder, "com.brivok.kvr-desk", "logs")),
                      f"{what}: the data folder is made where the way leads")
            finally:
                desk.stop()


if __name__ == "__main__":
    sys.exit(main())
