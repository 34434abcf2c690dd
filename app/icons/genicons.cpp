// Draws the program's pictures as PNG files (run by hand; the PNGs are kept in the tree):
//   g++ -std=c++20 -fPIC genicons.cpp $(pkg-config --cflags --libs Qt6Gui) -o genicons &&
//   ./genicons .
// Every picture is drawn on a 32-unit grid and rendered at each size it is used at, so the tray
// (22-24 px on a Linux panel) and the tool bar (16 px) get sharp pixels, not scaled ones.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

using Draw = std::function<void(QPainter&)>;

const QColor Outline(0x2f, 0x3e, 0x4e);

// Half of the 2-unit pen falls outside the rectangle, so the envelope covers x 2 to 30 and y 6 to
// 27 and stays inside the grid.
void Envelope(QPainter& p, const QColor& body, const QColor& flap) {
    const QRectF r(3, 7, 26, 19);
    p.setPen(QPen(Outline, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(body);
    p.drawRoundedRect(r, 2, 2);
    QPainterPath v;
    // The flap runs (4,8), (16,18), (28,8). The path stays open: the brush still fills the
    // triangle, but no stroke is added along the top, where the body's outline already runs.
    v.moveTo(r.left() + 1, r.top() + 1);
    v.lineTo(r.center().x(), r.top() + 11);
    v.lineTo(r.right() - 1, r.top() + 1);
    p.setBrush(flap);
    p.drawPath(v);
}

// Call it after Envelope, as it covers that picture's upper right corner. With half the white pen
// the circle reaches radius 8, so it ends exactly at the grid's right edge (24 + 8 = 32).
void Badge(QPainter& p, const QColor& fill) {
    p.setPen(QPen(Qt::white, 2.0));
    p.setBrush(fill);
    p.drawEllipse(QPointF(24, 9), 7, 7);
}

void Refresh(QPainter& p, QPointF c, double radius, const QColor& colour, double width) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour, width, Qt::SolidLine, Qt::FlatCap));
    const QRectF box(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius);
    // Qt takes arc angles in sixteenths of a degree, counterclockwise from three o'clock. This arc
    // runs from 30 to 280 degrees and leaves a gap of 110.
    p.drawArc(box, 30 * 16, 250 * 16);
    // Arrow head at the start of the arc.
    const double a = 30.0 * M_PI / 180.0;
    // The sine is subtracted because y grows downwards. For centre (24,9) and radius 3.6 the point
    // is about (27.1, 7.2); the head's corners are offsets in parts of the radius, so the head
    // scales with the arc.
    const QPointF tip(c.x() + radius * std::cos(a), c.y() - radius * std::sin(a));
    QPainterPath head;
    head.moveTo(tip + QPointF(-radius * 0.9, -radius * 0.15));
    head.lineTo(tip + QPointF(radius * 0.35, radius * 0.55));
    head.lineTo(tip + QPointF(radius * 0.45, -radius * 0.85));
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(head);
}

const Draw Idle = [](QPainter& p) {
    Envelope(p, QColor(0xe4, 0xea, 0xf1), QColor(0xc9, 0xd3, 0xde));
};

const Draw Hot = [](QPainter& p) {
    Envelope(p, QColor(0xff, 0xf4, 0xc2), QColor(0xf6, 0xd3, 0x5b));
    Badge(p, QColor(0xe0, 0x3a, 0x2f));
};

const Draw Checking = [](QPainter& p) {
    Envelope(p, QColor(0xe4, 0xea, 0xf1), QColor(0xc9, 0xd3, 0xde));
    Badge(p, QColor(0x1e, 0x6f, 0xd9));
    // Drawn last, or the badge would cover the white arrow.
    Refresh(p, QPointF(24, 9), 3.6, Qt::white, 1.8);
};

const Draw Start = [](QPainter& p) {
    QPainterPath t;
    t.moveTo(9, 5);
    t.lineTo(27, 16);
    t.lineTo(9, 27);
    t.closeSubpath();
    p.setPen(QPen(QColor(0x1b, 0x5e, 0x20), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0x43, 0xa0, 0x47));
    p.drawPath(t);
};

