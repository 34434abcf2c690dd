#include "message/msencoder.h"

#include "core/msexcept.h"
#include "core/msprocess.h"
#include "core/msstrtable.h"
#include "core/msstrutils.h"
#include "message/mscompose.h"
#include "message/msmsg.h"
#include "message/msuucode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

namespace ms {

std::atomic<bool> WriteBccHeader{false};

namespace {

constexpr std::size_t FlushSize = 64 * 1024;
constexpr std::int64_t Base64Block = 57; // one 76-character line
constexpr std::int64_t UUBlock = 45;     // one full UU line

std::string Quoted(std::string_view Text) {
    std::string q;
    q.reserve(Text.size() + 2);
    q += '"';
    q += Text;
    q += '"';
    return q;
}

bool IsLineBreak(char Ch) {
    return Ch == '\r' || Ch == '\n';
}

// Where the line break that begins at I ends: after CR LF, CR or LF.
std::size_t AfterLineBreak(std::string_view Text, std::size_t I) {
    return I + (Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n' ? 2 : 1);
}

// A property's text inside a header line the writer composes: each line break in it becomes one
// blank, so that the text cannot begin a header line of its own.
std::string OneLine(std::string_view Text) {
    std::string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size();) {
        if (IsLineBreak(Text[i])) {
            out += ' ';
            i = AfterLineBreak(Text, i);
        } else {
            out += Text[i++];
        }
    }
    return out;
}

// A parameter value as a quoted string on one line. A double quote or a backslash in it is
// escaped, so that it cannot end the string; the reader takes the escapes out again.
std::string QuotedValue(std::string_view Text) {
    const std::string text = OneLine(Text);
    std::string q;
    q.reserve(text.size() + 2);
    q += '"';
    for (char ch : text) {
        if (ch == '"' || ch == '\\')
            q += '\\';
        q += ch;
    }
    q += '"';
    return q;
}

bool Contains(std::string_view Text, char Ch) {
    return Text.find(Ch) != std::string_view::npos;
}

std::string FilePartLower(const TmsAttItem& Item) {
    return LowerCase(ExtractFilePart(Item.FileName().str()));
}

bool IsAlternative(const TmsAttItem& Item) {
    return FilePartLower(Item).starts_with("_alt.");
}

// An ASCII display name quoted by the writer's rule (Quote: it holds one of those characters and
// no double quote); a name with other characters goes to the encoded-word writer as it is.
std::string DisplayName(const std::string& Name, std::string_view Quote, bool Utf8) {
    if (Utf8 && !IsAsciiText(Name))
        return Name;
    if (!Contains(Name, '"') && Name.find_first_of(Quote) != std::string::npos)
        return Quoted(Name);
    return Name;
}

// Blanks after a header label up to ten characters.
std::string PadLabel(std::string Label) {
    if (Label.size() < 10)
        Label.append(10 - Label.size(), ' ');
    return Label;
}

} // namespace

TmsCustomEncoder::TmsCustomEncoder(TmsCustomMessage* Message) : FMessage(Message) {
    if (!FMessage)
        throw EInvalidCast("Invalid class typecast");
    TStringList& body = FMessage->Body();
    for (int i = 0; i < body.Count(); ++i) {
        std::string& line = body[i];
        if (line.size() > ShortString::MaxLength)
            FHasLongLines = true;
        // A lone "." would end the data of a POP3 or SMTP transfer. UTF-8 text keeps it: its
        // transfer encoding then escapes the line (BodyTransfer).
        if (line == "." && FMessage->CharSet() != csUTF8)
            line = "..";
    }
}

TmsCustomEncoder::~TmsCustomEncoder() = default;

const TStringList& TmsCustomEncoder::WorkLines() const {
    static const TStringList empty;
    return FWorkLines ? *FWorkLines : empty;
}

void TmsCustomEncoder::WriteLine(std::string_view Text) {
    if (Text == ".")
        return;
    const std::size_t nul = Text.find('\0');
    if (nul != std::string_view::npos)
        Text = Text.substr(0, nul);
    FBuffer.append(Text);
    FBuffer.append("\r\n");
    if (FBuffer.size() >= FlushSize)
        Flush();
}

void TmsCustomEncoder::Flush() {
    if (FBuffer.empty())
        return;
    if (!FOutput)
        throw Exception("No output stream");
    FOutput->WriteString(FBuffer);
    FBuffer.clear();
}

void TmsCustomEncoder::WriteLines(const TStringList& Lines) {
    for (const std::string& line : Lines)
        WriteLine(line);
}

void TmsCustomEncoder::WriteHeaderLine(std::string_view Line) {
    std::string current;
    for (std::size_t i = 0; i < Line.size();) {
        if (!IsLineBreak(Line[i])) {
            current += Line[i++];
            continue;
        }
        i = AfterLineBreak(Line, i);
        // A line break stays only before a continuation line, and never makes an empty line.
        if (!current.empty() && i < Line.size() && (Line[i] == ' ' || Line[i] == '\t')) {
            WriteLine(current);
            current.clear();
        } else {
            current += ' ';
        }
    }
    WriteLine(current);
}

void TmsCustomEncoder::WriteFileNameHeader(const std::string& Head, std::string_view Name,
                                           const std::string& FileName) {
    if (FMessage->CharSet() != csUTF8 || IsAsciiText(FileName)) {
        WriteLine(Head + "; " + std::string(Name) + "=" + QuotedValue(FileName));
        return;
    }
    // The charset form for the file name, encoded words in name= for readers that know only those.
    for (const std::string& line : EncodeFileNameField(Head, Name, FileName, Name == "filename"))
        WriteLine(line);
}

void TmsCustomEncoder::WriteHeaderText(std::string_view Label, const std::string& Text) {
    if (FMessage->CharSet() == csUTF8) {
        for (const std::string& line : EncodeHeaderField(Label, Text))
            WriteLine(line);
        return;
    }
    WriteLine(std::string(Label) + EncodeHeaderText(Text));
}

void TmsCustomEncoder::WriteDateAndMessageId(std::string_view GivenMessageId) {
    // The caller's own lines (written with the other header lines) win.
    const TmsHeaders& own = FMessage->Headers();
    if (!HasHeaderField(own, "Date"))
        WriteLine("Date: " + MakeDateValue());
    if (HasHeaderField(own, "Message-ID"))
        return;
    if (!GivenMessageId.empty())
        WriteLine("Message-ID: " + OneLine(GivenMessageId));
    else
        WriteLine("Message-ID: " + MakeMessageIdValue(FMessage->Sender().Address().str()));
}

void TmsCustomEncoder::WriteDataLines(const TStringList& Lines, std::string_view Dot) {
    // WriteLine drops a lone "." (it would end a POP3 or SMTP transfer); in data it is a line of
    // the file and must arrive. 7-bit data is dot-stuffed as the transport expects; in
    // quoted-printable data the escaped form decodes to "." whether or not the stuffing is removed.
    for (const std::string& line : Lines)
        WriteLine(line == "." ? Dot : std::string_view(line));
}

void TmsCustomEncoder::QuotedPrintableEncode(TStream& Source, TStringList& Lines) {
    // The codec object lives only for this one encoding.
    struct Release {
        std::unique_ptr<TQuotedPrintable>& Codec;
        ~Release() { Codec.reset(); }
    } release{FQPCodec};
    FQPCodec = std::make_unique<TQuotedPrintable>(&Source, &Lines);
    FQPCodec->Encode();
}

std::string TmsCustomEncoder::EncodeHeaderText(const std::string& Text) const {
    if (FMessage->CharSet() != csISO2022jp || FMessage->Encoding() != meMIME)
        return Text;
    std::string encoded;
    EncodeISO2022JPHeader(Text, encoded);
    return encoded;
}

std::size_t TmsCustomEncoder::OutputSizeBound() const {
    // Header lines, part headers, boundary lines and the lines of the writer itself.
    std::size_t bound = 64 * 1024;
    for (const std::string& line : FMessage->Headers())
        bound += line.size() + 2;
    const std::string& type = FMessage->StoredContentType().str();
    // The quoted-printable bound also holds the Base64 form of a UTF-8 body.
    const bool qpBody = FMessage->CharSet() == csISO8859 || FMessage->CharSet() == csUTF8 ||
                        FHasLongLines || type == "text/html" || type == "text/rtf";
    for (const std::string& line : FMessage->Body())
        bound += qpBody ? TQuotedPrintable::EncodedSizeBound(line) : line.size() + 4;
    const TmsAttList& atts = FMessage->Attachments();
    for (int i = 0; i < atts.Count(); ++i) {
        const TmsAttItem& a = atts[i];
        const std::string& data = a.Stream().Data();
        bound += 1024 + a.FileName().str().size() * 3;
        if (FMessage->Encoding() == meUU) {
            bound += (data.size() / UUBlock + 1) * 64;
            continue;
        }
        switch (a.TransferEncoding()) {
        case teBase64:
            bound += (data.size() / Base64Block + 1) * 78;
            break;
        case teQuotedPrintable:
            bound += TQuotedPrintable::EncodedSizeBound(data);
            break;
        case te7Bit:
            bound += data.size() +
                     static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n') +
                                              std::count(data.begin(), data.end(), '\r')) +
                     4;
            break;
        }
    }
    return bound;
}

