#include "message/msdecoder.h"

#include "core/msprocess.h"
#include "core/msshortstring.h"
#include "core/msstrtable.h"
#include "core/msstrutils.h"
#include "message/msmsg.h"
#include "message/msuucode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ms {

namespace {

constexpr std::size_t ShortMax = ShortString::MaxLength;
constexpr std::string_view CRLF = "\r\n";

// The line as a short string: the steps that take lines as short strings look at no more.
std::string_view Short(std::string_view Line) {
    return Line.substr(0, ShortMax);
}

bool Contains(std::string_view Text, std::string_view Part) {
    return Text.find(Part) != std::string_view::npos;
}

// The transfer-encoding value of a part's headers, as the part's TransferEncoding; UU is set for
// the x-uue family, which shares the Base64 branch.
TmsTransferEncoding ClassifyTransferEncoding(std::string_view Value, bool& UU) {
    const std::string v = LowerCase(Value);
    UU = v.starts_with("x-uue");
    if (v == "base64" || UU)
        return teBase64;
    if (v == "quoted-printable")
        return teQuotedPrintable;
    return te7Bit;
}

void ReloadBody(TStringList& Body, const TMemoryStream& Stream) {
    Body.SetText(Stream.Data());
}

bool IsGraveLine(std::string_view Line) {
    return Line.size() == 1 && Line[0] == '`';
}

bool IsUpperEnd(std::string_view Line) {
    return Line.size() == 3 && UpperCase(Line) == "END";
}

// What IsUUBeginLine needs first (nine characters, the first five "begin" in any case), checked
// without a copy of the line.
bool MayBeUUBeginLine(std::string_view Line) {
    if (Line.size() < 9)
        return false;
    for (int i = 0; i < 5; ++i)
        if ((Line[i] | 0x20) != "begin"[i])
            return false;
    return true;
}

// Where the line of Text that begins at Start ends, and where the next one begins (both the end
// of Text when no line break follows). A line break is CR LF, LF or CR, as for SplitLines.
struct TLineSpan {
    std::size_t End;
    std::size_t Next;
};
// The offset of the first CR or LF among the N bytes at S, or N. Sixteen bytes at a time where
// the processor allows: the lines of mail are short, so one search for both beats a library search
// for each.
std::size_t FindLineBreak(const char* S, std::size_t N) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 16 <= N; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + i));
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (hits)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < N; ++i)
        if (S[i] == '\r' || S[i] == '\n')
            return i;
    return N;
}

// How many LF bytes Text holds.
std::size_t CountLineFeeds(std::string_view Text) {
    const char* const s = Text.data();
    const std::size_t n = Text.size();
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Each match subtracts one from its byte of the sums (a match compares as -1), which are
    // added up before any of them could pass 255.
    const __m128i lf = _mm_set1_epi8('\n');
    while (i + 16 <= n) {
        __m128i sums = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(v, lf));
        }
        const __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(total)) +
                 static_cast<std::size_t>(_mm_extract_epi16(total, 4));
    }
#endif
    for (; i < n; ++i)
        count += s[i] == '\n';
    return count;
}

TLineSpan LineAt(std::string_view Text, std::size_t Start) {
    const std::size_t end = Start + FindLineBreak(Text.data() + Start, Text.size() - Start);
    if (end == Text.size())
        return {Text.size(), Text.size()};
    const bool crlf = Text[end] == '\r' && end + 1 < Text.size() && Text[end + 1] == '\n';
    return {end, end + (crlf ? 2 : 1)};
}

// Hands the lines of Text to Take as views, split as SplitLines splits (a last line without a
// line end counts); Take returns false to stop. Returns the offset after the stopping line, or
// npos when every line was taken.
template <class F> std::size_t ForEachLineOf(std::string_view Text, F&& Take) {
    std::size_t start = 0;
    while (start < Text.size()) {
        const TLineSpan line = LineAt(Text, start);
        if (!Take(Text.substr(start, line.End - start)))
            return line.Next;
        start = line.Next;
    }
    return std::string_view::npos;
}