const Draw Stop = [](QPainter& p) {
    p.setPen(QPen(QColor(0x8e, 0x1b, 0x1b), 2.0));
    p.setBrush(QColor(0xe0, 0x3a, 0x2f));
    p.drawRoundedRect(QRectF(6, 6, 20, 20), 3, 3);
};

const Draw Exit = [](QPainter& p) {
    p.setPen(QPen(Outline, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0xd7, 0xc3, 0xa3));
    p.drawRect(QRectF(4, 4, 14, 24));
    p.setPen(QPen(QColor(0xc6, 0x28, 0x28), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(12, 16), QPointF(27, 16));
    p.drawLine(QPointF(22, 11), QPointF(27, 16));
    p.drawLine(QPointF(22, 21), QPointF(27, 16));
};

const Draw Options = [](QPainter& p) {
    const QPointF c(16, 16);
    QPainterPath gear;
    for (int i = 0; i < 8; ++i) {
        // Each of the eight teeth is 22 degrees wide at radius 14, followed by one valley point at
        // radius 10 halfway to the next tooth. For i = 1 the tooth spans 34 to 56 degrees and the
        // valley lies at 67.5.
        const double a0 = (i * 45.0 - 11) * M_PI / 180.0;
        const double a1 = (i * 45.0 + 11) * M_PI / 180.0;
        const QPointF p0(c.x() + 14 * std::cos(a0), c.y() + 14 * std::sin(a0));
        const QPointF p1(c.x() + 14 * std::cos(a1), c.y() + 14 * std::sin(a1));
        if (i == 0)
            gear.moveTo(p0);
        else
            gear.lineTo(p0);
        gear.lineTo(p1);
        const double a2 = (i * 45.0 + 22.5) * M_PI / 180.0;
        gear.lineTo(QPointF(c.x() + 10 * std::cos(a2), c.y() + 10 * std::sin(a2)));
    }
    gear.closeSubpath();
    gear.addEllipse(c, 4.5, 4.5);
    // With the odd-even rule the circle inside the gear outline counts as outside the shape, so
    // the hub stays a transparent hole.
    gear.setFillRule(Qt::OddEvenFill);
    p.setPen(QPen(Outline, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(0x90, 0xa4, 0xae));
    p.drawPath(gear);
};

const Draw CheckNow = [](QPainter& p) {
    Envelope(p, QColor(0xe4, 0xea, 0xf1), QColor(0xc9, 0xd3, 0xde));
    Badge(p, QColor(0x2e, 0x9d, 0x3a));
    Refresh(p, QPointF(24, 9), 3.6, Qt::white, 1.8);
};

const Draw Show = [](QPainter& p) {
    p.setPen(QPen(Outline, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(3, 5, 26, 22));
    p.setBrush(QColor(0x1e, 0x6f, 0xd9));
    p.drawRect(QRectF(3, 5, 26, 6));
};

bool Render(const QString& folder, const char* name, const Draw& draw,
            std::initializer_list<int> sizes) {
    for (int size : sizes) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has uninitialised pixels, so it must be cleared before anything is drawn
        // over it.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // The pictures keep their grid coordinates at every size: at 16 pixels the factor is 0.5
        // and a 2-unit pen is 1 pixel wide, at 48 it is 1.5 and the pen is 3 pixels wide.
        p.scale(size / 32.0, size / 32.0);
        draw(p);
        // The painter has to finish with the image before the image is saved.
        p.end();
        const QString file =
            QStringLiteral("%1/%2-%3.png").arg(folder, QLatin1String(name)).arg(size);
        if (!image.save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Set before the application object exists, because Qt picks its platform plugin during
    // construction. Offscreen lets the tool run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const auto tray = {16, 22, 24, 32, 48};
    const auto action = {16, 32};
    // The chain stops at the first picture that cannot be written, and files saved before it stay.
    // A full run writes 27 files: three pictures at five sizes and six at two.
    const bool ok =
        Render(folder, "mainicon", Idle, tray) && Render(folder, "hoticon", Hot, tray) &&
        Render(folder, "checkicon", Checking, tray) && Render(folder, "start", Start, action) &&
        Render(folder, "stop", Stop, action) && Render(folder, "exit", Exit, action) &&
        Render(folder, "options", Options, action) &&
        Render(folder, "checknow", CheckNow, action) && Render(folder, "show", Show, action);
    return ok ? 0 : 1;
}
