/*
 * Turns a TServiceStatus value into a readable text and a JSON object. Text and Json walk the
 * mailboxes in their given order and append to one string, with the helpers above them wording
 * counts and times. Both take calendar fields from Local, which works from the offset stored with
 * each moment, so the result does not depend on the time zone of the process. Names and errors
 * pass through EscapeControls in both forms, and Json then quotes them with AppendJsonString.
 */
#include "service/ServiceStatus.h"

#include "core/msstrutils.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace ServiceStatus {

namespace {

struct TLocal {
    int Year, Month, Day, Hour, Minute, Second;
};

TLocal Local(const TStatusTime& Time) {
    using namespace std::chrono;
    // The offset is added first and the sum is then split as if it were UTC, which gives the local
    // wall clock.
    const sys_seconds at{seconds(Time.Utc + Time.Offset)};
    // floor rounds towards the past, also before the epoch: Utc 0 with Offset -3600 gives
    // 1969-12-31 and 23:00:00. Truncation would give day 0 and a negative time of day.
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss<seconds> clock{at - day};
    return {static_cast<int>(date.year()),
            static_cast<int>(static_cast<unsigned>(date.month())),
            static_cast<int>(static_cast<unsigned>(date.day())),
            static_cast<int>(clock.hours().count()),
            static_cast<int>(clock.minutes().count()),
            static_cast<int>(clock.seconds().count())};
}

std::string LocalText(const TStatusTime& Time) {
    const TLocal t = Local(Time);
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
    return out;
}

// The length of the well-formed UTF-8 sequence at Text[At], 0 when there is none.
std::size_t Utf8Length(const std::string& Text, std::size_t At) {
    // Bytes are compared as unsigned, since a plain char may be negative from 0x80 up. At must be
    // below Text.size().
    const auto byte = [&Text](std::size_t I) { return static_cast<unsigned char>(Text[I]); };
    const unsigned char c = byte(At);
    std::size_t length = 0;
    // These bounds are for the second byte alone, where some lead bytes narrow the range; later
    // bytes may be anything from 0x80 to 0xBF.
    unsigned char low = 0x80, high = 0xBF;
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. A continuation byte
    // in the lead position falls through to 0 as well.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0; // no overlong forms
        if (c == 0xED)
            high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        if (c == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its further bytes are read. The
    // complete E2 82 AC passes all the checks and gives 3.
    if (At + length > Text.size())
        return 0;
    if (byte(At + 1) < low || byte(At + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(At + i) < 0x80 || byte(At + i) > 0xBF)
            return 0;
    return length;
}

void AppendJsonString(std::string& Out, const std::string& Text) {
    Out += '"';
    for (std::size_t i = 0; i < Text.size();) {
        const unsigned char c = static_cast<unsigned char>(Text[i]);
        // Quotes, backslashes and control characters must be caught before Utf8Length, which
        // accepts every byte below 0x80 as a sequence of one.
        if (c == '"' || c == '\\') {
            Out += '\\';
            Out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            Out += escaped;
            ++i;
        } else if (const std::size_t n = Utf8Length(Text, i); n > 0) {
            Out.append(Text, i, n);
            i += n;
        } else {
            // Just one byte is skipped, so a good character right after a bad byte survives. E2 82
            // at the end of the text gives two replacement characters, one for each byte.
            Out += "\\ufffd";
            ++i;
        }
    }
    Out += '"';
}

// An unknown value is written as null, which keeps it apart from a known 0.
template <typename T> void AppendOptional(std::string& Out, const std::optional<T>& Value) {
    if (Value)
        Out += std::to_string(*Value);
    else
        Out += "null";
}

std::string Plural(std::int64_t Count, const char* One, const char* Many) {
    if (Count == 1)
        return std::string("1 ") + One;
    return std::to_string(Count) + " " + Many;
}

std::string CountText(const TMailboxStatus& Box) {
    // The order matters: an error hides any counts, and an IMAP mailbox prefers its unread count.
    // Without one, or with the protocol unknown, the total is used. One unread and none new reads
    // "1 unread message, 0 new".
    if (Box.Error)
        return "error";
    if (Box.Imap.value_or(false) && Box.Unread)
        return Plural(*Box.Unread, "unread message", "unread messages") + ", " +
               std::to_string(Box.New) + " new";
    if (Box.Count)
        return (*Box.Count == 0 ? std::string("no messages")
                                : Plural(*Box.Count, "message", "messages")) +
               ", " + std::to_string(Box.New) + " new";
    return "not checked yet";
}

std::string NextText(TServiceState State, const TMailboxStatus& Box) {
    // A set time wins over everything else, then a check under way; the service's state explains
    // the rest.
    if (Box.NextCheck)
        return "next check " + LocalText(*Box.NextCheck);
    if (Box.Checking)
        return "checking now";
    switch (State) {
    case TServiceState::Running:
    case TServiceState::Checking:
        return "next check after this round";
    case TServiceState::Stopped:
        return "stopped";
    case TServiceState::WaitingForNetwork:
        return "waiting for the network";
    case TServiceState::Sleeping:
        return "sleeping";
    }
    return {};
}

} // namespace

// Json puts these names between quotes without escaping, so they must not contain quotes,
// backslashes or control characters. Scripts compare them, so a changed name changes the format.
const char* StateName(TServiceState State) {
    switch (State) {
    case TServiceState::Running:
        return "running";
    case TServiceState::Stopped:
        return "stopped";
    case TServiceState::Checking:
        return "checking";
    case TServiceState::WaitingForNetwork:
        return "waiting_for_network";
    case TServiceState::Sleeping:
        return "sleeping";
    }
    return "stopped";
}

std::string IsoTime(const TStatusTime& Time) {
    const TLocal t = Local(Time);
    // The sign is printed on its own and the parts come from the absolute value. An Offset of
    // -12600 is 210 minutes and gives "-03:30"; 0 gives "+00:00".
    const int offset = std::abs(Time.Offset) / 60;
    char out[48];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", t.Year, t.Month,
                  t.Day, t.Hour, t.Minute, t.Second, Time.Offset < 0 ? '-' : '+', offset / 60,
                  offset % 60);
    return out;
}

std::string Text(const TServiceStatus& Status) {
    std::string out;
    for (const TMailboxStatus& box : Status.Mailboxes) {
        // Controls are escaped so that a line break in a name or an error does not split the
        // mailbox's line.
        out += ms::EscapeControls(box.Name) + ": " + CountText(box);
        if (box.LastCheck) {
            out += "; last check " + LocalText(*box.LastCheck) + " ";
            out += box.Error ? "failed: " + ms::EscapeControls(*box.Error) : std::string("ok");
        }
        out += "; " + NextText(Status.State, box) + "\n";
    }
    return out;
}

std::string Json(const TServiceStatus& Status) {
    std::string out = "{\"version\":" + std::to_string(Version) + ",\"state\":\"" +
                      StateName(Status.State) + "\",\"mailboxes\":[";
    bool first = true;
    for (const TMailboxStatus& box : Status.Mailboxes) {
        if (!first)
            out += ',';
        first = false;
        out += "{\"name\":";
        // EscapeControls runs first, then the JSON quoting: a backslash it writes is doubled here,
        // and a JSON reader gets back the text as escaped.
        AppendJsonString(out, ms::EscapeControls(box.Name));
        out += ",\"protocol\":";
        out += !box.Imap ? "null" : *box.Imap ? "\"imap\"" : "\"pop3\"";
        out += ",\"count\":";
        AppendOptional(out, box.Count);
        out += ",\"unread\":";
        AppendOptional(out, box.Unread);
        out += ",\"new\":" + std::to_string(box.New);
        out += ",\"checking\":";
        out += box.Checking ? "true" : "false";
        out += ",\"last_check\":";
        out += box.LastCheck ? "\"" + IsoTime(*box.LastCheck) + "\"" : std::string("null");
        out += ",\"next_check\":";
        out += box.NextCheck ? "\"" + IsoTime(*box.NextCheck) + "\"" : std::string("null");
        out += ",\"error\":";
        if (box.Error)
            AppendJsonString(out, ms::EscapeControls(*box.Error));
        else
            out += "null";
        out += '}';
    }
    out += "]}";
    return out;
}

} // namespace ServiceStatus
