#pragma once

#include "core/mscoreexport.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ms {

// The 255-byte string of the mail library. Every assignment cuts the value to MaxLength bytes, so
// a field declared as a short string can never hold more; no code cuts by hand. A cut that would
// fall inside a UTF-8 character (a lead byte with all its continuation bytes) is made before that
// character instead, so that UTF-8 text stays UTF-8; other bytes are cut at MaxLength as they
// stand.
class MSCORE_EXPORT ShortString {
public:
    // The most bytes a short string holds.
    static constexpr std::size_t MaxLength = 255;

    ShortString() = default;
    // Takes value, cut to MaxLength bytes (a null pointer gives an empty string).
    ShortString(std::string_view value) : FValue(Cut(value)) {}
    ShortString(const std::string& value) : FValue(Cut(value)) {}
    ShortString(const char* value)
        : FValue(Cut(value ? std::string_view(value) : std::string_view())) {}

    // Assigns value, cut to MaxLength bytes.
    ShortString& operator=(std::string_view value) {
        FValue = Cut(value);
        return *this;
    }
    ShortString& operator=(const std::string& value) { return *this = std::string_view(value); }
    ShortString& operator=(const char* value) {
        return *this = (value ? std::string_view(value) : std::string_view());
    }

    // Appends as much of value as still fits (never part of a UTF-8 character).
    ShortString& operator+=(std::string_view value) {
        FValue.append(value.substr(0, CutPoint(value, MaxLength - FValue.size())));
        return *this;
    }

    // The bytes held, as a standard string.
    const std::string& str() const noexcept { return FValue; }
    operator const std::string&() const noexcept { return FValue; }
    // The usual string queries.
    const char* c_str() const noexcept { return FValue.c_str(); }
    std::size_t size() const noexcept { return FValue.size(); }
    std::size_t length() const noexcept { return FValue.size(); }
    bool empty() const noexcept { return FValue.empty(); }
    // The byte at index i.
    char operator[](std::size_t i) const { return FValue[i]; }

    // Compares the bytes held.
    friend bool operator==(const ShortString& a, const ShortString& b) {
        return a.FValue == b.FValue;
    }
    friend bool operator==(const ShortString& a, std::string_view b) { return a.FValue == b; }

private:
    // Where value is cut to fit Room bytes: Room itself, or the start of the UTF-8 character that
    // would be split there.
    static std::size_t CutPoint(std::string_view value, std::size_t Room) {
        if (value.size() <= Room)
            return value.size();
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(value[i]); };
        // The cut splits a character only when a continuation byte follows it.
        if ((byte(Room) & 0xC0) != 0x80)
            return Room;
        std::size_t lead = Room;
        while (lead > 0 && Room - lead < 3 && (byte(lead - 1) & 0xC0) == 0x80)
            --lead;
        if (lead == 0)
            return Room;
        --lead;
        const unsigned char b = byte(lead);
        const std::size_t length = b >= 0xF0 && b <= 0xF4   ? 4
                                   : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xC2 && b <= 0xDF ? 2
                                                            : 0;
        // Only a whole, well-formed character that the cut would split is kept out.
        if (length == 0 || lead + length <= Room || lead + length > value.size())
            return Room;
        for (std::size_t i = lead + 1; i < lead + length; ++i)
            if ((byte(i) & 0xC0) != 0x80)
                return Room;
        return lead;
    }
    static std::string Cut(std::string_view value) {
        return std::string(value.substr(0, CutPoint(value, MaxLength)));
    }
    std::string FValue;
};

// The value as it would be after assignment to a short string.
inline std::string ToShort(std::string_view value) {
    return ShortString(value).str();
}

} // namespace ms