void TmsCustomEncoder::EncodeMessage() {
    if (!FOutput)
        throw Exception("No output stream");
    FOutput->SetPosition(0);
    FBuffer.clear();
    // A memory stream gets its room at once: growing it step by step would copy the text each time
    // and leave the smaller blocks behind.
    if (auto* memory = dynamic_cast<TMemoryStream*>(FOutput))
        memory->Data().reserve(OutputSizeBound());
    try {
        WriteHeaders();
        if (FMessage->Encoding() == meUU) {
            WriteUUMessage();
        } else {
            const std::string ct = FMessage->ContentType();
            if (ct == "multipart/mixed")
                WriteMultipart(false);
            else if (ct == "text/plain" && FMessage->Attachments().Count() == 0)
                WritePlainText();
            else if (ct == "text/plain")
                WriteSingleAttachment();
            else if (ct == "text/html" || ct == "text/rtf")
                WriteFormattedText();
            else if (ct == "multipart/alternative")
                WriteMultipart(true);
            else
                WriteSingleAttachment();
        }
    } catch (...) {
        // What was written before the failure stays in Output.
        Flush();
        throw;
    }
    Flush();
}

void TmsCustomEncoder::WriteAddressHeader(std::string_view Label, const TmsAddressList& List) {
    if (List.Count() == 0)
        return;
    std::string label(Label);
    if (label.empty() || label.back() != ':')
        label += ':';
    label = PadLabel(std::move(label));
    for (int i = 0; i < List.Count(); ++i) {
        const TmsMailAddress& address = List[i];
        std::string name = OneLine(address.Name().str());
        if (FMessage->CharSet() == csUTF8) {
            for (const std::string& line : EncodeAddressField(
                     i == 0 ? label : std::string(10, ' '), DisplayName(name, ".,", true),
                     address.Address().str(), i + 1 < List.Count() ? "," : ""))
                WriteLine(line);
            continue;
        }
        if (!Contains(name, '"') && (Contains(name, '.') || Contains(name, ',')))
            name = Quoted(name);
        name = EncodeHeaderText(name);
        std::string line = i == 0 ? label : std::string(10, ' ');
        line += name;
        line += " <";
        line += OneLine(address.Address().str());
        line += '>';
        if (i + 1 < List.Count())
            line += ',';
        WriteLine(line);
    }
}