// Splits a text handed over in pieces into lines exactly as SplitLines splits the whole text: a
// CR LF may be cut between two pieces, and a line may run over several.
class TLineSplitter {
public:
    explicit TLineSplitter(std::function<void(std::string_view)> Emit) : FEmit(std::move(Emit)) {}

    void Feed(std::string_view Piece) {
        if (Piece.empty())
            return;
        if (FAfterCR && Piece.front() == '\n')
            Piece.remove_prefix(1);
        FAfterCR = false;
        std::size_t start = 0;
        while (start < Piece.size()) {
            const TLineSpan line = LineAt(Piece, start);
            if (line.End == Piece.size()) {
                FPending.append(Piece.substr(start));
                return;
            }
            const std::string_view text = Piece.substr(start, line.End - start);
            if (FPending.empty()) {
                FEmit(text);
            } else {
                FPending.append(text);
                FEmit(FPending);
                FPending.clear();
            }
            // A CR that ends the piece may be the first half of a CR LF.
            FAfterCR =
                line.Next == Piece.size() && line.Next == line.End + 1 && Piece[line.End] == '\r';
            start = line.Next;
        }
    }
    // The last line, when the text does not end with a line break.
    void Finish() {
        if (!FPending.empty())
            FEmit(FPending);
        FPending.clear();
    }

private:
    std::function<void(std::string_view)> FEmit;
    std::string FPending;
    bool FAfterCR = false;
};

// Decodes a quoted-printable text as its lines are read, straight into body lines split as the
// decoded text would be. The lines as received are kept only as views of the input (copies for
// the few the reader had already split off), for a decoding that fails: that failure counts only
// once the text has been read to its end, and the body then holds the text as received. The views
// are lines that follow one another in the input, so their first and their count are all that is
// kept of them.
class TQPBodyDecoder {
public:
    explicit TQPBodyDecoder(TStringList& Body)
        : FBody(Body), FSplitter([this](std::string_view l) { FBody.Add(std::string(l)); }),
          FDecoder([this](std::string_view paragraph) { FSplitter.Feed(paragraph); }, true) {}

    // A line as received; a transient one is valid only during the call, the others as long as
    // the input.
    void AddLine(std::string_view Line, bool Transient) {
        if (Transient) {
            Line = FCopies.emplace_back(Line);
        } else {
            if (!FViewedFirst)
                FViewedFirst = Line.data();
            ++FViewed;
        }
        if (FFailure)
            return;
        try {
            FDecoder.AddLine(Line);
        } catch (...) {
            FFailure = std::current_exception();
        }
    }

    // Ends the text. When the decoding failed, the body holds the lines as received (Input is
    // what the views point into) and the error passes on.
    void Finish(std::string_view Input) {
        try {
            if (FFailure)
                std::rethrow_exception(FFailure);
            FDecoder.Finish();
            FSplitter.Finish();
        } catch (...) {
            FBody.Clear();
            for (const std::string& l : FCopies)
                FBody.Add(l);
            if (FViewedFirst) {
                const auto from = static_cast<std::size_t>(FViewedFirst - Input.data());
                ForEachLineOf(Input.substr(from), [&](std::string_view l) {
                    FBody.Add(std::string(l));
                    return --FViewed > 0;
                });
            }
            throw;
        }
    }

private:
    TStringList& FBody;
    TLineSplitter FSplitter;
    TQPLineDecoder FDecoder;
    std::deque<std::string> FCopies;
    const char* FViewedFirst = nullptr;
    std::size_t FViewed = 0;
    std::exception_ptr FFailure;
};

