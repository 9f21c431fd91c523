#!/usr/bin/python3
"""Writes the test mailboxes under HOME_ROOT: kvr/Maildir with the fixture
mails (INTERNALDATE from each file's mtime, all in UTC), empty/Maildir and
bench/Maildir (both empty). The tests in tests/email know these mails by
their order: sequence number N is the N-th entry of MAILS below."""
import calendar, io, os, subprocess, sys, tarfile, tempfile, zipfile
from email.header import Header
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.utils import encode_rfc2231

PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"


def pdf(tag):
    return PDF + tag.encode()


def ts(y, mo, d, h=0, mi=0, s=0):
    return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))


def attach(msg, data, name=None, disposition="attachment", ctype="application/pdf", raw_name=None):
    main, sub = ctype.split("/")
    part = MIMEApplication(data, _subtype=sub)
    if main != "application":
        part.replace_header("Content-Type", ctype)
    if raw_name is not None:
        part.add_header("Content-Disposition", raw_name)
    elif name is None:
        part.add_header("Content-Disposition", disposition)
    else:
        part.add_header("Content-Disposition", disposition, filename=name)
    msg.attach(part)
    return part


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, *mode in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            if mode:
                info.external_attr = mode[0] << 16
                info.create_system = 3
            z.writestr(info, data)
    return buf.getvalue()