void TmsCustomEncoder::RemoveReservedHeaders() {
    static constexpr std::array<const char*, 11> reserved = {"From",
                                                             "To",
                                                             "CC",
                                                             "BCC",
                                                             "Return-Receipt-To",
                                                             "X-Priority",
                                                             "Subject",
                                                             "Mime-Version",
                                                             "Content-Type",
                                                             "X-Encoding",
                                                             "Content-Transfer-Encoding"};
    for (const char* name : reserved)
        DeleteHeader(FMessage->Headers(), name);
}

TmsTextTransfer TmsCustomEncoder::BodyTransfer() const {
    if (FMessage->CharSet() == csUTF8) {
        const TStringList& body = FMessage->Body();
        const TmsTextTransfer transfer = ChooseTextTransfer(body.Text());
        if (transfer == TmsTextTransfer::tt7Bit &&
            std::find(body.begin(), body.end(), ".") != body.end())
            return TmsTextTransfer::ttQuotedPrintable;
        return transfer;
    }
    if (FMessage->CharSet() == csISO8859 || FHasLongLines)
        return TmsTextTransfer::ttQuotedPrintable;
    return TmsTextTransfer::tt7Bit;
}

void TmsCustomEncoder::PrepareBodyLines() {
    FWorkLines = std::make_unique<TStringList>();
    const TmsTextTransfer transfer = BodyTransfer();
    if (transfer == TmsTextTransfer::ttBase64) {
        for (const std::string& line : Base64Lines(FMessage->Body().Text()))
            FWorkLines->Add(line);
    } else if (transfer == TmsTextTransfer::ttQuotedPrintable) {
        TMemoryStream text(FMessage->Body().Text());
        QuotedPrintableEncode(text, *FWorkLines);
        if (FMessage->CharSet() == csUTF8)
            for (int i = 0; i < FWorkLines->Count(); ++i)
                (*FWorkLines)[i] = EscapeTrailingBlank((*FWorkLines)[i]);
    } else {
        FWorkLines->Assign(FMessage->Body());
    }
}

