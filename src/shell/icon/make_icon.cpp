// Draws the program's icon and writes it as an .ico file (run at build time).
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico [OUTPUT.png]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const int n = 256;
    QImage img(n, n, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // A blue tile with a white V and a cyan arc: the program's palette.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, n - 16, n - 16), 44, 44);
    p.fillPath(tile, QColor(0x00, 0x5B, 0x99));
    QPen arc(QColor(0x00, 0xAE, 0xEF), 18, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    p.drawArc(QRectF(44, 40, n - 88, n - 88), 30 * 16, 120 * 16);
    QPainterPath v;
    v.moveTo(62, 84);
    v.lineTo(n / 2.0, 206);
    v.lineTo(n - 62, 84);
    QPen vpen(Qt::white, 30, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(vpen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(v);
    p.end();

    const QImage out = img.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                           .convertToFormat(QImage::Format_ARGB32);
    QImageWriter w(QString::fromLocal8Bit(argv[1]), "ico");
    if (!w.write(out)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[1], qPrintable(w.errorString()));
        return 1;
    }
    // The full-size picture for Linux desktops' launchers.
    if (argc >= 3 && !img.convertToFormat(QImage::Format_ARGB32).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