def tar_bytes(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def sevenz_bytes(entries):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "src")
        os.mkdir(src)
        for name, data in entries:
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        out = os.path.join(d, "a.7z")
        subprocess.run(["7zz", "a", "-bd", "-y", out] + [n for n, _ in entries], cwd=src,
                       check=True, stdout=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()


def base(subject, when, body="正文", sender="Tickets <tickets@example.com>", subtype="mixed"):
    msg = MIMEMultipart(subtype)
    msg["Subject"] = subject
    msg["From"] = sender
    msg["To"] = "kvr@example.com"
    msg["Date"] = when
    msg.attach(MIMEText(body, "plain", "utf-8"))
    return msg


def mails():
    out = []
    # 1: last second of 4 March.
    m = MIMEText("边界前一天的邮件", "plain", "utf-8")
    m["Subject"] = Header("边界前一天", "utf-8")
    m["From"] = "a@example.com"
    m["Date"] = "Mon, 04 Mar 2024 23:59:59 +0000"
    out.append((m.as_bytes(), ts(2024, 3, 4, 23, 59, 59)))
    # 2: GBK encoded words in Subject and From, a PDF with a GBK encoded-word name.
    m = base(Header("酒店发票 GBK主题", "gbk"), "Tue, 05 Mar 2024 08:00:00 +0800",
             sender="%s <hotel@example.com>" % Header("酒店前台", "gbk").encode())
    part = attach(m, pdf("hotel"), name="x.pdf")
    part.replace_header("Content-Disposition", 'attachment; filename="%s"' % Header("发票.pdf", "gbk").encode())
    out.append((m.as_bytes(), ts(2024, 3, 5, 0, 0, 0)))
    # 3: raw 8-bit GB18030 subject and an RFC 2231 GBK file name.
    m = base("PLACEHOLDER", "Tue, 05 Mar 2024 20:00:00 +0800")
    attach(m, pdf("train"), raw_name="attachment; filename*=" + encode_rfc2231("电子发票.pdf", "gbk"))
    raw = m.as_bytes().replace(b"PLACEHOLDER", "火车票 原始GBK".encode("gb18030"))
    out.append((raw, ts(2024, 3, 5, 12, 0, 0)))
    # 4: HTML body with links, no attachment (multipart/alternative).
    m = MIMEMultipart("alternative")
    m["Subject"] = "您的电子发票已开具"
    m["From"] = "fapiao@example.com"
    m["Date"] = "Tue, 05 Mar 2024 23:59:59 +0000"
    m.attach(MIMEText('<html><body><a href="http://127.0.0.1/invoice/1.pdf">下载发票</a>'
                      '<img src="http://127.0.0.1/logo.png"></body></html>', "html", "utf-8"))
    out.append((m.as_bytes(), ts(2024, 3, 5, 23, 59, 59)))
    # 5: first second of 6 March; a ZIP with a folder, an OFD and a hidden file.
    m = base("机票行程单 ZIP", "Wed, 06 Mar 2024 00:00:00 +0000")
    attach(m, zip_bytes([("a.pdf", pdf("a")), ("b.ofd", b"ofd"), ("docs/", b""), ("docs/c.pdf", pdf("c")),
                         (".DS_Store", b"x"), ("x/__MACOSX/y.pdf", pdf("y"))]),
           name="行程单.zip", ctype="application/zip")
    out.append((m.as_bytes(), ts(2024, 3, 6, 0, 0, 0)))
    # 6: a TAR and a 7z attachment beside a PDF.
    m = base("餐饮发票 打包", "Thu, 07 Mar 2024 10:00:00 +0800")
    attach(m, pdf("plain"), name="invoice.PDF")
    attach(m, tar_bytes([("t1.pdf", pdf("t1")), ("sub/t2.pdf", pdf("t2"))]), name="bundle.tar",
           ctype="application/x-tar")
    attach(m, sevenz_bytes([("s1.pdf", pdf("s1"))]), name="bundle.7z", ctype="application/x-7z-compressed")
    out.append((m.as_bytes(), ts(2024, 3, 7, 2, 0, 0)))
    # 7: a hostile ZIP: zip-slip, absolute and drive names, a symbolic link.
    m = base("可疑压缩包", "Fri, 08 Mar 2024 10:00:00 +0800")
    attach(m, zip_bytes([("../evil.pdf", pdf("evil")), ("/abs.pdf", pdf("abs")), ("C:/drive.pdf", pdf("drive")),
                         ("link.pdf", "/etc/passwd", 0o120777), ("ok.pdf", pdf("ok"))]),
           name="hostile.zip", ctype="application/zip")
    out.append((m.as_bytes(), ts(2024, 3, 8, 2, 0, 0)))
    # 8: no Date header, two Received headers.
    raw = (b"Received: from a.example.com by b.example.com; Sat, 09 Mar 2024 10:00:00 +0800\r\n"
           b"Received: from c.example.com by a.example.com; Sat, 09 Mar 2024 09:00:00 +0800\r\n"
           b"Subject: no date\r\nFrom: n@example.com\r\n\r\nbody\r\n")
    out.append((raw, ts(2024, 3, 9, 2, 0, 0)))
    # 9: a broken base64 attachment.
    raw = (b"Subject: broken\r\nFrom: b@example.com\r\nDate: Sun, 10 Mar 2024 10:00:00 +0800\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
           b"--XX\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
           b"--XX\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
           b"Content-Disposition: attachment; filename=bad.pdf\r\n\r\n!!!*** not base64 ***\r\n--XX--\r\n")
    out.append((raw, ts(2024, 3, 10, 2, 0, 0)))
    # 10: disposition forms: no filename, ATTACHMENT in capitals, inline with and without a name,
    #     a name parameter without Content-Disposition.
    raw = (b"Subject: dispositions\r\nFrom: d@example.com\r\nDate: Mon, 11 Mar 2024 10:00:00 +0800\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=YY\r\n\r\n"
           b"--YY\r\nContent-Type: text/plain; charset=gbk\r\n\r\n" + "中文正文".encode("gbk") + b"\r\n"
           b"--YY\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment\r\n\r\nAAAA\r\n"
           b"--YY\r\nContent-Type: application/pdf\r\nContent-Disposition: ATTACHMENT; filename=\"caps.pdf\"\r\n\r\nBBBB\r\n"
           b"--YY\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n\r\nCCCC\r\n"
           b"--YY\r\nContent-Type: image/png\r\nContent-Disposition: inline\r\n\r\nDDDD\r\n"
           b"--YY\r\nContent-Type: application/pdf; name=\"noname.pdf\"\r\n\r\nEEEE\r\n"
           b"--YY--\r\n")
    out.append((raw, ts(2024, 3, 11, 2, 0, 0)))
    return out


def main():
    root = sys.argv[1]
    for user in ("kvr", "empty", "bench"):
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(root, user, "Maildir", sub), exist_ok=True)
    for i, (data, when) in enumerate(mails(), 1):
        data = data.replace(b"\r\n", b"\n")
        path = os.path.join(root, "kvr", "Maildir", "cur", "%d.%06d.fixture:2," % (when, i))
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (when, when))


if __name__ == "__main__":
    main()