void TmsCustomEncoder::WriteBodyLines() {
    switch (BodyTransfer()) {
    case TmsTextTransfer::ttQuotedPrintable:
        WriteQuotedPrintableBody();
        break;
    case TmsTextTransfer::ttBase64:
        for (const std::string& line : Base64Lines(FMessage->Body().Text()))
            WriteLine(line);
        break;
    case TmsTextTransfer::tt7Bit:
        WriteLines(FMessage->Body());
        break;
    }
}

void TmsCustomEncoder::WriteQuotedPrintableBody() {
    const TStringList& body = FMessage->Body();
    // Each line is one paragraph of the body text, unless it holds a line break of its own. A
    // paragraph that does not fit must fail before any of the text is written.
    const bool byLine = std::all_of(body.begin(), body.end(), [](const std::string& line) {
        return line.size() < static_cast<std::size_t>(TQuotedPrintable::BufferSize) &&
               !std::memchr(line.data(), '\r', line.size()) &&
               !std::memchr(line.data(), '\n', line.size());
    });
    if (!byLine) {
        TStringList lines;
        TMemoryStream text(body.Text());
        QuotedPrintableEncode(text, lines);
        if (FMessage->CharSet() == csUTF8)
            for (int i = 0; i < lines.Count(); ++i)
                lines[i] = EscapeTrailingBlank(lines[i]);
        WriteDataLines(lines, "=2E");
        return;
    }
    // The lines go out as they are made, without a copy of the text or of its encoding. The
    // message loop may run between paragraphs, so each line is looked up afresh. The body lines
    // "." became ".." on construction; only the last piece of a long line can be a lone ".".
    // UTF-8 text keeps a blank at the end of a line (older writers let readers drop it).
    const bool keepBlank = FMessage->CharSet() == csUTF8;
    const TQuotedPrintable::TLineSink writeLine = [this, keepBlank](std::string_view line) {
        if (line == ".")
            WriteLine("=2E");
        else if (keepBlank)
            WriteLine(EscapeTrailingBlank(line));
        else
            WriteLine(line);
    };
    for (int i = 0; i < body.Count(); ++i)
        TQuotedPrintable::EncodeParagraph(body[i], writeLine);
}

