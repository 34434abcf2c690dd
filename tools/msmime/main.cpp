// msmime: looks into and takes apart a mail message or news article, or builds one.
//
//   msmime decode [--article] FILE [--extract DIR]
//   msmime encode [--article] JSON_FILE
//
// decode prints the loaded message as one JSON object; encode builds a message from the same shape
// and writes its text to standard output. Text is bytes: each byte is the JSON character of the
// same code (U+0000..U+00FF), so nothing is lost either way.
#include "core/msexcept.h"
#include "core/msstream.h"
#include "message/msmsg.h"
#include "message/msmsgcls.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ms;

constexpr const char* Usage = "usage: msmime decode [--article] FILE [--extract DIR]\n"
                              "       msmime encode [--article] JSON_FILE\n";

constexpr const char* CharSetNames[] = {"us-ascii", "iso-8859-1", "iso-2022-jp"};
constexpr const char* EncodingNames[] = {"mime", "uu"};
constexpr const char* PriorityNames[] = {"low", "normal", "high"};

// A JSON writer that keeps the order of the keys as written, two blanks per level.
class TJsonWriter {
public:
    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(std::string_view Name) {
        Element();
        AppendString(Name);
        FOut += ": ";
        FAfterKey = true;
    }
    void String(std::string_view Bytes) {
        Element();
        AppendString(Bytes);
    }
    void Number(long long Value) {
        Element();
        FOut += std::to_string(Value);
    }
    void Bool(bool Value) {
        Element();
        FOut += Value ? "true" : "false";
    }
    const std::string& Text() const noexcept { return FOut; }

private:
    void Element() {
        if (FAfterKey) {
            FAfterKey = false;
            return;
        }
        if (FFirst.empty())
            return;
        FOut += FFirst.back() ? "\n" : ",\n";
        FFirst.back() = false;
        FOut.append(2 * FFirst.size(), ' ');
    }
    void Open(char C) {
        Element();
        FOut += C;
        FFirst.push_back(true);
    }
    void Close(char C) {
        const bool empty = FFirst.back();
        FFirst.pop_back();
        if (!empty) {
            FOut += '\n';
            FOut.append(2 * FFirst.size(), ' ');
        }
        FOut += C;
    }
    // Each byte as the character of the same code, written in UTF-8.
    void AppendString(std::string_view Bytes) {
        static constexpr char hex[] = "0123456789abcdef";
        FOut += '"';
        for (char ch : Bytes) {
            const auto b = static_cast<unsigned char>(ch);
            switch (b) {
            case '"':
                FOut += "\\\"";
                break;
            case '\\':
                FOut += "\\\\";
                break;
            case '\n':
                FOut += "\\n";
                break;
            case '\r':
                FOut += "\\r";
                break;
            case '\t':
                FOut += "\\t";
                break;
            default:
                if (b < 0x20 || b == 0x7f) {
                    FOut += "\\u00";
                    FOut += hex[b >> 4];
                    FOut += hex[b & 15];
                } else if (b >= 0x80) {
                    FOut += static_cast<char>(0xC0 | (b >> 6));
                    FOut += static_cast<char>(0x80 | (b & 0x3F));
                } else {
                    FOut += static_cast<char>(b);
                }
            }
        }
        FOut += '"';
    }

    std::string FOut;
    std::vector<bool> FFirst;
    bool FAfterKey = false;
};

std::string Sha256Hex(const std::string& Data) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(Data.data(), static_cast<qsizetype>(Data.size())),
        QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

