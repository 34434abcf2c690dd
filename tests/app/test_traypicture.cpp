#include "appfixture.h"
#include "ui/TrayPicture.h"

#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace {

// A plain picture, so that what the emblems add stands out.
QIcon Plain() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48}) {
        QPixmap p(size, size);
        p.fill(QColor(0xf0, 0xe0, 0x40));
        icon.addPixmap(p);
    }
    return icon;
}

// How many pixels of the square of Image around X, Y (a quarter of its size) are near Colour.
int Near(const QImage& Image, double X, double Y, const QColor& Colour) {
    const int r = std::max(1, Image.width() / 8);
    const int cx = static_cast<int>(X * Image.width()), cy = static_cast<int>(Y * Image.height());
    int n = 0;
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            const QColor c = Image.pixelColor(std::clamp(x, 0, Image.width() - 1),
                                              std::clamp(y, 0, Image.height() - 1));
            n += std::abs(c.red() - Colour.red()) + std::abs(c.green() - Colour.green()) +
                     std::abs(c.blue() - Colour.blue()) <
                 90;
        }
    return n;
}

TEST(TrayPicture, EmblemsAndTheCountAtEverySize) {
    apptest::EnsureApplication();
    const QIcon base = Plain();
    // Nothing to add: the picture itself, so the tray gets exactly the stored pixels.
    EXPECT_EQ(DecorateTrayIcon(base, {}).cacheKey(), base.cacheKey());

    const QColor red(0xd3, 0x2f, 0x2f), grey(0x61, 0x61, 0x61), blue(0x15, 0x65, 0xc0),
        yellow(0xf0, 0xe0, 0x40);
    for (int size : {16, 22, 24, 32, 44, 64}) {
        SCOPED_TRACE(size);
        const QImage plain = DecorateTrayIcon(base, {}).pixmap(size).toImage();
        const QImage trouble = DecorateTrayIcon(base, {false, true, 0}).pixmap(size).toImage();
        const QImage stopped = DecorateTrayIcon(base, {true, false, 0}).pixmap(size).toImage();
        const QImage count = DecorateTrayIcon(base, {false, false, 7}).pixmap(size).toImage();
        const QImage all = DecorateTrayIcon(base, {true, true, 120}).pixmap(size).toImage();
        ASSERT_EQ(trouble.size(), QSize(size, size));
        // Each mark in its corner, the rest of the picture left as it was.
        EXPECT_GT(Near(trouble, 0.75, 0.75, red), 0);
        EXPECT_EQ(Near(trouble, 0.25, 0.25, red), 0);
        EXPECT_GT(Near(trouble, 0.25, 0.25, yellow), 0);
        EXPECT_GT(Near(stopped, 0.22, 0.78, grey), 0);
        EXPECT_EQ(Near(stopped, 0.78, 0.78, grey), 0);
        EXPECT_GT(Near(count, 0.85, 0.2, blue), 0);
        EXPECT_EQ(Near(count, 0.25, 0.78, blue), 0);
        // The digits are drawn in white on the badge.
        EXPECT_GT(Near(count, 0.82, 0.25, Qt::white), 0);
        EXPECT_GT(Near(all, 0.75, 0.75, red), 0);
        EXPECT_GT(Near(all, 0.22, 0.78, grey), 0);
        EXPECT_GT(Near(all, 0.85, 0.2, blue), 0);
        EXPECT_NE(count, DecorateTrayIcon(base, {false, false, 8}).pixmap(size).toImage());
        EXPECT_NE(plain, trouble);
    }
    for (auto [n, text] : {std::pair<std::int64_t, const char*>{1, "1"},
                           {42, "42"},
                           {99, "99"},
                           {100, "99+"},
                           {4294967295, "99+"}})
        EXPECT_EQ(TrayCountText(n), text) << n;
}

} // namespace