void TmsCustomEncoder::WriteTextHeaderPair(std::string_view TextType) {
    std::string ct = "Content-Type: ";
    ct += OneLine(TextType);
    const char* cte = FHasLongLines ? "Content-Transfer-Encoding: quoted-printable"
                                    : "Content-Transfer-Encoding: 7bit";
    switch (FMessage->CharSet()) {
    case csUSASCII:
        ct += "; charset=\"us-ascii\"";
        break;
    case csISO2022jp:
        ct += "; charset=\"iso-2022-jp\"";
        break;
    case csISO8859:
        ct += "; charset=\"iso-8859-1\"";
        cte = "Content-Transfer-Encoding: quoted-printable";
        break;
    case csUTF8:
        ct += "; charset=\"utf-8\"";
        switch (BodyTransfer()) {
        case TmsTextTransfer::tt7Bit:
            cte = "Content-Transfer-Encoding: 7bit";
            break;
        case TmsTextTransfer::ttQuotedPrintable:
            cte = "Content-Transfer-Encoding: quoted-printable";
            break;
        case TmsTextTransfer::ttBase64:
            cte = "Content-Transfer-Encoding: base64";
            break;
        }
        break;
    }
    WriteLine(ct);
    WriteLine(cte);
}

void TmsCustomEncoder::WritePlainText() {
    WriteTextHeaderPair("text/plain");
    WriteLine("");
    WriteBodyLines();
}

void TmsCustomEncoder::WriteFormattedText() {
    const std::string ct = FMessage->ContentType();
    const bool html = ct == "text/html";
    std::string line = html ? "Content-Type: text/html" : "Content-Type: text/rtf";
    if (FMessage->CharSet() == csUTF8)
        line += "; charset=\"utf-8\"";
    else if (FMessage->CharSet() != csUSASCII)
        line += "; charset=\"iso-8859-1\"";
    WriteLine(line);
    WriteLine("Content-Transfer-Encoding: quoted-printable");
    WriteLine("");

    TStringList lines;
    TmsAttList& atts = FMessage->Attachments();
    // A message whose only content is a "_htmbody.htm" or "_rtfbody.rtf" attachment is that
    // attachment's text; writing the empty body instead would lose it.
    if (FMessage->Body().Empty() && atts.Count() == 1 &&
        FilePartLower(atts[0]) == (html ? "_htmbody.htm" : "_rtfbody.rtf")) {
        QuotedPrintableEncode(atts[0].Stream(), lines);
        WriteDataLines(lines, "=2E");
    } else {
        WriteQuotedPrintableBody();
    }
}

void TmsCustomEncoder::WriteSingleAttachment() {
    TmsAttList& atts = FMessage->Attachments();
    if (atts.Count() == 0) {
        // Body lines under a content type of their own: written as a text of that type, which
        // the reader takes back as such.
        WriteTextHeaderPair(FMessage->ContentType());
        WriteLine("");
        WriteBodyLines();
        return;
    }
    TmsAttItem& a = atts[0];
    const std::string f = ExtractFilePart(a.FileName().str());
    const bool edifact = atts.Count() == 1 && LowerCase(f) == "_edifact";
    if (edifact) {
        WriteLine("Content-Type: application/edifact");
        a.SetTransferEncoding(teQuotedPrintable);
    } else {
        WriteFileNameHeader("Content-Type: " + OneLine(a.ContentType().str()), "name", f);
    }
    WriteLine(std::string("Content-Transfer-Encoding: ") +
              TransferEncodingNames[a.TransferEncoding()]);
    if (!edifact)
        WriteFileNameHeader("Content-Disposition: attachment", "filename", f);
    WriteLine("");
    WriteAttachmentData(a);
}

