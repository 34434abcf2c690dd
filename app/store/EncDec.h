#pragma once

#include <string>
#include <string_view>

// The stored password: XOR with the build's 72-character scrambling key, then Base64.
namespace EncDec {

constexpr std::size_t MaxPasswordLength = 72;

// The key the build was configured with (POSTWATCH_SCRAMBLE_KEY).
std::string_view ScrambleKey();

// Raises ms::Exception "String too long" for more than 72 characters.
std::string ScramblePassword(const std::string& Plain);
// Raises ms::EInOutError "Invalid Character" for a character outside the Base64 alphabet. Decoded
// bytes beyond the key's length are dropped: they have no key bytes to unscramble them with.
std::string UnscramblePassword(const std::string& Scrambled);

// A sign-in token kept in the file: any length, XOR with the key repeated, then Base64 in one
// line. Raises ms::EInOutError "Invalid Character" as above.
std::string ScrambleToken(const std::string& Plain);
std::string UnscrambleToken(const std::string& Scrambled);

} // namespace EncDec
