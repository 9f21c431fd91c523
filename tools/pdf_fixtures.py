#!/usr/bin/python3
"""Generates the small PDF fixtures of the PDF-text and folio tests.

    pdf_fixtures.py <out dir>            the committed fixtures (tests/fixtures/pdf)
    pdf_fixtures.py --bench N <out dir>  N one-page folio and invoice PDFs for the benchmark

Two font set-ups: the non-embedded STSong-Light CID font (UniGB-UCS2-H), as
most e-invoices use it (readers need poppler-data / the CMap fix), and an
embedded TrueType subset of WenQuanYi Zen Hei.
"""
import os
import sys

from reportlab.lib.pagesizes import A4
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.cidfonts import UnicodeCIDFont
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

ZENHEI = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"


def register_fonts():
    pdfmetrics.registerFont(UnicodeCIDFont("STSong-Light"))
    pdfmetrics.registerFont(TTFont("ZenHei", ZENHEI, subfontIndex=0))


def draw(path, rows, font, title="folio"):
    """rows: list of lists of (x, text); one list per visual row, top to bottom."""
    c = canvas.Canvas(path, pagesize=A4, invariant=1, pageCompression=1)
    c.setTitle(title)
    c.setFont(font, 10)
    y = A4[1] - 60
    for row in rows:
        for x, text in row:
            c.drawString(x, y, text)
        y -= 16
    c.showPage()
    c.save()


def one(*texts):
    return [(60, t) for t in texts[:1]] + [(60 + 200 * i, t) for i, t in enumerate(texts) if i > 0]


HILTON = [
    one("深圳希尔顿酒店 Hilton Shenzhen"),
    one("Guest Name"), one("张三"),
    one("Room No."), one("1808"),
    one("Arrival", "2024-05-01"),
    one("Departure"), one("2024-05-03"),
    one("Accnt No."), one("12345678"),
    one("05/01/24 房费 588.00"),
    one("05/02/24 洗衣 30.00"),
    one("Balance"), one("618.00"),
    one("Total CNY 618.00"),
]

URCOVE = [
    one("上海静安逸扉酒店 UrCove"),
    one("宾客姓名/Guest Name: 李四"),
    one("房间号码/Room No. 1208"),
    one("中央预订号/CRS No. 2024030112345"),
    one("到店时间/Arrival 2024/03/01 14:00"),
    one("离店时间/Departure 2024/03/03 12:00"),
    one("2024-03-01"),
    one("ROOM CHARGE 房费 398.00"),
    one("2024-03-02 ROOM CHARGE 房费 398.00"),
    one("2024-03-03 Manual Credit 手工信用卡 -796.00"),
    one("Total 796.00"),
]

CROWNE = [
    one("深圳皇冠假日酒店"),
    one("Crowne Plaza Shenzhen"),
    one("F#:30012 NL:1203 FA:2024-05-01 FC:2024-05-03"),
    one("Mr. Wang Wei"),
    one("05/01/24 房费 480.00 CNY"),
    one("05/02/24 房费 480.00 CNY"),
    one("05/02/24 预授权 Pre-Auth 2,000.00"),
    one("TOTAL CNY 960.00"),
]

INVOICE = [
    one("电子发票（增值税专用发票）"),
    one("发票号码: 24440000000000000001"),
    one("开票日期: 2024年03月05日"),
    one("购买方名称: 某某科技有限公司"),
    one("销售方名称: 上海浦江饭店有限公司"),
    one("项目名称 住宿服务*住宿费 金额 1207.55 税额 72.45"),
    one("价税合计(小写): ¥1,280.00"),
]

FLIGHT = [
    one("航空运输电子客票行程单"),
    one("旅客姓名: 王五", "有效身份证件号码: 110101199001011234"),
    one("自 北京首都 T3", "CA1501 Y 2024-05-01 08:00"),
    one("至 上海虹桥 T2"),
    one("票价: CNY 1,130.00", "燃油附加费: 0.00", "民航发展基金: 50.00"),
    one("合计: CNY 1,180.00"),
    one("电子客票号码: 999-1234567890"),
]


def committed(out):
    os.makedirs(out, exist_ok=True)
    draw(os.path.join(out, "folio_hilton_stsong.pdf"), HILTON, "STSong-Light")
    draw(os.path.join(out, "folio_urcove_embedded.pdf"), URCOVE, "ZenHei")
    draw(os.path.join(out, "folio_crowne_stsong.pdf"), CROWNE, "STSong-Light")
    draw(os.path.join(out, "invoice_hotel_stsong.pdf"), INVOICE, "STSong-Light", title="invoice")
    draw(os.path.join(out, "flight_itinerary_stsong.pdf"), FLIGHT, "STSong-Light", title="itinerary")


def bench(n, out):
    os.makedirs(out, exist_ok=True)
    for i in range(n):
        if i % 2 == 0:
            rows = [r[:] for r in HILTON]
            rows[4] = one(str(1000 + i % 9000))
            draw(os.path.join(out, f"folio_{i:04d}.pdf"), rows, "STSong-Light")
        else:
            rows = [r[:] for r in INVOICE]
            rows[6] = one(f"价税合计(小写): ¥{100 + i}.00")
            draw(os.path.join(out, f"invoice_{i:04d}.pdf"), rows, "STSong-Light", title="invoice")


def main(argv):
    register_fonts()
    if len(argv) == 4 and argv[1] == "--bench":
        bench(int(argv[2]), argv[3])
    elif len(argv) == 2:
        committed(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