// Hands the lines from the reader's position to its end to Take(line, transient), as ReadLine
// would give them; a transient view is valid only during the call, the others as long as the
// reader's data. Take returns false to stop after a line; the reader then stands right after it.
// Otherwise the reader is left at its end (EndReached). Returns whether every line was taken.
template <class F> bool TakeRestLines(TLineStream& Reader, F&& Take) {
    std::string line;
    // The lines of the chunk already split off come from the reader.
    while (Reader.LineIndex() + 1 < Reader.ChunkLines().Count()) {
        Reader.ReadLine(line);
        if (!Take(std::string_view(line), true))
            return false;
    }
    // The rest is split in place. With a zero byte in it the reader's chunks matter (it ignores
    // what follows a zero byte in a chunk), so then the reader reads it.
    const std::string_view data = Reader.View();
    const auto pos = static_cast<std::size_t>(Reader.Position());
    if (!Reader.LastChunk() && pos < data.size() &&
        !std::memchr(data.data() + pos, '\0', data.size() - pos)) {
        const std::size_t stop =
            ForEachLineOf(data.substr(pos), [&](std::string_view l) { return Take(l, false); });
        Reader.SetPosition(
            static_cast<std::int64_t>(stop == std::string_view::npos ? data.size() : pos + stop));
        if (stop != std::string_view::npos)
            return false;
    }
    for (;;) {
        Reader.ReadLine(line);
        if (Reader.EndReached())
            return true;
        if (!Take(std::string_view(line), true))
            return false;
    }
}

} // namespace

void RaiseParserError(int Ident) {
    throw EMessageParserError(LoadStr(Ident));
}

TmsCustomDecoder::TmsCustomDecoder(TStream& Input)
    : FLineReader(std::make_unique<TLineStream>()), FMessageHeaders(std::make_unique<TmsHeaders>()),
      FPartHeaders(std::make_unique<TmsHeaders>()) {
    // One copy of the input, taken in one piece when it is already in memory.
    std::string& data = FLineReader->Data();
    if (auto* memory = dynamic_cast<TMemoryStream*>(&Input)) {
        data.assign(memory->View());
    } else {
        // ReadRest sizes its buffer itself; room reserved here first would only be dropped.
        Input.SetPosition(0);
        data = Input.ReadRest();
    }
    FLineReader->Reset();
    FInTopAlternative = false;
}

TmsCustomDecoder::TmsCustomDecoder(std::string_view Input)
    : FLineReader(std::make_unique<TLineStream>()), FMessageHeaders(std::make_unique<TmsHeaders>()),
      FPartHeaders(std::make_unique<TmsHeaders>()) {
    FLineReader->Borrow(Input);
    FLineReader->Reset();
    FInTopAlternative = false;
}

TmsCustomDecoder::~TmsCustomDecoder() = default;

bool TmsCustomDecoder::ReadNext(std::string& Line) {
    FLineReader->ReadLine(Line);
    return !FLineReader->EndReached();
}

bool TmsCustomDecoder::PrefixMatch(std::string_view Line) const {
    return Short(Line).starts_with(FBoundary);
}

void TmsCustomDecoder::DecodeMessage() {
    ReadHeaderBlock(*FMessageHeaders);
    ApplyHeaders();
    try {
        if (Contains(GetHeaderValue(*FMessageHeaders, "MIME-VERSION"), "1.0"))
            DecodeMime();
        else
            DecodePlain();
    } catch (const EMessageParserError& E) {
        StoreOriginal(E.Message());
    }
    StripTerminator();
}

void TmsCustomDecoder::ReadHeaderBlock(TStringList& List) {
    List.Clear();
    std::string line;
    for (;;) {
        FLineReader->ReadLine(line);
        if (line.empty() || line == EndMarker || FLineReader->EndReached())
            break;
        List.Add(line);
    }
    // A line that only looks like the end marker, inside the data.
    if (line == EndMarker && !FLineReader->EndReached())
        RaiseParserError(SUnableToRetrieveHeaders);
}

void TmsCustomDecoder::DecodeMime() {
    // This mailer announces its plain text with a content type it does not mean.
    if (GetHeaderValue(*FMessageHeaders, "X-Mailer") == "V Mailsystem R #0001")
        DeleteHeader(*FMessageHeaders, "Content-Type");
    const std::string ct = GetHeaderValue(*FMessageHeaders, "Content-type");
    const std::string lc = LowerCase(ct);
    if (Contains(lc, "multipart/alternative")) {
        DecodeAlternative();
    } else if (Contains(lc, "multipart")) {
        DecodeMultipart();
    } else if (!ct.empty() && !Contains(lc, "text/")) {
        DecodeSinglePartAttachment();
    } else {
        const std::string name = GetParameterValue("name", ct);
        if (!name.empty() && name != "cc:Mail")
            DecodeSinglePartAttachment();
        else
            DecodeSinglePartText();
    }
}

