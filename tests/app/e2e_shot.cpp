// Screenshots for the end-to-end test, from the framebuffer file Xvfb keeps (-fbdir, XWD
// format):
//   vorlent-app-shot <Xvfb_screen0> <out.png> <x> <y> <w> <h> [--icon]
// writes that part of the screen as PNG. With --icon the part is a tray icon on its panel:
// it prints the glyph's contrast against the panel and fails below 3:1.
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr qint64 maxFile = 256LL * 1024 * 1024;

quint32 be32(const uchar* p) {
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
}

// The screen as an image; a null image for anything that is not a 32-bit ZPixmap XWD.
QImage readXwd(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxFile) return {};
    const QByteArray data = file.read(maxFile);
    if (data.size() < 100) return {};
    const auto* d = reinterpret_cast<const uchar*>(data.constData());
    const quint32 headerSize = be32(d), version = be32(d + 4), format = be32(d + 8);
    const quint32 width = be32(d + 16), height = be32(d + 20), byteOrder = be32(d + 28);
    const quint32 bpp = be32(d + 44), bytesPerLine = be32(d + 48), ncolors = be32(d + 76);
    if (version != 7 || format != 2 || bpp != 32 || width == 0 || height == 0 || width > 16384 ||
        height > 16384 || bytesPerLine < width * 4)
        return {};
    const qint64 offset = qint64(headerSize) + qint64(ncolors) * 12;
    if (offset + qint64(bytesPerLine) * height > data.size()) return {};
    QImage image(int(width), int(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const uchar* line = d + offset + qint64(y) * bytesPerLine;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(int(y)));
        for (quint32 x = 0; x < width; ++x) {
            const uchar* p = line + x * 4;
            const quint32 v = byteOrder == 0 ? (quint32(p[3]) << 24) | (quint32(p[2]) << 16) |
                                                   (quint32(p[1]) << 8) | p[0]
                                             : be32(p);
            out[x] = qRgb((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
        }
    }
    return image;
}

double luminance(const QColor& c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The panel is the most common colour of the part; the glyph is what differs from it, in the
// upper part of the icon (a count badge sits at the bottom). The value is reached by at least
// a fifth of the glyph's pixels.
double glyphContrast(const QImage& icon, QColor* panelOut) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < icon.height(); ++y)
        for (int x = 0; x < icon.width(); ++x) ++counts[icon.pixel(x, y)];
    QRgb panel = 0;
    int best = -1;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > best) best = it.value(), panel = it.key();
    *panelOut = QColor(panel);
    std::vector<double> values;
    for (int y = 0; y < icon.height() * 2 / 5; ++y)
        for (int x = 0; x < icon.width(); ++x)
            if (icon.pixel(x, y) != panel)
                values.push_back(contrast(QColor(icon.pixel(x, y)), *panelOut));
    if (values.size() < 6) return 0;
    std::sort(values.begin(), values.end(), std::greater<>());
    return values[values.size() / 5];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 7) {
        std::fprintf(stderr, "usage: vorlent-app-shot <xwd> <out.png> <x> <y> <w> <h> [--icon]\n");
        return 2;
    }
    const QImage screen = readXwd(QString::fromLocal8Bit(argv[1]));
    if (screen.isNull()) {
        std::fprintf(stderr, "%s: not a 32-bit XWD screen\n", argv[1]);
        return 2;
    }
    const QRect part =
        QRect(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])) &
        screen.rect();
    if (part.isEmpty()) {
        std::fprintf(stderr, "the part lies off the screen\n");
        return 2;
    }
    const QImage shot = screen.copy(part);
    if (!shot.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 2;
    }
    if (argc > 7 && QByteArray(argv[7]) == "--icon") {
        QColor panel;
        const double c = glyphContrast(shot, &panel);
        std::printf("contrast %.1f on %s\n", c, qPrintable(panel.name()));
        return c >= 3.0 ? 0 : 1;
    }
    return 0;
}