void WriteAll(int Fd, std::string_view Data, const std::string& What) {
    while (!Data.empty()) {
        const ssize_t n = ::write(Fd, Data.data(), Data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(What + ": " + std::strerror(errno));
        }
        Data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The name under which an attachment is written into the extraction folder. The name comes from
// the message, so only its file part counts, and one that could point elsewhere is replaced.
std::string SafeName(const TmsAttItem& Item, int Index) {
    std::string name = ExtractFilePart(Item.FileName().str());
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        name = "att." + std::to_string(Index);
    return name;
}

// Control characters of a name from a message, shown as \xNN where a terminal would act on them.
std::string Printable(std::string_view Text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : Text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

// Where the numbered names of one name go on from, so that many files of one name do not try
// every taken name again.
using TNextNumbers = std::map<std::string, std::size_t>;

// Writes Data as a new file in the folder Dir; an existing file is never replaced: the name gets
// ".1", ".2", ... until a free one is found. Returns the name used. A file that cannot be written
// whole is removed again.
std::string ExtractTo(int Dir, const std::string& DirName, const std::string& Name,
                      const std::string& Data, TNextNumbers& Next) {
    for (std::size_t k = Next[Name];; ++k) {
        const std::string name = k == 0 ? Name : Name + "." + std::to_string(k);
        const int fd =
            ::openat(Dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            throw Exception(Printable(DirName + "/" + name) + ": " + std::strerror(errno));
        }
        Next[Name] = k + 1;
        const std::string path = Printable(DirName + "/" + name);
        bool open = true;
        try {
            WriteAll(fd, Data, path);
            open = false;
            if (::close(fd) != 0)
                throw Exception(path + ": " + std::strerror(errno));
        } catch (const Exception& e) {
            if (open)
                ::close(fd);
            const bool removed = ::unlinkat(Dir, name.c_str(), 0) == 0;
            throw Exception(e.Message() + (removed ? " (the incomplete file was removed)"
                                                   : " (the file was left incomplete)"));
        }
        return name;
    }
}

void WriteAddress(TJsonWriter& Json, const TmsMailAddress& Address) {
    Json.BeginObject();
    Json.Key("name");
    Json.String(Address.Name().str());
    Json.Key("address");
    Json.String(Address.Address().str());
    Json.EndObject();
}

void WriteAddressList(TJsonWriter& Json, std::string_view Key, const TmsAddressList& List) {
    Json.Key(Key);
    Json.BeginArray();
    for (int i = 0; i < List.Count(); ++i)
        WriteAddress(Json, List[i]);
    Json.EndArray();
}

void WriteLines(TJsonWriter& Json, std::string_view Key, const TStringList& Lines) {
    Json.Key(Key);
    Json.BeginArray();
    for (const std::string& line : Lines)
        Json.String(line);
    Json.EndArray();
}

int Decode(bool Article, const std::string& File, const std::string* ExtractDir) {
    std::unique_ptr<TmsCustomMessage> message;
    if (Article)
        message = std::make_unique<TmsArticle>();
    else
        message = std::make_unique<TmsMessage>();
    message->LoadFromFile(File);

    TmsAttList& atts = message->Attachments();
    std::vector<std::string> paths(static_cast<std::size_t>(atts.Count()));
    if (ExtractDir) {
        const std::string& dirName = *ExtractDir;
        if (::mkdir(dirName.c_str(), 0777) != 0 && errno != EEXIST)
            throw Exception(dirName + ": " + std::strerror(errno));
        const int dir = ::open(dirName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            throw Exception(dirName + ": " + std::strerror(errno));
        TNextNumbers next;
        int i = 0;
        try {
            for (; i < atts.Count(); ++i)
                paths[static_cast<std::size_t>(i)] =
                    dirName + "/" +
                    ExtractTo(dir, dirName, SafeName(atts[i], i), atts[i].Stream().Data(), next);
        } catch (const Exception& e) {
            ::close(dir);
            // What is already in the folder stays; the user is told what it is.
            std::string text = e.Message() + "\n";
            if (i == 0) {
                text += "nothing was written";
            } else {
                text += "written before the failure (" + std::to_string(i) + " of " +
                        std::to_string(atts.Count()) + " attachments):";
                for (int w = 0; w < i; ++w)
                    text += "\n  " + Printable(paths[static_cast<std::size_t>(w)]);
            }
            throw Exception(text);
        }
        ::close(dir);
    }

    TJsonWriter json;
    json.BeginObject();
    json.Key("content_type");
    json.String(message->ContentType());
    json.Key("charset");
    json.String(CharSetNames[message->CharSet()]);
    json.Key("encoding");
    json.String(EncodingNames[message->Encoding()]);
    json.Key("subject");
    json.String(message->Subject().str());
    json.Key("sender");
    WriteAddress(json, message->Sender());
    if (auto* m = dynamic_cast<TmsMessage*>(message.get())) {
        WriteAddressList(json, "recipients", m->Recipients());
        WriteAddressList(json, "cc", m->CC());
        WriteAddressList(json, "bcc", m->BCC());
        json.Key("priority");
        json.String(PriorityNames[m->Priority()]);
        json.Key("return_receipt");
        json.Bool(m->ReturnReceipt());
    }
    if (auto* a = dynamic_cast<TmsArticle*>(message.get())) {
        json.Key("newsgroups");
        json.String(a->NewsGroups());
    }
    WriteLines(json, "headers", message->Headers());
    WriteLines(json, "body", message->Body());
    json.Key("attachments");
    json.BeginArray();
    for (int i = 0; i < atts.Count(); ++i) {
        const TmsAttItem& item = atts[i];
        json.BeginObject();
        json.Key("file_name");
        json.String(item.FileName().str());
        json.Key("content_type");
        json.String(item.ContentType().str());
        json.Key("transfer_encoding");
        json.String(TransferEncodingNames[item.TransferEncoding()]);
        json.Key("size");
        json.Number(static_cast<long long>(item.Stream().Data().size()));
        json.Key("sha256");
        json.String(Sha256Hex(item.Stream().Data()));
        if (ExtractDir) {
            json.Key("path");
            json.String(paths[static_cast<std::size_t>(i)]);
        }
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    WriteAll(STDOUT_FILENO, json.Text() + "\n", "standard output");
    return 0;
}

// JSON text back to bytes: every character must be one of U+0000..U+00FF.
std::string Bytes(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isString())
        throw Exception("\"" + Key + "\" must be a string");
    const QString text = Value.toString();
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (QChar ch : text) {
        if (ch.unicode() > 0xFF)
            throw Exception("\"" + Key + "\" holds a character above U+00FF");
        out += static_cast<char>(ch.unicode());
    }
    return out;
}

template <std::size_t N>
int EnumValue(const QJsonValue& Value, const std::string& Key, const char* const (&Names)[N]) {
    const std::string name = Bytes(Value, Key);
    for (std::size_t i = 0; i < N; ++i)
        if (name == Names[i])
            return static_cast<int>(i);
    throw Exception("\"" + Key + "\" has the unknown value \"" + name + "\"");
}

QJsonArray Array(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isArray())
        throw Exception("\"" + Key + "\" must be an array");
    return Value.toArray();
}

QJsonObject Object(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isObject())
        throw Exception("\"" + Key + "\" must be an object");
    return Value.toObject();
}

void ReadAddress(const QJsonValue& Value, const std::string& Key, TmsMailAddress& Address) {
    const QJsonObject o = Object(Value, Key);
    if (o.contains("name"))
        Address.SetName(Bytes(o["name"], Key + ".name"));
    if (o.contains("address"))
        Address.SetAddress(Bytes(o["address"], Key + ".address"));
}

void ReadAddressList(const QJsonObject& Json, const char* Key, TmsAddressList& List) {
    if (!Json.contains(Key))
        return;
    for (const QJsonValue& v : Array(Json[Key], Key)) {
        auto address = std::make_unique<TmsMailAddress>();
        ReadAddress(v, Key, *address);
        List.Add(std::move(address));
    }
}

void ReadLines(const QJsonObject& Json, const char* Key, TStringList& Lines) {
    if (!Json.contains(Key))
        return;
    for (const QJsonValue& v : Array(Json[Key], Key))
        Lines.Add(Bytes(v, Key));
}

int Encode(bool Article, const std::string& File) {
    TMemoryStream source;
    source.LoadFromFile(File);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(source.Data().data(), static_cast<qsizetype>(source.Size())),
        &error);
    if (doc.isNull())
        throw Exception(File + ": " + error.errorString().toStdString());
    if (!doc.isObject())
        throw Exception(File + ": not a JSON object");
    const QJsonObject json = doc.object();

    std::unique_ptr<TmsCustomMessage> message;
    if (Article) {
        auto article = std::make_unique<TmsArticle>();
        if (json.contains("newsgroups"))
            article->SetNewsGroups(Bytes(json["newsgroups"], "newsgroups"));
        message = std::move(article);
    } else {
        auto m = std::make_unique<TmsMessage>();
        ReadAddressList(json, "recipients", m->Recipients());
        ReadAddressList(json, "cc", m->CC());
        ReadAddressList(json, "bcc", m->BCC());
        if (json.contains("priority"))
            m->SetPriority(
                static_cast<TmsPriority>(EnumValue(json["priority"], "priority", PriorityNames)));
        if (json.contains("return_receipt")) {
            if (!json["return_receipt"].isBool())
                throw Exception("\"return_receipt\" must be true or false");
            m->SetReturnReceipt(json["return_receipt"].toBool());
        }
        message = std::move(m);
    }
    if (json.contains("content_type"))
        message->SetContentType(Bytes(json["content_type"], "content_type"));
    if (json.contains("charset"))
        message->SetCharSet(
            static_cast<TmsCharSet>(EnumValue(json["charset"], "charset", CharSetNames)));
    if (json.contains("encoding"))
        message->SetEncoding(
            static_cast<TmsMsgEncoding>(EnumValue(json["encoding"], "encoding", EncodingNames)));
    if (json.contains("subject"))
        message->SetSubject(Bytes(json["subject"], "subject"));
    if (json.contains("sender"))
        ReadAddress(json["sender"], "sender", message->Sender());
    ReadLines(json, "headers", message->Headers());
    ReadLines(json, "body", message->Body());
    if (json.contains("attachments")) {
        for (const QJsonValue& v : Array(json["attachments"], "attachments")) {
            const QJsonObject o = Object(v, "attachments");
            auto item = std::make_unique<TmsAttItem>();
            if (o.contains("file_name"))
                item->SetFileName(Bytes(o["file_name"], "file_name"));
            if (o.contains("content_type"))
                item->SetContentType(Bytes(o["content_type"], "content_type"));
            if (o.contains("transfer_encoding")) {
                const std::string name = Bytes(o["transfer_encoding"], "transfer_encoding");
                bool known = false;
                for (std::size_t i = 0; i < TransferEncodingNames.size(); ++i) {
                    if (name == TransferEncodingNames[i]) {
                        item->SetTransferEncoding(static_cast<TmsTransferEncoding>(i));
                        known = true;
                    }
                }
                if (!known)
                    throw Exception("\"transfer_encoding\" has the unknown value \"" + name + "\"");
            }
            if (o.contains("path"))
                item->Stream().LoadFromFile(Bytes(o["path"], "path"));
            message->Attachments().Add(std::move(item));
        }
    }

    TMemoryStream out;
    message->SaveToStream(out);
    WriteAll(STDOUT_FILENO, out.Data(), "standard output");
    return 0;
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string verb = args[0];
    bool article = false;
    std::string file;
    std::string extract;
    bool hasExtract = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--article") {
            article = true;
        } else if (verb == "decode" && args[i] == "--extract" && i + 1 < args.size()) {
            extract = args[++i];
            hasExtract = true;
        } else if (file.empty() && !args[i].starts_with("--")) {
            file = args[i];
        } else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    if (file.empty() || (verb != "decode" && verb != "encode")) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (verb == "decode")
        return Decode(article, file, hasExtract ? &extract : nullptr);
    return Encode(article, file);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const ms::Exception& e) {
        std::fprintf(stderr, "msmime: %s\n", e.Message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "msmime: %s\n", e.what());
    }
    return 1;
}
