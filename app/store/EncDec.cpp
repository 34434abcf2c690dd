/*
 * Converts passwords and tokens to and from their stored form with XOR and Base64. XOR with the
 * same key bytes undoes itself, so both directions share one step and differ in whether Base64
 * comes after or before it. Values stored under another key decode to different bytes without an
 * error.
 */
#include "store/EncDec.h"

#include "core/msexcept.h"
#include "core/msshortstring.h"
#include "message/mscoding.h"

#include <QByteArray>

// The build passes the key as its list of byte values, so no character of it needs quoting.
#ifndef POSTWATCH_SCRAMBLE_KEY
#error "POSTWATCH_SCRAMBLE_KEY must be defined by the build"
#endif

namespace EncDec {

namespace {
constexpr char KeyBytes[] = {POSTWATCH_SCRAMBLE_KEY};
// The password loops index Key without a check, so the key must be as long as the longest
// password.
static_assert(sizeof KeyBytes == MaxPasswordLength, "the scrambling key has 72 characters");
constexpr std::string_view Key(KeyBytes, sizeof KeyBytes);
} // namespace

// The view is not zero-terminated: use its size.
std::string_view ScrambleKey() {
    return Key;
}

std::string ScramblePassword(const std::string& Plain) {
    if (Plain.size() > MaxPasswordLength)
        throw ms::Exception("String too long");
    std::string bytes(Plain);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<char>(bytes[k] ^ Key[k]);
    std::string result;
    ms::Base64Encode(bytes, result, 255);
    return result;
}

std::string UnscramblePassword(const std::string& Scrambled) {
    std::string bytes;
    ms::Base64Decode(ms::ToShort(Scrambled), bytes, 255);
    if (bytes.size() > MaxPasswordLength)
        bytes.resize(MaxPasswordLength);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<char>(bytes[k] ^ Key[k]);
    return bytes;
}

namespace {
std::string CycledXor(std::string Bytes) {
    // The key starts again after its last byte: byte 72 uses Key[0], byte 73 uses Key[1].
    for (std::size_t k = 0; k < Bytes.size(); ++k)
        Bytes[k] = static_cast<char>(Bytes[k] ^ Key[k % Key.size()]);
    return Bytes;
}
} // namespace

std::string ScrambleToken(const std::string& Plain) {
    return QByteArray::fromStdString(CycledXor(Plain)).toBase64().toStdString();
}

std::string UnscrambleToken(const std::string& Scrambled) {
    // Without the abort option Qt skips characters it does not know, and a damaged token would
    // decode to wrong bytes unnoticed.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(Scrambled),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw ms::EInOutError("Invalid Character");
    return CycledXor(decoded.decoded.toStdString());
}

} // namespace EncDec