void TmsCustomEncoder::WriteAttachmentData(TmsAttItem& Item) {
    TMemoryStream& data = Item.Stream();
    switch (Item.TransferEncoding()) {
    case teBase64: {
        data.SetPosition(0);
        std::string block;
        std::string line;
        for (;;) {
            block.resize(Base64Block);
            const std::int64_t n = data.Read(block.data(), Base64Block);
            block.resize(static_cast<std::size_t>(n));
            Base64Encode(block, line, 255);
            WriteLine(line);
            if (n < Base64Block)
                break;
        }
        break;
    }
    case teQuotedPrintable:
        FWorkLines = std::make_unique<TStringList>();
        QuotedPrintableEncode(data, *FWorkLines);
        WriteDataLines(*FWorkLines, "=2E");
        break;
    case te7Bit:
        FWorkLines = std::make_unique<TStringList>();
        FWorkLines->SetText(data.Data());
        WriteDataLines(*FWorkLines, "..");
        break;
    }
}

void TmsCustomEncoder::WriteUUMessage() {
    WriteLine("");
    WriteLines(FMessage->Body());
    TmsAttList& atts = FMessage->Attachments();
    std::string block;
    for (int i = 0; i < atts.Count(); ++i) {
        TmsAttItem& a = atts[i];
        WriteLine("");
        WriteLine("begin 600 " + OneLine(ExtractFilePart(a.FileName().str())));
        TMemoryStream& data = a.Stream();
        data.SetPosition(0);
        for (;;) {
            block.resize(UUBlock);
            const std::int64_t n = data.Read(block.data(), UUBlock);
            block.resize(static_cast<std::size_t>(n));
            WriteLine(UUEncodeLine(block));
            if (n < UUBlock)
                break;
        }
        WriteLine("`");
        WriteLine("end");
    }
}

std::string TmsCustomEncoder::MakeBoundary() {
    thread_local std::mt19937 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    ProcessMessages();
    std::uniform_int_distribution<int> digit(0, 8);
    std::string boundary(8, '0');
    for (char& c : boundary)
        c = static_cast<char>('0' + digit(generator));
    return boundary;
}

void TmsCustomEncoder::WriteMultipart(bool Alt) {
    TmsAttList& atts = FMessage->Attachments();
    const bool bodyEmpty = FMessage->Body().Empty();
    bool htm = atts.Count() > 0 && bodyEmpty && FilePartLower(atts[0]) == "_htmbody.htm";
    bool rtf = atts.Count() > 0 && bodyEmpty && FilePartLower(atts[0]) == "_rtfbody.rtf";

    std::string boundary = MakeBoundary();
    WriteLine("Content-Type: " + FMessage->ContentType() + "; boundary=" + Quoted(boundary));
    WriteLine("");
    WriteLine(LoadStr(57106));
    WriteLine("");
    WriteLine("--" + boundary);

    bool nested = atts.Count() > 0 && IsAlternative(atts[0]);
    std::string outer;
    if (nested && !Alt) {
        outer = boundary;
        boundary = MakeBoundary();
        WriteLine("Content-Type:  multipart/alternative; boundary=" + Quoted(boundary));
        WriteLine("Content-Transfer-Encoding: 7bit");
        WriteLine("");
        WriteLine("--" + boundary);
    }

    if (!bodyEmpty) {
        WriteTextHeaderPair(FMessage->HtmlBody() ? "text/html" : "text/plain");
        WriteLine("");
        WriteBodyLines();
        WriteLine("");
        // Without attachments the body is the last part: the structure is closed here, so that
        // the reader finds its end.
        WriteLine(atts.Count() == 0 ? "--" + boundary + "--" : "--" + boundary);
    }

    for (int i = 0; i < atts.Count(); ++i) {
        TmsAttItem& a = atts[i];
        const std::string f = ExtractFilePart(a.FileName().str());
        if (i > 0) {
            WriteLine("");
            WriteLine("--" + boundary);
            htm = false;
            rtf = false;
        }
        const bool plain = !Alt && !nested && !htm && !rtf;
        const std::string type = "Content-Type: " + OneLine(a.ContentType().str());
        if (!plain || a.FileName().empty())
            WriteLine(type);
        else
            WriteFileNameHeader(type, "name", f);
        WriteLine(std::string("Content-Transfer-Encoding: ") +
                  TransferEncodingNames[a.TransferEncoding()]);
        if (plain && !f.empty())
            WriteFileNameHeader("Content-Disposition: attachment", "filename", f);
        WriteLine("");
        WriteAttachmentData(a);
        WriteLine("");
        if (i + 1 == atts.Count()) {
            WriteLine("--" + boundary + "--");
        } else if (nested && !IsAlternative(atts[i + 1])) {
            // The nested alternative closes; the rest are parts of the outer structure.
            WriteLine("--" + boundary + "--");
            boundary = outer;
            nested = false;
        }
    }
}

