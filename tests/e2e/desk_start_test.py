#!/usr/bin/python3
"""What a `kvr_desk --serve` start loads: neither the window libraries, the
PDF readers nor libcurl are mapped once the URL is out, while the first call after
the URL already finds the database; the PDF module is loaded by the first
PDF read, and a program without it still starts and says why it cannot read.
A data folder on a way that another user can change ends the start before
anything is written; the user's own ways start and are used by the path given.
The user's own links at attachments/ and archives/ are kept; anything planted
there, at logs/, or as the cookie jar, is moved aside unread; a cookie jar in
a folder someone else controls is neither read nor written."""
import base64
import stat
import grp
import json
import os
import pwd
import shutil
import sqlite3
import sys
import tempfile
import time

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
    kept_folders()
    attachments_disk_away()
    cookie_jar_ways()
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


def stop_and_stderr(desk):
    desk.stop()
    return desk.proc.stderr.read().decode()


def kept_folders():
    """What a start finds at attachments/, archives/ and logs/, and a file in place of the data folder."""
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        app_dir = os.path.join(home, "com.brivok.kvr-desk")
        os.makedirs(app_dir, mode=0o700)
        disk = os.path.join(tmp, "disk")
        for name in ("tickets", "packs"):
            os.makedirs(os.path.join(disk, name), mode=0o700)
        with open(os.path.join(disk, "tickets", "a.pdf"), "wb") as f:
            f.write(b"%PDF the user's ticket")
        os.symlink(os.path.join(disk, "tickets"), os.path.join(app_dir, "attachments"))
        os.symlink(os.path.join(disk, "packs"), os.path.join(app_dir, "archives"))
        with open(os.path.join(app_dir, "logs"), "w") as f:
            f.write("planted")
        desk = Desk(DESK, home, os.path.join(tmp, "state"))
        try:
            st, body = desk.invoke("read_file_as_base64", {"filePath": os.path.join(app_dir, "attachments", "a.pdf")})
            check(st == 200 and base64.b64decode(body) == b"%PDF the user's ticket",
                  f"the user's own attachments link is kept and its ticket opens (got {st}: {str(body)[:80]})")
            st, att = desk.invoke("get_attachments_directory")
            check(st == 200 and att == os.path.join(app_dir, "attachments"), f"attachments by its own path (got {att})")
        finally:
            err = stop_and_stderr(desk)
        check(os.path.islink(os.path.join(app_dir, "attachments")) and os.path.islink(os.path.join(app_dir, "archives")),
              "both links stay")
        check(stat.S_IMODE(os.stat(os.path.join(disk, "tickets")).st_mode) == 0o700, "the target's mode is left alone")
        logs = os.path.join(app_dir, "logs")
        check(os.path.isdir(logs) and not os.path.islink(logs) and any(n.endswith(".log") for n in os.listdir(logs)),
              "a file planted at logs is moved aside and the log is written in a fresh folder")
        aside = os.path.join(app_dir, "logs.aside-1")
        check(os.path.isfile(aside) and read(aside) == "planted", "the planted file is kept aside as it was")
        check(f'文件夹 "{logs}" 不是文件夹，已移到 "{logs}.aside-1"' in err, f"the move is told (got {err.strip()})")

    with tempfile.TemporaryDirectory() as tmp:
        # Another user's link at attachments/ is moved aside: nothing is read through it.
        home = os.path.join(tmp, "home")
        app_dir = os.path.join(home, "com.brivok.kvr-desk")
        os.makedirs(app_dir, mode=0o700)
        theirs = os.path.join(tmp, "theirs")
        os.makedirs(theirs, mode=0o700)
        with open(os.path.join(theirs, "a.pdf"), "wb") as f:
            f.write(b"%PDF planted")
        link = os.path.join(app_dir, "attachments")
        os.symlink(theirs, link)
        os.lchown(link, 65534, 65534)
        desk = Desk(DESK, home, os.path.join(tmp, "state"))
        try:
            st, body = desk.invoke("read_file_as_base64", {"filePath": os.path.join(link, "a.pdf")})
            check(st == 400 and f'已被移到 "{link}.aside-1"，未从该处读取' in body,
                  f"a ticket whose file lay behind another user's link names where it went (got {st}: {body})")
        finally:
            desk.stop()
        check(os.path.isdir(link) and not os.path.islink(link) and os.path.islink(link + ".aside-1"),
              "another user's link is moved aside and a fresh folder made")
        check(entries(theirs) == ["a.pdf"], "nothing is written or removed through it")

    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        app_dir = os.path.join(home, "com.brivok.kvr-desk")
        with open(app_dir, "w") as f:
            f.write("x")
        cwd = os.path.join(tmp, "cwd")
        os.mkdir(cwd)
        code, err = refused_start(DESK, home, os.path.join(tmp, "state"), cwd)
        check(code == 1 and f'数据目录 "{app_dir}" 不是文件夹，已拒绝使用' in err,
              f"a file in place of the data folder is no folder (got {code}: {err.strip()})")