void TmsCustomDecoder::DecodeSinglePartText() {
    TStringList& body = FMessage->Body();
    const std::string ct = GetHeaderValue(*FMessageHeaders, "Content-Type");
    const std::string type = LowerCase(ToShort(GetFirstToken(ct)));
    if (type == "text/html")
        FMessage->SetContentType("text/html");
    else if (type == "text/rtf")
        FMessage->SetContentType("text/rtf");
    const std::string charset = LowerCase(ToShort(GetParameterValue("CharSet", ct)));
    const std::string cte =
        LowerCase(GetHeaderValue(*FMessageHeaders, "Content-Transfer-Encoding"));
    body.Clear();
    const bool qp =
        cte == "quoted-printable" ||
        Contains(GetHeaderValue(*FMessageHeaders, "X-MIME-Autoconverted"), "quoted-printable");
    const bool b64 = cte == "base64";
    if (charset == "iso-2022-jp")
        FMessage->SetCharSet(csISO2022jp);
    if (qp)
        FMessage->SetCharSet(csISO8859);

    std::string line;
    bool uuBegin = false;
    // A UU file found in the text makes the decoding moot, so its failure counts only at the end.
    TQPBodyDecoder decoder(body);
    if (!b64) {
        // The text is the rest of the input, and as many lines as it has at most (a decoded
        // text has no more, but for escaped line breaks). Room for them taken at once spares
        // moving them all at each growth of the list, and the fresh memory each growth takes.
        {
            const std::string_view data = FLineReader->View();
            const std::size_t from =
                std::min(data.size(), static_cast<std::size_t>(FLineReader->Position()));
            const std::size_t lines = CountLineFeeds(data.substr(from));
            body.Reserve(static_cast<int>(std::min<std::size_t>(lines + 1, 1 << 30)));
        }
        TakeRestLines(*FLineReader, [&](std::string_view l, bool transient) {
            uuBegin = MayBeUUBeginLine(l) && IsUUBeginLine(std::string(l));
            if (!qp || uuBegin) {
                body.Add(std::string(l));
                return !uuBegin;
            }
            decoder.AddLine(l, transient);
            return true;
        });
    }

    if (uuBegin) {
        // A UU file inside a MIME text: the message is read again as a non-MIME one. The header
        // block is only skipped; the message keeps what it took from the first reading.
        FLineReader->Reset();
        body.Clear();
        ReadHeaderBlock(*FMessageHeaders);
        DecodePlain();
    } else if (qp) {
        decoder.Finish(FLineReader->View());
    } else if (b64) {
        TMemoryStream decoded;
        std::string bytes;
        while (ReadNext(line)) {
            if (line.empty())
                continue;
            Base64DecodeLine(line, bytes);
            decoded.WriteString(bytes);
        }
        ReloadBody(body, decoded);
    }
}

