/*
 * Draws state emblems and a mail count over a base icon, once for each size in TrayPictureSizes.
 * DecorateTrayIcon paints the base into a transparent pixmap, then the stopped, trouble and count
 * marks in that order, and collects the results in one QIcon. The marks scale with the pixmap,
 * with minimums that keep them visible at small sizes.
 */
#include "ui/TrayPicture.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>

namespace {

const QColor TroubleColour(0xd3, 0x2f, 0x2f);
const QColor StoppedColour(0x61, 0x61, 0x61);
const QColor CountColour(0x15, 0x65, 0xc0);

// A round emblem filling Box, with a white rim that keeps it apart from the picture beneath.
void Disc(QPainter& P, const QRectF& Box, const QColor& Fill) {
    // A tenth of the width but at least one pixel: 32 gives 3.2, 8 gives 1. The half-pixel inset
    // below keeps a one-pixel rim inside Box.
    P.setPen(QPen(Qt::white, std::max(1.0, Box.width() / 10)));
    P.setBrush(Fill);
    P.drawEllipse(Box.adjusted(0.5, 0.5, -0.5, -0.5));
}

void DrawTrouble(QPainter& P, int Size) {
    // Half the picture, at least 8 pixels: at 16 the disc spans 8 to 16 both ways and its bars are
    // 1.5 wide.
    const double d = std::max(8.0, std::round(Size * 0.5));
    const QRectF box(Size - d, Size - d, d, d);
    Disc(P, box, TroubleColour);
    // An exclamation mark of two bars: crisp at 16 px, where a glyph would blur.
    const double w = std::max(1.5, d / 6);
    const double x = box.center().x() - w / 2;
    P.setPen(Qt::NoPen);
    P.setBrush(Qt::white);
    P.drawRect(QRectF(x, box.top() + d * 0.2, w, d * 0.4));
    P.drawRect(QRectF(x, box.top() + d * 0.68, w, w));
}

void DrawStopped(QPainter& P, int Size) {
    const double d = std::max(8.0, std::round(Size * 0.5));
    // The left corner leaves the right one to the trouble emblem; at 16 each is 8 wide, so they
    // meet without overlapping.
    const QRectF box(0, Size - d, d, d);
    Disc(P, box, StoppedColour);
    // A stop square.
    const double s = std::max(2.0, d * 0.36);
    P.setPen(Qt::NoPen);
    P.setBrush(Qt::white);
    P.drawRect(QRectF(box.center().x() - s / 2, box.center().y() - s / 2, s, s));
}

void DrawCount(QPainter& P, int Size, const QString& Text) {
    const int h = std::max(9, static_cast<int>(std::lround(Size * 0.56)));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    // A long count gets smaller digits rather than losing some of them.
    int pixels = h - 2;
    font.setPixelSize(pixels);
    // The 4 leaves two pixels at either side. Shrinking stops at 5 pixels, even if the text is
    // still too wide.
    while (pixels > 5 && QFontMetrics(font).horizontalAdvance(Text) + 4 > Size)
        font.setPixelSize(--pixels);
    // At least as wide as it is high, so a single digit sits in a circle.
    const int w = std::min(Size, std::max(h, QFontMetrics(font).horizontalAdvance(Text) + 4));
    const QRectF box(Size - w, 0, w, h);
    QPainterPath badge;
    badge.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), h / 2.0, h / 2.0);
    P.setPen(QPen(Qt::white, 1));
    P.setBrush(CountColour);
    P.drawPath(badge);
    P.setFont(font);
    P.setPen(Qt::white);
    P.drawText(box, Qt::AlignCenter, Text);
}

} // namespace

QString TrayCountText(std::int64_t Count) {
    return Count > 99 ? QStringLiteral("99+") : QString::number(Count);
}

QIcon DecorateTrayIcon(const QIcon& Base, const TTrayLook& Look) {
    if (!Look.Stopped && !Look.Trouble && Look.Count <= 0)
        return Base;
    QIcon icon;
    for (const int size : TrayPictureSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // QIcon may return a smaller pixmap than asked for; drawing into the full rectangle
        // stretches it.
        painter.drawPixmap(QRect(0, 0, size, size), Base.pixmap(QSize(size, size)));
        if (Look.Stopped)
            DrawStopped(painter, size);
        if (Look.Trouble)
            DrawTrouble(painter, size);
        // Drawn last, so the count stays on top where it overlaps the trouble emblem: at 16 the
        // badge reaches down to 9 and the emblem starts at 8.
        if (Look.Count > 0)
            DrawCount(painter, size, TrayCountText(Look.Count));
        // Painting has to end before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