def import_file(desk, path):
    """A manual import of one file, as the page makes it."""
    st, classified = desk.invoke("preclassify_files", {"files": [
        {"path": path, "filename": os.path.basename(path), "size": os.path.getsize(path)}]})
    if st != 200:
        return st, classified
    return desk.invoke("start_virtual_archive", {"options": {"files": classified}})


def ticket_paths(app_dir):
    db = sqlite3.connect(os.path.join(app_dir, "kvr.db"))
    try:
        return [r[0] for r in db.execute("SELECT local_path FROM archive_tickets ORDER BY created_at, rowid")]
    finally:
        db.close()


def opens(desk, path, want):
    st, body = desk.invoke("read_file_as_base64", {"filePath": path})
    return st == 200 and base64.b64decode(body) == want


def attachments_disk_away():
    """The user keeps attachments on a second disk through a link of their own: a start and imports while
    the disk is away leave the link and fail with the cause; with the disk back every ticket opens and new
    files land there. A data folder where an earlier start had moved that link aside, with files saved in a
    local folder since, gets the link back and every file on the disk."""
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        state = os.path.join(tmp, "state")
        app_dir = os.path.join(home, "com.brivok.kvr-desk")
        os.makedirs(app_dir, mode=0o700)
        mount = os.path.join(tmp, "usb")
        disk = os.path.join(mount, "tickets")
        os.makedirs(disk, mode=0o700)
        attachments = os.path.join(app_dir, "attachments")
        os.symlink(disk, attachments)
        files = os.path.join(tmp, "files")
        os.makedirs(files)
        content = {}
        for name in ("火车票一.pdf", "火车票二.pdf", "火车票三.pdf"):
            content[name] = b"%PDF-1.4\n" + name.encode()
            with open(os.path.join(files, name), "wb") as f:
                f.write(content[name])

        desk = Desk(DESK, home, state)
        try:
            st, r = import_file(desk, os.path.join(files, "火车票一.pdf"))
            check(st == 200, f"an import with the disk there (got {st}: {r})")
        finally:
            desk.stop()
        first = ticket_paths(app_dir)
        check(len(first) == 1 and os.path.exists(os.path.join(disk, os.path.basename(first[0]))),
              f"its file is on the disk (got {first})")

        os.rename(mount, mount + ".away")
        desk = Desk(DESK, home, state)
        try:
            st, r = import_file(desk, os.path.join(files, "火车票二.pdf"))
            check(st == 400 and f'文件夹 "{attachments}" 是指向 "{disk}" 的链接' in r and "所在的磁盘可能未挂载" in r,
                  f"an import while the disk is away fails with the cause (got {st}: {r})")
            st, r = desk.invoke("read_file_as_base64", {"filePath": first[0]})
            check(st == 400 and "所在的磁盘可能未挂载" in r, f"a ticket's file names the same cause (got {st}: {r})")
        finally:
            err = stop_and_stderr(desk)
        check(os.path.islink(attachments) and os.readlink(attachments) == disk
              and not os.path.lexists(attachments + ".aside-1") and "已移到" not in err,
              f"the link stays where it is (got {entries(app_dir)}, {err.strip()})")
        check(ticket_paths(app_dir) == first, "nothing is recorded while the disk is away")

        os.rename(mount + ".away", mount)
        desk = Desk(DESK, home, state)
        try:
            st, r = import_file(desk, os.path.join(files, "火车票二.pdf"))
            check(st == 200, f"with the disk back the import runs (got {st}: {r})")
            both = ticket_paths(app_dir)
            check(len(both) == 2 and all(os.path.exists(os.path.join(disk, os.path.basename(p))) for p in both),
                  f"the new file is on the disk (got {both}, {entries(disk)})")
            check(opens(desk, both[0], content["火车票一.pdf"]) and opens(desk, both[1], content["火车票二.pdf"]),
                  "every ticket opens")
        finally:
            desk.stop()

        # As an earlier start left it: the link aside, the second ticket's file in a local folder.
        os.rename(attachments, attachments + ".aside-1")
        os.mkdir(attachments, 0o700)
        second = os.path.basename(both[1])
        shutil.move(os.path.join(disk, second), os.path.join(attachments, second))
        desk = Desk(DESK, home, state)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not os.path.islink(attachments):
                time.sleep(0.05)
            check(os.path.islink(attachments) and os.readlink(attachments) == disk, "the link is back")
            check(opens(desk, both[0], content["火车票一.pdf"]) and opens(desk, both[1], content["火车票二.pdf"]),
                  "every ticket opens")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                st, r = import_file(desk, os.path.join(files, "火车票三.pdf"))
                if st == 200 or "请稍后再试" not in str(r):
                    break
                time.sleep(0.05)
            check(st == 200, f"an import after the return runs (got {st}: {r})")
        finally:
            desk.stop()
        every = ticket_paths(app_dir)
        check(len(every) == 3 and all(os.path.isfile(os.path.join(disk, os.path.basename(p))) for p in every),
              f"every file is on the disk (got {entries(disk)})")
        check(not os.path.lexists(attachments + ".aside-1") and entries(app_dir).count("attachments") == 1,
              f"no local folder is left (got {entries(app_dir)})")


