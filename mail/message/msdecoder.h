// The MIME reader: turns the raw text of a mail message or news article into the properties of a
// message component (header fields, body lines, attachments, content type, character set and
// encoding). Single-part, multipart and UU messages are understood; a malformed MIME structure is
// noted in the body and the whole input is kept as the attachment "original.eml".
#pragma once

#include "core/msexcept.h"
#include "core/mslinestream.h"
#include "core/msstream.h"
#include "message/mscoding.h"
#include "message/msmessageexport.h"
#include "message/msmsgcls.h"

#include <memory>
#include <string>
#include <string_view>

namespace ms {

class TmsCustomMessage;

// A malformed message structure (texts 57107 to 57111).
class MSMESSAGE_EXPORT EMessageParserError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// The string-table entries of the parser errors.
inline constexpr int SUnableToRetrieveHeaders = 57107;
inline constexpr int SMissingContentType = 57108;
inline constexpr int SCannotFindClosingBoundary = 57109;
inline constexpr int SCannotFindBoundary = 57110;
inline constexpr int SErrorDecodingAttachment = 57111;

// Raises EMessageParserError with the text of string-table entry Ident.
[[noreturn]] MSMESSAGE_EXPORT void RaiseParserError(int Ident);

// What the readers of mail messages and news articles share.
class MSMESSAGE_EXPORT TmsCustomDecoder {
public:
    // Takes a copy of the whole of Input (from its start, whatever its position); Input is not
    // used afterwards.
    explicit TmsCustomDecoder(TStream& Input);
    // Reads the message text Input in place, without a copy; Input must stay valid and unchanged
    // until the decoder is gone. What the message takes from it is copied.
    explicit TmsCustomDecoder(std::string_view Input);
    virtual ~TmsCustomDecoder();
    TmsCustomDecoder(const TmsCustomDecoder&) = delete;
    TmsCustomDecoder& operator=(const TmsCustomDecoder&) = delete;

    // The message to fill; not owned. Must be set before DecodeMessage.
    TmsCustomMessage* Message() const noexcept { return FMessage; }
    void SetMessage(TmsCustomMessage* Value) noexcept { FMessage = Value; }

    // Reads everything into Message. The message is not cleared first.
    void DecodeMessage();

    // The working steps, public so that each can be driven on its own.
    void ReadHeaderBlock(TStringList& List);
    void DecodeMime();
    void DecodePlain();
    void DecodeSinglePartText();
    void DecodeSinglePartAttachment();
    void ExtractUUFiles(std::string Line);
    void DecodeAlternative();
    void DecodeMultipart();
    void DecodeBodyPart();
    void DecodeAttachmentParts();
    void StoreOriginal(const std::string& ErrorText);
    void StripTerminator();

    // The reader's state, for the steps driven one by one.
    TLineStream& LineReader() noexcept { return *FLineReader; }
    TmsHeaders& MessageHeaders() noexcept { return *FMessageHeaders; }
    TmsHeaders& PartHeaders() noexcept { return *FPartHeaders; }
    const std::string& Boundary() const noexcept { return FBoundary; }
    bool InNestedAlternative() const noexcept { return FInNestedAlternative; }
    bool InTopAlternative() const noexcept { return FInTopAlternative; }

protected:
    // Hands MessageHeaders to the message (its ParseHeaders).
    virtual void ApplyHeaders() = 0;

private:
    bool ReadNext(std::string& Line);
    bool PrefixMatch(std::string_view Line) const;
    // After the closing line of a nested alternative: back to the outer boundary, up to its next
    // line. True when an outer part follows; false at the outer closing line or the end.
    bool ReopenOuterAfterNested();
    // Decodes the data lines of one attachment into Item, up to a prefix match of Boundary or the
    // end; with WholeInput (a single-part attachment) up to the end, a Base64 text also up to a
    // "." line. Returns the line that stopped the reading.
    std::string ReadPartData(TmsAttItem& Item, bool UU, bool WholeInput);

    std::unique_ptr<TLineStream> FLineReader;
    std::unique_ptr<TmsHeaders> FMessageHeaders;
    std::unique_ptr<TmsHeaders> FPartHeaders;
    TmsCustomMessage* FMessage = nullptr;
    std::string FBoundary;
    bool FInNestedAlternative = false;
    std::string FOuterBoundary;
    bool FInTopAlternative = false;
};

// The decoder for a TmsMessage.
class MSMESSAGE_EXPORT TmsMessageDecoder : public TmsCustomDecoder {
public:
    using TmsCustomDecoder::TmsCustomDecoder;

protected:
    void ApplyHeaders() override;
};

// The decoder for a TmsArticle.
class MSMESSAGE_EXPORT TmsArticleDecoder : public TmsCustomDecoder {
public:
    using TmsCustomDecoder::TmsCustomDecoder;

protected:
    void ApplyHeaders() override;
};

} // namespace ms
