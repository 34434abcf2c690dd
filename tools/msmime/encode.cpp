/*
 * Builds a mail message or news article from a JSON description and writes its encoded text to
 * standard output. Encode parses the file, lets NewMessage create the right kind with the fields
 * only that kind has, then ReadFields and ReadAttachment add the rest. Keys that are absent leave
 * the message's own defaults, and keys that are not looked up are ignored. A value of the wrong
 * type or an unknown name throws, and since output starts only after the whole message is encoded,
 * such an error writes nothing there.
 */
#include "encode.h"

#include "io.h"
#include "names.h"

#include "core/msstream.h"
#include "message/msmsg.h"
#include "message/msmsgcls.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <memory>
#include <span>
#include <unistd.h>

namespace msmime {

using namespace ms;

namespace {

// JSON text back to bytes: every character must be one of U+0000..U+00FF.
std::string Bytes(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isString())
        throw Exception("\"" + Key + "\" must be a string");
    const QString text = Value.toString();
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (QChar ch : text) {
        // The loop sees UTF-16 units, so U+00E9 becomes the byte 0xE9, while a character beyond
        // U+FFFF arrives as two surrogates, both above 0xFF, and is refused.
        if (ch.unicode() > 0xFF)
            throw Exception("\"" + Key + "\" holds a character above U+00FF");
        out += static_cast<char>(ch.unicode());
    }
    return out;
}

// The value of an enumeration from its name, the index of the name in Names.
int EnumValue(const QJsonValue& Value, const std::string& Key, std::span<const char* const> Names) {
    // The callers cast the index to their enumeration, so each table must list its names in the
    // order of the enumerators. The match is exact, case included.
    const std::string name = Bytes(Value, Key);
    for (std::size_t i = 0; i < Names.size(); ++i)
        if (name == Names[i])
            return static_cast<int>(i);
    throw Exception("\"" + Key + "\" has the unknown value \"" + name + "\"");
}

// Checked first because toArray turns a value of another type into an empty array, which would
// drop the user's data without an error.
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

// The JSON object in File.
QJsonObject ReadJsonFile(const std::string& File) {
    TMemoryStream source;
    source.LoadFromFile(File);
    QJsonParseError error{};
    // fromRawData does not copy: source has to stay alive and unchanged until the parsing is done.
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(source.Data().data(), static_cast<qsizetype>(source.Size())),
        &error);
    // A text that does not parse gives a null document; one whose top level is an array parses,
    // and is refused by the next check.
    if (doc.isNull())
        throw Exception(File + ": " + error.errorString().toStdString());
    if (!doc.isObject())
        throw Exception(File + ": not a JSON object");
    return doc.object();
}

// Key serves only the error texts: a bad name in the sender is reported as "sender.name", one in a
// list as "cc.name", without its position.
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

// The message of the kind asked for, with the fields of that kind.
std::unique_ptr<TmsCustomMessage> NewMessage(bool Article, const QJsonObject& Json) {
    // For an article the keys of a mail message, such as "recipients" or "priority", are not read,
    // and a mail message passes over "newsgroups" likewise.
    if (Article) {
        auto article = std::make_unique<TmsArticle>();
        if (Json.contains("newsgroups"))
            article->SetNewsGroups(Bytes(Json["newsgroups"], "newsgroups"));
        return article;
    }
    auto m = std::make_unique<TmsMessage>();
    ReadAddressList(Json, "recipients", m->Recipients());
    ReadAddressList(Json, "cc", m->CC());
    ReadAddressList(Json, "bcc", m->BCC());
    if (Json.contains("priority"))
        m->SetPriority(
            static_cast<TmsPriority>(EnumValue(Json["priority"], "priority", PriorityNames)));
    if (Json.contains("return_receipt")) {
        // toBool gives false for anything but a boolean, so without this check "yes" or 1 would
        // quietly turn the receipt off.
        if (!Json["return_receipt"].isBool())
            throw Exception("\"return_receipt\" must be true or false");
        m->SetReturnReceipt(Json["return_receipt"].toBool());
    }
    return m;
}

// The fields every message has.
void ReadFields(const QJsonObject& Json, TmsCustomMessage& Message) {
    if (Json.contains("content_type"))
        Message.SetContentType(Bytes(Json["content_type"], "content_type"));
    if (Json.contains("charset"))
        Message.SetCharSet(
            static_cast<TmsCharSet>(EnumValue(Json["charset"], "charset", CharSetNames)));
    if (Json.contains("encoding"))
        Message.SetEncoding(
            static_cast<TmsMsgEncoding>(EnumValue(Json["encoding"], "encoding", EncodingNames)));
    if (Json.contains("subject"))
        Message.SetSubject(Bytes(Json["subject"], "subject"));
    if (Json.contains("sender"))
        ReadAddress(Json["sender"], "sender", Message.Sender());
    ReadLines(Json, "headers", Message.Headers());
    ReadLines(Json, "body", Message.Body());
}

// One attachment; its data comes from the file at "path".
std::unique_ptr<TmsAttItem> ReadAttachment(const QJsonValue& Value) {
    const QJsonObject o = Object(Value, "attachments");
    auto item = std::make_unique<TmsAttItem>();
    if (o.contains("file_name"))
        item->SetFileName(Bytes(o["file_name"], "file_name"));
    if (o.contains("content_type"))
        item->SetContentType(Bytes(o["content_type"], "content_type"));
    if (o.contains("transfer_encoding"))
        item->SetTransferEncoding(static_cast<TmsTransferEncoding>(
            EnumValue(o["transfer_encoding"], "transfer_encoding", TransferEncodingNames)));
    // The "size" and "sha256" that decode writes are not read or compared: the content is whatever
    // the file holds now.
    if (o.contains("path"))
        item->Stream().LoadFromFile(Bytes(o["path"], "path"));
    return item;
}

} // namespace

int Encode(bool Article, const std::string& File) {
    const QJsonObject json = ReadJsonFile(File);
    const std::unique_ptr<TmsCustomMessage> message = NewMessage(Article, json);
    ReadFields(json, *message);
    if (json.contains("attachments"))
        for (const QJsonValue& v : Array(json["attachments"], "attachments"))
            message->Attachments().Add(ReadAttachment(v));

    // Encoded into memory first, so that a failure in SaveToStream leaves no partial message on
    // standard output.
    TMemoryStream out;
    message->SaveToStream(out);
    WriteAll(STDOUT_FILENO, out.Data(), "standard output");
    return 0;
}

} // namespace msmime
