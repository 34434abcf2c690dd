#pragma once

#include "core/mscoreexport.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ms {

// The 255-byte string of the mail library. Every assignment cuts the value to MaxLength bytes, so
// a field declared as a short string can never hold more; no code cuts by hand.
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

    // Appends as much of value as still fits.
    ShortString& operator+=(std::string_view value) {
        FValue.append(value.substr(0, MaxLength - FValue.size()));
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
    static std::string Cut(std::string_view value) {
        return std::string(value.substr(0, MaxLength));
    }
    std::string FValue;
};

// The value as it would be after assignment to a short string.
inline std::string ToShort(std::string_view value) {
    return ShortString(value).str();
}

} // namespace ms