std::string TmsCustomDecoder::ReadPartData(TmsAttItem& Item, bool UU, bool WholeInput) {
    std::string line;
    std::string bytes;
    TMemoryStream& out = Item.Stream();
    // Room for the decoded bytes, taken once from the distance to the next boundary: growing
    // piece by piece would hold two copies of a large file at a time. The reader stands at the end
    // of its chunk; the chunk's lines not handed out yet (each with at least one line-end byte)
    // lead back to about the current line, never before it.
    {
        const std::string_view data = FLineReader->View();
        const TStringList& chunk = FLineReader->ChunkLines();
        std::size_t ahead = 0;
        for (int i = FLineReader->LineIndex() + 1; i < chunk.Count(); ++i)
            ahead += chunk[i].size() + 1;
        const auto at = static_cast<std::size_t>(FLineReader->Position());
        const std::size_t pos = std::min(data.size(), at > ahead ? at - ahead : 0);
        std::size_t end = data.size();
        if (!WholeInput && !FBoundary.empty()) {
            const std::size_t hit = data.substr(pos).find("\n" + FBoundary);
            if (hit != std::string_view::npos)
                end = pos + hit;
        }
        // The lines before the estimated start are at most one chunk.
        const std::size_t span = end - pos + TLineStream::DefaultBufferSize;
        if (Item.TransferEncoding() == teBase64)
            out.Data().reserve(out.Data().size() + span / 4 * 3);
        else
            out.Data().reserve(out.Data().size() + span);
    }
    // A part ends at its boundary line; a single-part attachment runs to the end of the input.
    const auto next = [&] { return ReadNext(line) && (WholeInput || !PrefixMatch(line)); };
    switch (Item.TransferEncoding()) {
    case teBase64: {
        // The lines are taken as views of the input: copying each out of the reader's chunks
        // cost more than decoding it.
        std::string text;
        bool stopped = false;
        TakeRestLines(*FLineReader, [&](std::string_view l, bool) {
            const std::string_view s = Short(l);
            if ((!WholeInput && s.starts_with(FBoundary)) || (WholeInput && s == ".")) {
                line.assign(l);
                stopped = true;
                return false;
            }
            if (s.empty())
                return true;
            text.assign(l);
            if (UU) {
                if (IsUUBeginLine(text) || IsGraveLine(s) || s == "end")
                    return true;
                bytes = UUDecodeLine(text);
            } else {
                Base64DecodeLine(text, bytes);
            }
            out.WriteString(bytes);
            return true;
        });
        if (!stopped)
            line = EndMarker;
        break;
    }
    case teQuotedPrintable: {
        // Decoded line by line as the lines are taken in place, as for Base64; each data line
        // at its full length, so a long line keeps its end.
        TQPLineDecoder decoder([&](std::string_view paragraph) { out.WriteString(paragraph); },
                               true);
        bool stopped = false;
        TakeRestLines(*FLineReader, [&](std::string_view l, bool) {
            if (!WholeInput && Short(l).starts_with(FBoundary)) {
                line.assign(l);
                stopped = true;
                return false;
            }
            decoder.AddLine(l);
            return true;
        });
        decoder.Finish();
        if (!stopped)
            line = EndMarker;
        break;
    }
    case te7Bit:
        // Each line at full length with its line break, so that no line of the file is cut.
        while (next()) {
            out.WriteString(line);
            out.WriteString(CRLF);
        }
        break;
    }
    return line;
}

void TmsCustomDecoder::DecodeSinglePartAttachment() {
    auto item = std::make_unique<TmsAttItem>();
    try {
        const std::string ct = ToShort(GetHeaderValue(*FMessageHeaders, "Content-type"));
        if (ct.empty())
            RaiseParserError(SMissingContentType);
        // The type named here stands, so the name needs no lookup of its own.
        bool uu = false;
        const TmsTransferEncoding te = ClassifyTransferEncoding(
            GetHeaderValue(*FMessageHeaders, "Content-Transfer-Encoding"), uu);
        std::string name = GetParameterValue("name", ct);
        if (name.empty())
            name = GetParameterValue("filename",
                                     GetHeaderValue(*FMessageHeaders, "Content-Disposition"));
        if (name.empty())
            name = "att." + std::to_string(FMessage->Attachments().Count());
        item->SetFileNameAndType(name, GetFirstToken(ct), te);

        ReadPartData(*item, uu, true);
        FMessage->Attachments().Add(std::move(item));
    } catch (const EMessageParserError&) {
        throw;
    } catch (const std::exception&) {
        RaiseParserError(SErrorDecodingAttachment);
    }
}

void TmsCustomDecoder::DecodePlain() {
    std::string line;
    for (;;) {
        FLineReader->ReadLine(line);
        if (FLineReader->EndReached())
            break;
        if (IsUUBeginLine(line)) {
            ExtractUUFiles(line);
            FMessage->SetEncoding(meUU);
        }
        // After the files the reader stands at the end, so the begin line is not kept.
        if (!FLineReader->EndReached())
            FMessage->Body().Add(line);
    }
}

