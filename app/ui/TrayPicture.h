// What the tray picture adds to the service's three pictures: an emblem while nothing is
// checked, an emblem while a mailbox's checks fail, and the count of mail.
#pragma once

#include <QIcon>
#include <QString>

#include <cstdint>

struct TTrayLook {
    bool Stopped = false;   // nothing is checked until Start
    bool Trouble = false;   // the last check of a mailbox failed
    std::int64_t Count = 0; // shown when above 0
    bool operator==(const TTrayLook&) const = default;
};

// The sizes the decorated picture is drawn at: the panels' sizes and their doubles.
inline constexpr int TrayPictureSizes[] = {16, 22, 24, 32, 44, 48, 64};

// Base itself when there is nothing to add; else Base drawn at each size with the stopped
// emblem (bottom left, grey), the trouble emblem (bottom right, red) and the count (top right).
QIcon DecorateTrayIcon(const QIcon& Base, const TTrayLook& Look);

// The count as drawn: the number up to 99, then "99+".
QString TrayCountText(std::int64_t Count);
