// The MIME part tree: every part of a message at any depth, with its headers, content type and
// parameters, disposition and transfer encoding, and its decoded content on demand. The tree is
// built over a view of the whole message text; no part's bytes are copied until they are decoded.
#pragma once

#include "core/msexcept.h"
#include "message/msmessageexport.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ms {

// A message the tree reader refuses: parts nested past the depth limit, or more parts than the
// part limit.
class MSMESSAGE_EXPORT EMimeTreeError : public Exception {
public:
    // Takes the message text.
    using Exception::Exception;
};

// How a part's content travels. Anything unknown is handed out as it stands.
enum class TmsPartEncoding {
    pe7Bit,
    pe8Bit,
    peBinary,
    peBase64,
    peQuotedPrintable,
    peUUEncode,
    peUnknown
};

// One header field as it stands in the message: the name without the colon, the value as written
// (folded lines included). Both are views of the message text.
struct MSMESSAGE_EXPORT TmsMimeHeader {
    // The name and the value as written.
    std::string_view Name;
    std::string_view RawValue;
    // The value unfolded (line breaks removed) and trimmed.
    std::string Value() const;
};

// One parameter of a structured header, RFC 2231 continuations joined and its charset applied.
struct TmsMimeParameter {
    std::string Name;  // lower case
    std::string Value; // UTF-8
};

// Receives decoded bytes piece by piece; a view is valid only during the call.
using TmsMimeSink = std::function<void(std::string_view)>;

// One part of a message: its headers, content type, disposition and transfer encoding, its content
// and, for a multipart or an enclosed message, its child parts.
class MSMESSAGE_EXPORT TmsMimePart {
public:
    // An empty part; parts are never copied.
    TmsMimePart() = default;
    TmsMimePart(const TmsMimePart&) = delete;
    TmsMimePart& operator=(const TmsMimePart&) = delete;

    // The header fields in the order they stand.
    const std::vector<TmsMimeHeader>& Headers() const noexcept { return FHeaders; }
    // The first header of that name (any case), unfolded and trimmed; empty when absent.
    std::string Header(std::string_view Name) const;
    bool HasHeader(std::string_view Name) const;

    // "type/subtype" in lower case; "text/plain" when absent or unreadable ("message/rfc822"
    // inside a digest).
    const std::string& ContentType() const noexcept { return FContentType; }
    const std::vector<TmsMimeParameter>& Parameters() const noexcept { return FParameters; }
    // A parameter of the content type; empty when absent.
    std::string Parameter(std::string_view Name) const;

    // "inline", "attachment", ... in lower case; empty without a Content-Disposition header.
    const std::string& Disposition() const noexcept { return FDisposition; }
    const std::vector<TmsMimeParameter>& DispositionParameters() const noexcept {
        return FDispositionParameters;
    }
    // The disposition's "filename", else the content type's "name", encoded words decoded, as
    // UTF-8; empty when the part names no file.
    const std::string& FileName() const noexcept { return FFileName; }

    // The transfer encoding; peUnknown for one not listed.
    TmsPartEncoding Encoding() const noexcept { return FEncoding; }
    // The Content-Transfer-Encoding value in lower case; "7bit" when absent.
    const std::string& EncodingName() const noexcept { return FEncodingName; }

    // The whole part (headers and content), the content as it travels, and for a multipart the
    // text before its first and after its closing boundary. All are views of the message text.
    std::string_view Raw() const noexcept { return FRaw; }
    std::string_view Body() const noexcept { return FBody; }
    std::string_view Preamble() const noexcept { return FPreamble; }
    std::string_view Epilogue() const noexcept { return FEpilogue; }

    // A multipart, whose parts are its children.
    bool IsMultipart() const noexcept { return FKind == TKind::Multipart; }
    // A message/rfc822 part whose enclosed message is the one child.
    bool IsMessage() const noexcept { return FKind == TKind::Message; }
    bool IsLeaf() const noexcept { return FKind == TKind::Leaf; }
    // A multipart whose closing boundary line never came; its last part runs to the end.
    bool ClosingBoundaryMissing() const noexcept { return FUnclosed; }

