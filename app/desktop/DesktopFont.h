// The desktop's font size against the one the windows' fixed places were made for: 8 pt at 96
// dots an inch.
#pragma once

class QRect;
class QScreen;

struct TDesktopFont {
    // The desktop's font over the design size, in pixels; 1 while the desktop's font is no larger
    // than Qt's own default of 9 pt (what a desktop without a font setting gets), up to which the
    // fixed places are kept as they were made.
    double Scale = 1;
    // The screen's logical dots an inch.
    double Dpi = 96;

    bool Scaled() const noexcept { return Scale > 1; }
    // The point size that draws as large, on this screen, as DesignPoints at 96 dots an inch
    // scaled by Factor.
    double Points(double DesignPoints, double Factor) const noexcept {
        return DesignPoints * Factor * 96 / Dpi;
    }
};

// The application's font (the platform theme sets it from the desktop) on Screen, or on the
// primary screen without one.
TDesktopFont DesktopFont(const QScreen* Screen = nullptr);

// Design scaled by Factor, each edge rounded on its own, so rectangles that touch stay touching
// and never come to overlap.
QRect ScaledRect(const QRect& Design, double Factor);
