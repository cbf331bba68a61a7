// The icons an install puts into the theme against the drawings they are made from: the 16 and
// 32 px PNGs are the window icons pixel for pixel, the larger ones the scalable drawing as
// rsvg-convert renders it, and the scalable drawing is the same picture as the window icons.
// A drawing changed without running scripts/make-icons fails here.
#include "helpers/skip.h"
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kResources = QStringLiteral(KELMORA_SOURCE_DIR "/resources/");

QImage load(const QString &path)
{
    return QImage(path).convertToFormat(QImage::Format_ARGB32);
}

// Renders icon.svg at size x size with rsvg-convert; a null image when the tool is missing.
QImage renderSvg(int size, QTemporaryDir &dir)
{
    if (QStandardPaths::findExecutable(QStringLiteral("rsvg-convert")).isEmpty())
        return {};
    const QString out = dir.filePath(QStringLiteral("icon%1.png").arg(size));
    const int rc = QProcess::execute(QStringLiteral("rsvg-convert"),
                                     {QStringLiteral("--width"), QString::number(size), QStringLiteral("--height"),
                                      QString::number(size), QStringLiteral("--output"), out,
                                      kResources + QStringLiteral("icon.svg")});
    return rc == 0 ? load(out) : QImage();
}

// How many pixels differ by more than tolerance in a channel (alpha included); pixels transparent
// in both count as equal whatever their colour.
int differingPixels(const QImage &a, const QImage &b, int tolerance)
{
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (qAlpha(p) == 0 && qAlpha(q) == 0)
                continue;
            const int d = qMax(qMax(qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q))),
                               qMax(qAbs(qBlue(p) - qBlue(q)), qAbs(qAlpha(p) - qAlpha(q))));
            if (d > tolerance)
                ++count;
        }
    }
    return count;
}

} // namespace

class TestIcons : public QObject {
    Q_OBJECT
private slots:
    void pngMatchesItsDrawing_data();
    void pngMatchesItsDrawing();
    void svgIsTheWindowIconsPicture_data();
    void svgIsTheWindowIconsPicture();
};

void TestIcons::pngMatchesItsDrawing_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("source");
    QTest::newRow("16 px") << 16 << "icon16.xpm";
    QTest::newRow("32 px") << 32 << "icon32.xpm";
    QTest::newRow("48 px") << 48 << "icon.svg";
    QTest::newRow("256 px") << 256 << "icon.svg";
}

void TestIcons::pngMatchesItsDrawing()
{
    QFETCH(int, size);
    QFETCH(QString, source);
    const QImage png = load(kResources + QStringLiteral("icon%1.png").arg(size));
    QCOMPARE(png.size(), QSize(size, size));
    // Transparent around the picture, as a theme icon must be.
    QCOMPARE(qAlpha(png.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(png.pixel(size - 1, 0)), 0);

    QImage expected;
    QTemporaryDir dir;
    if (source.endsWith(QStringLiteral(".xpm"))) {
        expected = load(kResources + source);
    } else {
        expected = renderSvg(size, dir);
        if (expected.isNull())
            KELMORA_SKIP_MISSING("no rsvg-convert");
    }
    QCOMPARE(expected.size(), png.size());
    // The same renderer gives the same pixels; a small tolerance allows for another version of it.
    QCOMPARE(differingPixels(png, expected, source.endsWith(QStringLiteral(".xpm")) ? 0 : 8), 0);
}

void TestIcons::svgIsTheWindowIconsPicture_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("16 px") << 16;
    QTest::newRow("32 px") << 32;
}

void TestIcons::svgIsTheWindowIconsPicture()
{
    // The hand-drawn icons are hinted to the pixel grid, so edges differ; the shapes and colours
    // must still be the same. Measured: the drawings are 19% (16 px) and 5% (32 px) of their
    // pixels apart, the window icon mirrored or with red and blue swapped over half.
    QFETCH(int, size);
    QTemporaryDir dir;
    const QImage svg = renderSvg(size, dir);
    if (svg.isNull())
        KELMORA_SKIP_MISSING("no rsvg-convert");
    const QImage xpm = load(kResources + QStringLiteral("icon%1.xpm").arg(size));
    const int apart = differingPixels(svg, xpm, 100);
    QVERIFY2(apart <= size * size * 3 / 10, qPrintable(QStringLiteral("%1 pixels far apart").arg(apart)));
}

QTEST_GUILESS_MAIN(TestIcons)
#include "test_icons.moc"
