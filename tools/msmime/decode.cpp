#include "decode.h"

#include "digest.h"
#include "extract.h"
#include "io.h"
#include "json.h"
#include "names.h"

#include "message/msdecoder.h"
#include "message/msmsg.h"
#include "message/msmsgcls.h"

#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace msmime {

using namespace ms;

namespace {

// The message in File, read by the library's reader for its kind.
std::unique_ptr<TmsCustomMessage> LoadMessage(bool Article, const std::string& File) {
    std::unique_ptr<TmsCustomMessage> message;
    if (Article)
        message = std::make_unique<TmsArticle>();
    else
        message = std::make_unique<TmsMessage>();
    // A regular file is mapped and read in place, a pipe read whole; a folder, or a file that
    // cannot be opened, is left to the library's loading, so that its errors are the library's.
    std::unique_ptr<TFileBytes> source;
    struct stat st {};
    if (::stat(File.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        try {
            source = std::make_unique<TFileBytes>(File);
        } catch (const Exception&) {
            // Reported below as the library reports it.
        }
    }
    if (!source) {
        message->LoadFromFile(File);
    } else if (Article) {
        TmsArticleDecoder decoder(source->View());
        decoder.SetMessage(message.get());
        decoder.DecodeMessage();
    } else {
        TmsMessageDecoder decoder(source->View());
        decoder.SetMessage(message.get());
        decoder.DecodeMessage();
    }
    // The message holds copies of what it took; the mapping goes when this returns.
    return message;
}

// Saves every attachment into ExtractDir; returns the path of each.
std::vector<std::string> ExtractAttachments(TmsAttList& Atts, const std::string& ExtractDir) {
    std::vector<std::string> paths(static_cast<std::size_t>(Atts.Count()));
    TExtractFolder folder(ExtractDir);
    int i = 0;
    try {
        for (; i < Atts.Count(); ++i)
            paths[static_cast<std::size_t>(i)] = folder.Save(
                Atts[i].FileName().str(), "att." + std::to_string(i), Atts[i].Stream().Data());
    } catch (const Exception& e) {
        throw folder.FailedPartWay(e, static_cast<std::size_t>(Atts.Count()), "attachments");
    }
    return paths;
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
    Json.Strings(Lines.Lines());
}

// The fields of the message before its lines: those of every message, then those of its kind.
void WriteFields(TJsonWriter& Json, TmsCustomMessage& Message) {
    Json.Key("content_type");
    Json.String(Message.ContentType());
    Json.Key("charset");
    Json.String(CharSetNames[Message.CharSet()]);
    Json.Key("encoding");
    Json.String(EncodingNames[Message.Encoding()]);
    Json.Key("subject");
    Json.String(Message.Subject().str());
    Json.Key("sender");
    WriteAddress(Json, Message.Sender());
    if (auto* m = dynamic_cast<TmsMessage*>(&Message)) {
        WriteAddressList(Json, "recipients", m->Recipients());
        WriteAddressList(Json, "cc", m->CC());
        WriteAddressList(Json, "bcc", m->BCC());
        Json.Key("priority");
        Json.String(PriorityNames[m->Priority()]);
        Json.Key("return_receipt");
        Json.Bool(m->ReturnReceipt());
    }
    if (auto* a = dynamic_cast<TmsArticle*>(&Message)) {
        Json.Key("newsgroups");
        Json.String(a->NewsGroups());
    }
}

// Each attachment with its size and digest, and its path where it was saved (Paths, or none).
void WriteAttachments(TJsonWriter& Json, const TmsAttList& Atts,
                      const std::vector<std::string>* Paths) {
    Json.Key("attachments");
    Json.BeginArray();
    for (int i = 0; i < Atts.Count(); ++i) {
        const TmsAttItem& item = Atts[i];
        Json.BeginObject();
        Json.Key("file_name");
        Json.String(item.FileName().str());
        Json.Key("content_type");
        Json.String(item.ContentType().str());
        Json.Key("transfer_encoding");
        Json.String(TransferEncodingNames[item.TransferEncoding()]);
        Json.Key("size");
        Json.Number(static_cast<long long>(item.Stream().Data().size()));
        Json.Key("sha256");
        Json.String(Sha256Hex(item.Stream().Data()));
        if (Paths) {
            Json.Key("path");
            Json.String((*Paths)[static_cast<std::size_t>(i)]);
        }
        Json.EndObject();
    }
    Json.EndArray();
}

} // namespace

int Decode(bool Article, const std::string& File, const std::string* ExtractDir) {
    const std::unique_ptr<TmsCustomMessage> message = LoadMessage(Article, File);
    TmsAttList& atts = message->Attachments();
    std::vector<std::string> paths;
    if (ExtractDir)
        paths = ExtractAttachments(atts, *ExtractDir);

    TJsonWriter json;
    json.BeginObject();
    WriteFields(json, *message);
    WriteLines(json, "headers", message->Headers());
    WriteLines(json, "body", message->Body());
    WriteAttachments(json, atts, ExtractDir ? &paths : nullptr);
    json.EndObject();
    json.Finish();
    return 0;
}

} // namespace msmime
