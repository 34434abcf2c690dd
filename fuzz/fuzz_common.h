// Shared by the fuzz targets: runs one step and lets only the failures the library documents pass.
#pragma once

#include "core/msexcept.h"
#include "core/msstream.h"
#include "core/msstrutils.h"
#include "message/msdecoder.h"
#include "message/msmsg.h"
#include "message/msmsgcls.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>

namespace fuzz {

// Malformed input may end in "Invalid Character" (EInOutError), a structure error
// (EMessageParserError), "Unable to parse email address" or "Paragraph is too large" (the plain
// exception class). Anything else is a fault: the run stops here so the fuzzer keeps the input.
template <class F> void Guarded(F&& Step) {
    try {
        Step();
    } catch (const ms::EMessageParserError&) {
    } catch (const ms::EInOutError&) {
    } catch (const ms::Exception& e) {
        if (typeid(e) != typeid(ms::Exception)) {
            std::fprintf(stderr, "unexpected %s: %s\n", typeid(e).name(), e.Message().c_str());
            std::abort();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected %s: %s\n", typeid(e).name(), e.what());
        std::abort();
    }
}

// The content type lookup opens the system's type database on first use; that is done before
// the first input so that it does not count against the time limit of an input.
inline void WarmUp() {
    (void)ms::GetFileContentType("x.txt");
}

inline std::string Bytes(const unsigned char* Data, std::size_t Size) {
    return std::string(reinterpret_cast<const char*>(Data), Size);
}

// The name of a header line as the writer writes it (the line ends at a zero byte), upper-cased.
inline std::string HeaderName(const std::string& Line) {
    const std::string line = Line.substr(0, Line.find('\0'));
    return ms::UpperCase(line.substr(0, line.find(':')));
}

// The header block of a written text holds no header but the writer's own and the message's own
// header lines: text from the input never adds one.
inline void CheckNoAddedHeaders(const ms::TmsCustomMessage& Message, const std::string& Text) {
    std::set<std::string> allowed = {"FROM",
                                     "TO",
                                     "CC",
                                     "RETURN-RECEIPT-TO",
                                     "X-PRIORITY",
                                     "SUBJECT",
                                     "MIME-VERSION",
                                     "NEWSGROUPS",
                                     "CONTENT-TYPE",
                                     "CONTENT-TRANSFER-ENCODING",
                                     "CONTENT-DISPOSITION",
                                     "DATE",
                                     "MESSAGE-ID"};
    for (const std::string& line : Message.Headers())
        allowed.insert(HeaderName(line));
    for (std::size_t start = 0; start < Text.size();) {
        std::size_t end = Text.find("\r\n", start);
        if (end == std::string::npos)
            end = Text.size();
        const std::string line = Text.substr(start, end - start);
        if (line.empty())
            return;
        if (line[0] != ' ' && line[0] != '\t' && !allowed.count(HeaderName(line))) {
            std::fprintf(stderr, "the writer added the header line \"%s\"\n", line.c_str());
            std::abort();
        }
        start = end + 2;
    }
}

// The reader of each message class.
template <class Message> struct TDecoderOf;
template <> struct TDecoderOf<ms::TmsMessage> { using Type = ms::TmsMessageDecoder; };
template <> struct TDecoderOf<ms::TmsArticle> { using Type = ms::TmsArticleDecoder; };

// All a load gave: the message's properties and attachments, or its error.
template <class Message, class F> std::string Outcome(F&& Load) {
    Message m;
    std::string out;
    try {
        Load(m);
    } catch (const std::exception& e) {
        out = std::string(typeid(e).name()) + ": " + e.what() + "\n";
        if (const auto* error = dynamic_cast<const ms::Exception*>(&e))
            out += error->Message() + "\n";
    }
    out += m.ContentType() + "\n" + std::to_string(m.CharSet()) + "\n";
    for (const std::string& line : m.Headers())
        out += line + "\n";
    out += '\0';
    for (const std::string& line : m.Body())
        out += line + "\n";
    for (int i = 0; i < m.Attachments().Count(); ++i)
        out +=
            '\0' + m.Attachments()[i].FileName().str() + '\0' + m.Attachments()[i].Stream().Data();
    return out;
}

// Reading the input in place must give just what reading it from a stream gives.
template <class Message> void CheckInPlaceRead(const unsigned char* Data, std::size_t Size) {
    const std::string input = Bytes(Data, Size);
    const std::string fromStream = Outcome<Message>([&](Message& m) {
        ms::TMemoryStream stream(input);
        m.LoadFromStream(stream);
    });
    const std::string inPlace = Outcome<Message>([&](Message& m) {
        typename TDecoderOf<Message>::Type decoder{std::string_view(input)};
        decoder.SetMessage(&m);
        decoder.DecodeMessage();
    });
    if (fromStream != inPlace) {
        std::fprintf(stderr, "reading in place gave another message than reading a stream\n");
        std::abort();
    }
}

// Loads the input into a component of class Message, writes it, and reads the written text back.
// The input is also read in place, which must give the same.
template <class Message> void LoadWriteReload(const unsigned char* Data, std::size_t Size) {
    CheckInPlaceRead<Message>(Data, Size);
    Message message;
    Guarded([&] {
        ms::TMemoryStream input(Bytes(Data, Size));
        message.LoadFromStream(input);
        ms::TMemoryStream output;
        message.SaveToStream(output);
        CheckNoAddedHeaders(message, output.Data());
        Message again;
        again.LoadFromStream(output);
    });
}

} // namespace fuzz