    // The child parts, and the part this one is a child of (nullptr for the message itself).
    const std::vector<std::unique_ptr<TmsMimePart>>& Parts() const noexcept { return FParts; }
    const TmsMimePart* Parent() const noexcept { return FParent; }
    // 0 for the message itself, one more for each multipart or enclosed message above.
    int Depth() const noexcept { return FDepth; }

    // The decoded content of the part, handed to Sink in pieces. Lenient: characters that do not
    // belong to the encoding are skipped, broken escapes kept as they stand. Never raises itself.
    void Decode(const TmsMimeSink& Sink) const;
    std::string Decoded() const;

private:
    friend class TmsMimeTree;
    friend class TmsMimePartBuilder;
    enum class TKind { Leaf, Multipart, Message };

    std::vector<TmsMimeHeader> FHeaders;
    std::string FContentType;
    std::vector<TmsMimeParameter> FParameters;
    std::string FDisposition;
    std::vector<TmsMimeParameter> FDispositionParameters;
    std::string FFileName;
    TmsPartEncoding FEncoding = TmsPartEncoding::pe7Bit;
    std::string FEncodingName;
    std::string_view FRaw;
    std::string_view FBody;
    std::string_view FPreamble;
    std::string_view FEpilogue;
    TKind FKind = TKind::Leaf;
    bool FUnclosed = false;
    std::vector<std::unique_ptr<TmsMimePart>> FParts;
    const TmsMimePart* FParent = nullptr;
    int FDepth = 0;
};

// The part tree of one message, read when it is built; past the depth or the part limit it
// raises EMimeTreeError.
class MSMESSAGE_EXPORT TmsMimeTree {
public:
    // The limits a tree is built with unless told otherwise: nesting depth and number of parts.
    static constexpr int DefaultMaxDepth = 32;
    static constexpr int DefaultMaxParts = 10000;

    // Builds the tree of Text, which the tree keeps.
    explicit TmsMimeTree(std::string Text, int MaxDepth = DefaultMaxDepth,
                         int MaxParts = DefaultMaxParts);
    // Builds the tree over Text, which must outlive the tree.
    static TmsMimeTree OverView(std::string_view Text, int MaxDepth = DefaultMaxDepth,
                                int MaxParts = DefaultMaxParts);

    // A tree moves with its parts, which stay where they are.
    TmsMimeTree(TmsMimeTree&&) noexcept = default;
    TmsMimeTree& operator=(TmsMimeTree&&) noexcept = default;

    // The message itself, and the text the tree is built over.
    const TmsMimePart& Root() const noexcept { return *FRoot; }
    std::string_view Text() const noexcept { return FView; }
    // Every part in document order (a part before its children).
    void ForEachPart(const std::function<void(const TmsMimePart&)>& Visit) const;

private:
    TmsMimeTree() = default;
    void Build(int MaxDepth, int MaxParts);

    std::unique_ptr<std::string> FOwned;
    std::string_view FView;
    std::unique_ptr<TmsMimePart> FRoot;
};

// Header parameter lists and encoded words, as the tree reader reads them; public for tests.
// "type/subtype; a=1; b*0=..." -> the first token in lower case and the parameters.
MSMESSAGE_EXPORT std::pair<std::string, std::vector<TmsMimeParameter>>
ParseMimeHeaderValue(std::string_view Value);
// Text with every "=?charset?B|Q?...?=" word decoded by its charset, the blanks between two
// words dropped; the result is UTF-8, line breaks and tabs as spaces, other control characters
// left out.
MSMESSAGE_EXPORT std::string DecodeMimeWords(std::string_view Text);
// Bytes of the named charset as UTF-8, as ToUtf8 (message/mscharset.h) reads them: bytes of an
// unknown or empty charset are kept when they are UTF-8 already and read as ISO-8859-1
// otherwise; bytes the charset cannot map become U+FFFD.
MSMESSAGE_EXPORT std::string MimeTextToUtf8(std::string_view Bytes, std::string_view Charset);
// True when Text is well-formed UTF-8 (IsValidUtf8).
MSMESSAGE_EXPORT bool IsUtf8Text(std::string_view Text) noexcept;

} // namespace ms
