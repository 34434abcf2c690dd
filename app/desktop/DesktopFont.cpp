#include "desktop/DesktopFont.h"

#include <QApplication>
#include <QFont>
#include <QRect>
#include <QScreen>

#include <cmath>

namespace {

// Pixels of a point at 96 dots an inch.
constexpr double DesignPixelsPerPoint = 96.0 / 72.0;
constexpr double DesignPoints = 8;
// Qt's own default size: the fixed places have room for the desktops that keep it.
constexpr double UnscaledPoints = 9;

} // namespace

TDesktopFont DesktopFont(const QScreen* Screen) {
    TDesktopFont out;
    if (!Screen)
        Screen = QGuiApplication::primaryScreen();
    if (Screen && Screen->logicalDotsPerInchY() > 0)
        out.Dpi = Screen->logicalDotsPerInchY();
    const QFont font = QApplication::font();
    // A font may be given in points or in pixels.
    const double pixels =
        font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * out.Dpi / 72;
    if (pixels > UnscaledPoints * DesignPixelsPerPoint)
        out.Scale = pixels / (DesignPoints * DesignPixelsPerPoint);
    return out;
}

QRect ScaledRect(const QRect& Design, double Factor) {
    const auto at = [Factor](int Value) { return static_cast<int>(std::lround(Value * Factor)); };
    const int left = at(Design.x());
    const int top = at(Design.y());
    return QRect(left, top, at(Design.x() + Design.width()) - left,
                 at(Design.y() + Design.height()) - top);
}
