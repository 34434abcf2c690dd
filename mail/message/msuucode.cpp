#include "message/msuucode.h"

#include "core/msexcept.h"
#include "core/msshortstring.h"
#include "core/msstrutils.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace ms {

const char UUAlphabet[65] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";

namespace {

constexpr std::size_t LineBytes = 45; // bytes a UU line carries at most
constexpr std::size_t LineChars = 60; // data characters of a full line
constexpr std::uint8_t UUInvalid = 255;

constexpr std::array<std::uint8_t, 256> MakeUUValues() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = UUInvalid;
    table['`'] = 0;
    table[' '] = 0;
    for (int v = 1; v < 64; ++v)
        table[32 + v] = static_cast<std::uint8_t>(v);
    return table;
}
constexpr auto UUValues = MakeUUValues();

} // namespace

std::uint8_t UUCharValue(char Ch) {
    std::uint8_t v = UUValues[static_cast<unsigned char>(Ch)];
    if (v == UUInvalid)
        throw EInOutError("Invalid Character");
    return v;
}

bool IsUUBeginLine(const std::string& Line) {
    std::string_view line(Line);
    line = line.substr(0, ShortString::MaxLength);
    if (line.size() < 9 || UpperCase(line.substr(0, 5)) != "BEGIN")
        return false;
    std::string mode = Trim(line.substr(5));
    return TryStrToInt(std::string_view(mode).substr(0, 3)).has_value();
}

std::string UUFileName(const std::string& Line) {
    std::string_view line(Line);
    line = line.substr(0, ShortString::MaxLength);
    if (line.size() <= 10)
        return std::string();
    std::string_view rest = line.substr(10);
    if (rest.front() != '"')
        return std::string(rest);
    std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos)
        return std::string();
    return std::string(rest.substr(1, close - 1));
}

std::string UUDecodeLine(const std::string& Line) {
    std::string_view line(Line);
    line = line.substr(0, ShortString::MaxLength);
    // An empty line carries nothing (there is no count character to read).
    if (line.empty())
        return std::string();
    const std::size_t count = UUCharValue(line[0]);
    const std::size_t available = line.size() - 1;
    // A full line is read as 60 characters, missing ones as zero bits; any other line in full.
    const std::size_t n = count * 4 / 3 == LineChars ? std::min(LineChars, available) : available;

    // The 45 bytes that the first 60 characters fill, most significant bit first.
    unsigned char bytes[LineBytes] = {};
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t v = UUCharValue(line[1 + i]);
        if (i >= LineChars)
            continue; // characters past the 60th only need to be valid
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes[o++] = static_cast<unsigned char>((acc >> bits) & 0xFF);
        }
    }
    if (bits > 0 && o < LineBytes)
        bytes[o] = static_cast<unsigned char>((acc << (8 - bits)) & 0xFF);
    // A count above 45 asks for more than a line carries: the 45 bytes there are are returned.
    return std::string(reinterpret_cast<const char*>(bytes), std::min(count, LineBytes));
}

std::string UUEncodeLine(const std::string& Data) {
    // More than a line carries is cut to 45 bytes; the rest of the block is zero bits.
    const std::size_t c = std::min(Data.size(), LineBytes);
    unsigned char block[LineBytes] = {};
    std::copy_n(reinterpret_cast<const unsigned char*>(Data.data()), c, block);

    char out[1 + LineChars];
    out[0] = UUAlphabet[c];
    for (std::size_t g = 0; g < LineBytes / 3; ++g) {
        std::uint32_t v = (std::uint32_t{block[3 * g]} << 16) |
                          (std::uint32_t{block[3 * g + 1]} << 8) | block[3 * g + 2];
        out[1 + 4 * g] = UUAlphabet[v >> 18];
        out[2 + 4 * g] = UUAlphabet[(v >> 12) & 63];
        out[3 + 4 * g] = UUAlphabet[(v >> 6) & 63];
        out[4 + 4 * g] = UUAlphabet[v & 63];
    }
    const std::size_t chars = c == LineBytes ? LineChars : c * 4 / 3 + 1;
    return std::string(out, 1 + chars);
}

} // namespace ms
