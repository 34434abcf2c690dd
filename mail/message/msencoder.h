// The MIME writer: writes a message component as the text of an Internet mail message or news
// article (header lines, then plain, HTML or RTF text, a single attachment, a multipart structure,
// or plain text followed by UU-encoded files). Every line ends with CR LF.
#pragma once

#include "core/msstream.h"
#include "core/msstringlist.h"
#include "message/mscoding.h"
#include "message/mscompose.h"
#include "message/msmessageexport.h"
#include "message/msmsgcls.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace ms {

class TmsCustomMessage;

// Whether the BCC list of a mail message is written. Nothing in the system sets it.
extern MSMESSAGE_EXPORT std::atomic<bool> WriteBccHeader;

// What the writers of mail messages and news articles share.
class MSMESSAGE_EXPORT TmsCustomEncoder {
public:
    // Marks HasLongLines and replaces every body line "." by ".." in the message itself.
    explicit TmsCustomEncoder(TmsCustomMessage* Message);
    virtual ~TmsCustomEncoder();
    TmsCustomEncoder(const TmsCustomEncoder&) = delete;
    TmsCustomEncoder& operator=(const TmsCustomEncoder&) = delete;

    // The message being written.
    TmsCustomMessage* Message() const noexcept { return FMessage; }
    // Where the text goes; not owned. Must be set before EncodeMessage.
    TStream* Output() const noexcept { return FOutput; }
    void SetOutput(TStream* Value) noexcept { FOutput = Value; }
    bool HasLongLines() const noexcept { return FHasLongLines; }

    // Writes the whole message, starting at position 0 of Output.
    void EncodeMessage();

    // The working steps, public so that each can be driven on its own. They write through
    // WriteLine, which buffers; Flush hands the buffer to Output (EncodeMessage does so at its
    // end, also when an exception passes).
    void WriteLine(std::string_view Text);
    void Flush();
    void WriteAddressHeader(std::string_view Label, const TmsAddressList& List);
    void RemoveReservedHeaders();
    // The body lines ready to be written (quoted-printable when needed) in WorkLines.
    void PrepareBodyLines();
    // Writes the lines PrepareBodyLines would prepare, as they are made (the writers use this).
    void WriteBodyLines();
    void WriteTextHeaderPair(std::string_view TextType);
    void WritePlainText();
    void WriteFormattedText();
    void WriteSingleAttachment();
    void WriteAttachmentData(TmsAttItem& Item);
    void WriteUUMessage();
    void WriteMultipart(bool Alt);
    // Eight random digits, each from 0 to 8.
    static std::string MakeBoundary();

    // The lines PrepareBodyLines filled (empty before).
    const TStringList& WorkLines() const;

protected:
    virtual void WriteHeaders() = 0;
    // The display name of an address, ready for a header: encoded as ISO-2022-JP when the message
    // is MIME in that character set.
    std::string EncodeHeaderText(const std::string& Text) const;
    void WriteLines(const TStringList& Lines);
    // One of the user's own header lines. A line break inside it stays only where a continuation
    // line (beginning with a blank or a tab) follows; any other becomes a blank, so that the line
    // cannot add a header.
    void WriteHeaderLine(std::string_view Line);
    // A header line that ends in a file name parameter (Name=FileName); in UTF-8 a non-ASCII name
    // takes the charset form (filename) or encoded words (name).
    void WriteFileNameHeader(const std::string& Head, std::string_view Name,
                             const std::string& FileName);
    // Label and a header text: encoded words folded at 76 characters in UTF-8, otherwise one line
    // (ISO-2022-JP text as its one word).
    void WriteHeaderText(std::string_view Label, const std::string& Text);
    // Date and Message-ID (GivenMessageId when not empty), each unless the message's own header
    // lines hold one.
    void WriteDateAndMessageId(std::string_view GivenMessageId);
    // How the body text travels: quoted-printable for ISO-8859-1 and long lines, in UTF-8 as its
    // content needs, 7bit otherwise.
    TmsTextTransfer BodyTransfer() const;
    // Writes attachment data lines, a line that is exactly "." as Dot.
    void WriteDataLines(const TStringList& Lines, std::string_view Dot);

private:
    void QuotedPrintableEncode(TStream& Source, TStringList& Lines);
    void WriteQuotedPrintableBody();
    // At least the size of the whole text EncodeMessage writes.
    std::size_t OutputSizeBound() const;

    TmsCustomMessage* FMessage;
    TStream* FOutput = nullptr;
    std::unique_ptr<TStringList> FWorkLines;
    std::unique_ptr<TQuotedPrintable> FQPCodec;
    bool FHasLongLines = false;
    std::string FBuffer;
};

// The encoder for a TmsMessage.
class MSMESSAGE_EXPORT TmsMessageEncoder : public TmsCustomEncoder {
public:
    using TmsCustomEncoder::TmsCustomEncoder;

protected:
    void WriteHeaders() override;
};

// The encoder for a TmsArticle.
class MSMESSAGE_EXPORT TmsArticleEncoder : public TmsCustomEncoder {
public:
    using TmsCustomEncoder::TmsCustomEncoder;

protected:
    void WriteHeaders() override;
};

} // namespace ms