void TmsMessageEncoder::WriteHeaders() {
    auto* m = dynamic_cast<TmsMessage*>(Message());
    if (!m)
        throw EInvalidCast("Invalid class typecast");
    std::string name = OneLine(m->Sender().Name().str());
    const std::string address = OneLine(m->Sender().Address().str());
    if (m->CharSet() == csUTF8) {
        for (const std::string& line :
             EncodeAddressField("From:     ", DisplayName(name, ".", true), address))
            WriteLine(line);
    } else {
        if (!Contains(name, '"') && Contains(name, '.'))
            name = Quoted(name);
        name = EncodeHeaderText(name);
        WriteLine("From:     " + name + " <" + address + ">");
    }
    WriteAddressHeader("To", m->Recipients());
    WriteAddressHeader("CC", m->CC());
    if (WriteBccHeader)
        WriteAddressHeader("BCC", m->BCC());
    if (m->ReturnReceipt())
        WriteLine("Return-Receipt-To: <" + address + ">");
    if (m->Priority() == ptLow)
        WriteLine("X-Priority: 5");
    else if (m->Priority() == ptHigh)
        WriteLine("X-Priority: 1");
    RemoveReservedHeaders();
    for (const std::string& line : m->Headers())
        WriteHeaderLine(line);
    WriteDateAndMessageId({});
    if (!m->Subject().empty())
        WriteHeaderText("Subject: ", OneLine(m->Subject().str()));
    if (m->Encoding() == meMIME)
        WriteLine("Mime-Version: 1.0");
}

void TmsArticleEncoder::WriteHeaders() {
    auto* a = dynamic_cast<TmsArticle*>(Message());
    if (!a)
        throw EInvalidCast("Invalid class typecast");
    if (a->CharSet() == csUTF8) {
        for (const std::string& line : EncodeAddressField(
                 "From:     ", OneLine(a->Sender().Name().str()), a->Sender().Address().str()))
            WriteLine(line);
    } else {
        WriteLine("From:     " + EncodeHeaderText(OneLine(a->Sender().Name().str())) + " <" +
                  OneLine(a->Sender().Address().str()) + ">");
    }
    WriteLine("Newsgroups: " + OneLine(a->NewsGroups()));
    RemoveReservedHeaders();
    for (const std::string& line : a->Headers())
        WriteHeaderLine(line);
    WriteDateAndMessageId(a->MessageID());
    if (!a->Subject().empty())
        WriteHeaderText("Subject:  ", OneLine(a->Subject().str()));
    if (a->Encoding() == meMIME)
        WriteLine("Mime-Version: 1.0");
}

} // namespace ms