void TmsCustomDecoder::ExtractUUFiles(std::string Line) {
    try {
        do {
            auto item = std::make_unique<TmsAttItem>();
            item->SetFileName(UUFileName(Line));
            if (item->FileName().empty())
                item->SetFileName("att." + std::to_string(FMessage->Attachments().Count()));
            std::string bytes;
            while (ReadNext(Line)) {
                if (IsGraveLine(Line) || IsUpperEnd(Line))
                    break;
                if (Line.empty())
                    continue;
                bytes = UUDecodeLine(Line);
                item->Stream().WriteString(bytes);
            }
            FMessage->Attachments().Add(std::move(item));
            // Text between the files is dropped.
            while (ReadNext(Line) && !IsUUBeginLine(Line)) {
            }
        } while (!FLineReader->EndReached());
    } catch (const std::exception&) {
        RaiseParserError(SErrorDecodingAttachment);
    }
}

void TmsCustomDecoder::DecodeAlternative() {
    FInTopAlternative = true;
    DecodeMultipart();
}

void TmsCustomDecoder::DecodeMultipart() {
    FBoundary =
        "--" + GetParameterValue("Boundary", GetHeaderValue(*FMessageHeaders, "Content-Type"));
    std::string line;
    for (;;) {
        if (!ReadNext(line))
            RaiseParserError(SCannotFindBoundary);
        if (line == FBoundary)
            break;
    }
    DecodeBodyPart();
    DecodeAttachmentParts();
}

void TmsCustomDecoder::DecodeBodyPart() {
    ReadHeaderBlock(*FPartHeaders);
    if (Contains(LowerCase(GetHeaderValue(*FPartHeaders, "Content-Disposition")), "attachment"))
        return;

    const std::string ct = GetHeaderValue(*FPartHeaders, "Content-Type");
    if (LowerCase(ToShort(GetParameterValue("CharSet", ct))) == "iso-2022-jp")
        FMessage->SetCharSet(csISO2022jp);

    std::string line;
    FInNestedAlternative = Contains(LowerCase(ct), "multipart/alternative");
    if (FInNestedAlternative) {
        FOuterBoundary = FBoundary;
        FBoundary = "--" + GetParameterValue("boundary", ct);
        for (;;) {
            if (!ReadNext(line))
                RaiseParserError(SCannotFindBoundary);
            if (Short(line) == FBoundary)
                break;
        }
        // The first alternative stands for the part from here on.
        ReadHeaderBlock(*FPartHeaders);
    }

    const std::string cte = LowerCase(GetHeaderValue(*FPartHeaders, "Content-Transfer-Encoding"));
    // A Base64 text that is not ISO-2022-JP is left for the attachment reader.
    if (cte == "base64" && FMessage->CharSet() != csISO2022jp)
        return;

    TStringList& body = FMessage->Body();
    body.Clear();
    const bool qp = cte == "quoted-printable";
    const bool b64 = cte == "base64";
    if (qp)
        FMessage->SetCharSet(csISO8859);

    const std::string closing = FBoundary + "--";
    std::string endLine;
    if (!b64) {
        // The text up to a whole boundary line; a quoted-printable one is decoded as it is read.
        TQPBodyDecoder decoder(body);
        bool any = false;
        const bool all = TakeRestLines(*FLineReader, [&](std::string_view l, bool transient) {
            if (l == FBoundary || l == closing) {
                endLine.assign(l);
                return false;
            }
            any = true;
            if (qp)
                decoder.AddLine(l, transient);
            else
                body.Add(std::string(l));
            return true;
        });
        if (all)
            endLine = EndMarker;
        // An empty text is one empty line.
        if (!any) {
            if (qp)
                decoder.AddLine(std::string_view(), true);
            else
                body.Add(std::string());
        }
        if (qp)
            decoder.Finish(FLineReader->View());
    } else {
        TMemoryStream decoded;
        std::string bytes;
        while (ReadNext(line) && !PrefixMatch(line)) {
            if (line.empty())
                continue;
            Base64DecodeLine(line, bytes);
            decoded.WriteString(bytes);
        }
        endLine = ToShort(line);
        ReloadBody(body, decoded);
    }

    // A nested alternative with a single alternative closes right after it; when further outer
    // parts follow, they are read as after any other nested alternative.
    if (endLine == closing && FInNestedAlternative && ReopenOuterAfterNested())
        return;
    if (endLine == closing) {
        // The message (or the nested alternative, as its last part) ends after this part.
        FMessage->SetContentType(GetFirstToken(GetHeaderValue(*FPartHeaders, "Content-Type")));
        while (ReadNext(line)) {
        }
    } else if (FLineReader->EndReached()) {
        RaiseParserError(SCannotFindBoundary);
    }
}