ATTACKER = "example.com\tFALSE\t/\tFALSE\t4102444800\tsid\tATTACKER\n"
MINE = "example.com\tFALSE\t/\tFALSE\t4102444800\tsid\tMINE\n"


def write_jar(path, text, owner=None):
    with open(path, "w") as f:
        f.write("# Netscape HTTP Cookie File\n" + text)
    os.chmod(path, 0o600)
    if owner is not None:
        os.chown(path, owner, owner)


def read(path):
    with open(path) as f:
        return f.read()


def snapshot(folder):
    """Every entry under `folder` with its owner, mode, inode and bytes (links by their text)."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(root, name)
            st = os.lstat(p)
            body = os.readlink(p) if os.path.islink(p) else (read(p) if os.path.isfile(p) else None)
            out[os.path.relpath(p, folder)] = (st.st_uid, st.st_mode, st.st_ino, body)
    return out


def cookie_jar_ways():
    """The jar lives in $XDG_STATE_HOME/com.brivok.kvr-desk: only the user's own file there is read."""
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        state = os.path.join(tmp, "state")
        folder = os.path.join(state, "com.brivok.kvr-desk")
        os.makedirs(folder, mode=0o700)
        write_jar(os.path.join(folder, ".cookies"), MINE)
        for start in (1, 2):
            desk = Desk(DESK, home, state)
            err = stop_and_stderr(desk)
            jar = os.path.join(folder, ".cookies")
            check("sid\tMINE" in read(jar) and "[Cookie]" not in err,
                  f"the user's own jar survives restart {start} (got {read(jar)!r}, {err.strip()})")

    def own_link_to_own_jar(jar, other):
        # Every owner and type check passes once the link is followed: only
        # opening the name without following a link refuses it.
        write_jar(other, ATTACKER, owner=os.geteuid())
        os.symlink(other, jar)

    planted_files = [
        ("a link to another user's jar", lambda jar, other: os.symlink(other, jar), "是符号链接"),
        ("the user's own link to the user's own jar", own_link_to_own_jar, "是符号链接"),
        ("another user's jar", lambda jar, other: write_jar(jar, ATTACKER, owner=65534), "不属于当前用户"),
        ("a FIFO", lambda jar, other: os.mkfifo(jar, 0o600), "不是普通文件"),
    ]
    for what, plant, found in planted_files:
        with tempfile.TemporaryDirectory() as tmp:
            home = os.path.join(tmp, "home")
            state = os.path.join(tmp, "state")
            folder = os.path.join(state, "com.brivok.kvr-desk")
            os.makedirs(folder, mode=0o700)
            other = os.path.join(tmp, "other.cookies")
            write_jar(other, ATTACKER, owner=65534)
            jar = os.path.join(folder, ".cookies")
            plant(jar, other)
            desk = Desk(DESK, home, state)
            err = stop_and_stderr(desk)
            st = os.lstat(jar)
            text = read(jar) if stat.S_ISREG(st.st_mode) else None
            check(text is not None and st.st_uid == os.geteuid() and "ATTACKER" not in text,
                  f"{what} in the user's own folder is never loaded (got {text!r})")
            check(os.path.lexists(jar + ".aside-1") and f'"{jar}" {found}，未读取，已原样改名为 "{jar}.aside-1"' in err,
                  f"{what} is moved aside unread, with a line (got {os.listdir(folder)}, {err.strip()})")
            check(read(other) == "# Netscape HTTP Cookie File\n" + ATTACKER, f"{what}: nothing is written through it")

    def foreign_folder(state, folder):
        os.makedirs(folder)
        os.chown(folder, 65534, 65534)
        os.chmod(folder, 0o777)

    def link_to_foreign_folder(state, folder):
        theirs = os.path.join(os.path.dirname(state), "theirs")
        os.makedirs(theirs)
        os.chown(theirs, 65534, 65534)
        os.symlink(theirs, folder)
        os.lchown(folder, 65534, 65534)

    def open_state(state, folder):
        os.chmod(state, 0o777)
        os.makedirs(folder, mode=0o700)

    planted_folders = [
        ("another user's folder others may write", foreign_folder, "[Cookie] 本次运行不读写 Cookie 文件: "),
        ("another user's link to their folder", link_to_foreign_folder, "[Cookie] 本次运行不读写 Cookie 文件: "),
        ("a state folder everybody may write", open_state, "可被其他用户改动，已拒绝使用"),
    ]
    for what, plant, told in planted_folders:
        with tempfile.TemporaryDirectory() as tmp:
            home = os.path.join(tmp, "home")
            state = os.path.join(tmp, "state")
            os.makedirs(state, mode=0o700)
            folder = os.path.join(state, "com.brivok.kvr-desk")
            plant(state, folder)
            jar = os.path.join(os.path.realpath(folder), ".cookies")
            write_jar(jar, ATTACKER, owner=65534)
            before = snapshot(state) | snapshot(os.path.realpath(folder))
            desk = Desk(DESK, home, state)
            try:
                st, count = desk.invoke("db_get_archive_count")
                check(st == 200, f"{what}: the program starts and answers (got {st})")
            finally:
                err = stop_and_stderr(desk)
            after = snapshot(state) | snapshot(os.path.realpath(folder))
            check(before == after, f"{what}: nothing is read into the jar nor made there (got {after})")
            lines = [l for l in err.splitlines() if l.startswith("[Cookie]")]
            check(len(lines) == 1 and told in lines[0], f"{what}: said in one line (got {err.strip()})")
            check(len(lines) == 1 and f'状态目录 "{folder}"' in lines[0] and "数据目录" not in lines[0],
                  f"{what}: the line names the state folder, not the data folder (got {err.strip()})")


if __name__ == "__main__":
    sys.exit(main())
