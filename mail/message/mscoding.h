// Text codecs of the mail library: Base64, quoted-printable (TQuotedPrintable) and header encoded
// words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ms {

class TStream;
class TStringList;

// Base64 of Source (cut to 255 bytes), padded, without line breaks; Dest gets at most MaxLen
// characters.
void Base64Encode(const std::string& Source, std::string& Dest, int MaxLen = 255);
// The bytes of the Base64 text Source (cut to 255 bytes). Raises EInOutError "Invalid Character" on
// a character outside the alphabet; Dest then holds what was decoded before.
void Base64Decode(const std::string& Source, std::string& Dest, int MaxLen = 255);
// 0..63 for the alphabet, 255 for "="; raises EInOutError "Invalid Character" otherwise.
std::uint8_t Base64CharValue(char Ch);

// Dest := Source (cut to 255 bytes) with every "=?charset?B|Q?text?=" word decoded.
void DecodeEncodedWords(const std::string& Source, std::string& Dest);
// Dest := Source as one "=?ISO-2022-JP?B?...?=" word when it starts with ESC, else Source
// unchanged.
void EncodeISO2022JPHeader(const std::string& Source, std::string& Dest);
// Dest := the first line of the quoted-printable decoding of Source, cut to MaxLen.
void DecodeQuotedPrintableString(const std::string& Source, std::string& Dest, int MaxLen = 255);

// Converts between a byte stream and quoted-printable lines. Neither side is owned.
class TQuotedPrintable {
public:
    static constexpr int BufferSize = 24576; // one paragraph, zero byte included
    static constexpr int PieceLength = 65;   // source bytes per encoded line

    TQuotedPrintable(TStream* Stream, TStringList* Lines);

    // Reads the whole of Stream from its start and appends quoted-printable lines to Lines.
    void Encode();
    // Reads all of Lines and writes the decoded bytes to Stream at its position.
    void Decode();

    // Escapes one line piece in place; with SoftBreak the final "=" stays as it is.
    void EncodeLine(std::string& Line, bool SoftBreak);
    // Replaces the "=XX" escapes of one line in place.
    void DecodeLine(std::string& Line);
    // Breaks a zero-terminated paragraph into escaped pieces of at most MaxLen source bytes.
    void SplitParagraph(const char* Text, int MaxLen, TStringList& Pieces);

    TStream* Stream() const noexcept { return FStream; }
    TStringList* Lines() const noexcept { return FLines; }

private:
    TStream* FStream;
    TStringList* FLines;
};

} // namespace ms