bool TmsCustomDecoder::ReopenOuterAfterNested() {
    FInNestedAlternative = false;
    FBoundary = FOuterBoundary;
    std::string line;
    while (ReadNext(line)) {
        if (PrefixMatch(line))
            return Short(line) != FBoundary + "--";
    }
    return false;
}

void TmsCustomDecoder::DecodeAttachmentParts() {
    if (FLineReader->EndReached())
        return;
    bool done = false;
    while (!done) {
        ProcessMessages();
        if (!FMessage->Body().Empty() || FMessage->Attachments().Count() > 0)
            ReadHeaderBlock(*FPartHeaders);

        auto item = std::make_unique<TmsAttItem>();
        std::string ct = ToShort(GetHeaderValue(*FPartHeaders, "Content-type"));
        if (ct.empty())
            ct = "text/plain";
        const std::string type = GetFirstToken(ct);
        bool uu = false;
        const TmsTransferEncoding te = ClassifyTransferEncoding(
            GetHeaderValue(*FPartHeaders, "Content-Transfer-Encoding"), uu);
        std::string name = GetParameterValue("name", ct);
        if (name.empty())
            name =
                GetParameterValue("filename", GetHeaderValue(*FPartHeaders, "Content-Disposition"));
        if (name.empty()) {
            const char* prefix = FInNestedAlternative || FInTopAlternative ? "_alt." : "att.";
            name = prefix + std::to_string(FMessage->Attachments().Count());
        }
        // Only a part without a type takes the one its name suggests.
        if (type.empty()) {
            item->SetFileName(name);
            item->SetTransferEncoding(te);
        } else {
            item->SetFileNameAndType(name, type, te);
        }

        std::string stopLine;
        try {
            stopLine = ReadPartData(*item, uu, false);
        } catch (const EMessageParserError&) {
            throw;
        } catch (const std::exception&) {
            RaiseParserError(SErrorDecodingAttachment);
        }
        FMessage->Attachments().Add(std::move(item));

        const std::string closing = FBoundary + "--";
        done = Short(stopLine) == closing || FLineReader->EndReached();
        if (done && FInNestedAlternative) {
            // The nested alternative has ended, not the message.
            done = false;
            FInNestedAlternative = false;
            FBoundary = FOuterBoundary;
            std::string line;
            for (;;) {
                if (!ReadNext(line))
                    RaiseParserError(SCannotFindClosingBoundary);
                if (PrefixMatch(line))
                    break;
            }
            if (Short(line) == FBoundary + "--")
                done = true;
        }
    }
}

void TmsCustomDecoder::StoreOriginal(const std::string& ErrorText) {
    TStringList& body = FMessage->Body();
    body.Add("The following error has been occured while processing the message:");
    body.Add(ErrorText);
    body.Add("The original message will be stored as an attachment");
    try {
        auto item = std::make_unique<TmsAttItem>();
        item->SetFileName("original.eml");
        item->SetTransferEncoding(te7Bit);
        item->SetContentType("message/rfc822");
        FLineReader->SetPosition(0);
        item->Stream().Data().assign(FLineReader->View());
        FMessage->Attachments().Add(std::move(item));
    } catch (const std::exception&) {
        // Keeping the original is a courtesy; the load itself has succeeded.
    }
}

void TmsCustomDecoder::StripTerminator() {
    TStringList& body = FMessage->Body();
    if (!body.Empty() && body[body.Count() - 1] == ".")
        body.Delete(body.Count() - 1);
}

void TmsMessageDecoder::ApplyHeaders() {
    auto* message = dynamic_cast<TmsMessage*>(Message());
    if (!message)
        throw EInvalidCast("Invalid class typecast");
    message->ParseHeaders(MessageHeaders());
}

void TmsArticleDecoder::ApplyHeaders() {
    auto* article = dynamic_cast<TmsArticle*>(Message());
    if (!article)
        throw EInvalidCast("Invalid class typecast");
    article->ParseHeaders(MessageHeaders());
}

} // namespace ms
