// Text codecs of the mail library: Base64, quoted-printable (TQuotedPrintable) and header encoded
// words.
#pragma once

#include "message/msmessageexport.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ms {

class TStream;
class TStringList;

// Base64 of Source (cut to 255 bytes), padded, without line breaks; Dest gets at most MaxLen
// characters.
MSMESSAGE_EXPORT void Base64Encode(const std::string& Source, std::string& Dest, int MaxLen = 255);
// The bytes of the Base64 text Source (cut to 255 bytes). Raises EInOutError "Invalid Character" on
// a character outside the alphabet; Dest then holds what was decoded before.
MSMESSAGE_EXPORT void Base64Decode(const std::string& Source, std::string& Dest, int MaxLen = 255);
// The bytes of one Base64 data line at any length, by the rules of Base64Decode without its cut.
MSMESSAGE_EXPORT void Base64DecodeLine(std::string_view Source, std::string& Dest);
// 0..63 for the alphabet, 255 for "="; raises EInOutError "Invalid Character" otherwise.
MSMESSAGE_EXPORT std::uint8_t Base64CharValue(char Ch);

// Dest := Source (cut to 255 bytes) with every "=?charset?B|Q?text?=" word decoded.
MSMESSAGE_EXPORT void DecodeEncodedWords(const std::string& Source, std::string& Dest);
// Dest := Source as one "=?ISO-2022-JP?B?...?=" word when it starts with ESC, else Source
// unchanged.
MSMESSAGE_EXPORT void EncodeISO2022JPHeader(const std::string& Source, std::string& Dest);
// Dest := the first line of the quoted-printable decoding of Source, cut to MaxLen.
MSMESSAGE_EXPORT void DecodeQuotedPrintableString(const std::string& Source, std::string& Dest,
                                                  int MaxLen = 255);

// Converts between a byte stream and quoted-printable lines. Neither side is owned.
class MSMESSAGE_EXPORT TQuotedPrintable {
public:
    static constexpr int BufferSize = 24576; // one paragraph, zero byte included
    static constexpr int PieceLength = 65;   // source bytes per encoded line

    // A codec between Stream and Lines.
    TQuotedPrintable(TStream* Stream, TStringList* Lines);

    // Reads the whole of Stream from its start and appends quoted-printable lines to Lines.
    void Encode();
    // Reads all of Lines and writes the decoded bytes to Stream at its position. With FullLines
    // each line is taken whole and keeps its whole line break, instead of as a short string.
    void Decode(bool FullLines = false);

    // Escapes one line piece in place; with SoftBreak the final "=" stays as it is.
    void EncodeLine(std::string& Line, bool SoftBreak);
    // Replaces the "=XX" escapes of one line in place.
    void DecodeLine(std::string& Line);
    // Breaks a zero-terminated paragraph into escaped pieces of at most MaxLen source bytes.
    void SplitParagraph(const char* Text, int MaxLen, TStringList& Pieces);

    // Receives encoded lines; the view is valid only during the call.
    using TLineSink = std::function<void(std::string_view)>;
    // Encodes one paragraph (the bytes between two line breaks, cut at a zero byte) as Encode
    // does, handing each line to Emit, and gives the message loop a turn per byte and one for the
    // line break. Beyond 24,575 bytes raises "Paragraph is too large" before emitting anything.
    static void EncodeParagraph(std::string_view Paragraph, const TLineSink& Emit);
    // An upper bound of the characters, line breaks included, of the lines that encoding the
    // bytes of Text gives.
    static std::size_t EncodedSizeBound(std::string_view Text);

    // The stream and the line list it works on.
    TStream* Stream() const noexcept { return FStream; }
    TStringList* Lines() const noexcept { return FLines; }

private:
    TStream* FStream;
    TStringList* FLines;
};

// Decodes quoted-printable lines one at a time, exactly as TQuotedPrintable::Decode decodes its
// list, and hands every paragraph to a sink (a view valid during the call), giving the message
// loop one turn after each.
class MSMESSAGE_EXPORT TQPLineDecoder {
public:
    // Receives decoded paragraphs; the view is valid only during the call.
    using TSink = std::function<void(std::string_view)>;

    // With FullLines a line is decoded whole, with its whole line break, instead of as a short
    // string.
    explicit TQPLineDecoder(TSink Sink, bool FullLines = false);

    // One line as received (cut to 255 characters unless FullLines). Raises "Paragraph is too
    // large" when the paragraph would not fit; the paragraph is then dropped.
    void AddLine(std::string_view Line);
    // Hands on the paragraph that soft line breaks at the end have left open.
    void Finish();

private:
    void Deliver();

    TSink FSink;
    std::string FParagraph;
    bool FOpen = false;
    bool FFullLines = false;
};

} // namespace ms
