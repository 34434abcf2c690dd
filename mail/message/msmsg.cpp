/*
 * Holds the state of a mail message or news article in memory and moves it between header lines, a
 * JSON component stream and other message objects. The shared base keeps sender, subject, headers,
 * body and attachments; the two derived classes add their own fields and call the base version of
 * the methods they extend. Headers come in through LoadHeadersFromStream, which cuts out the
 * header block and hands it to the virtual ParseHeaders. Components come in through LoadComponent,
 * which reads the properties first and then loads the attachment files they name. The content type
 * is worked out from body and attachments whenever it is asked for, written or copied, so the
 * stored value is only a fallback.
 */
#include "message/msmsg.h"

#include "core/msstrtable.h"
#include "core/msstrutils.h"

#include <QJsonArray>

#include <sys/stat.h>

#include <array>

namespace ms {

namespace {

constexpr const char* InvalidPropertyValue = "Invalid property value";
constexpr std::size_t HeaderProbeSize = 2048;

// Enumeration values go to the component stream by their names.
template <std::size_t N> QString EnumName(const std::array<const char*, N>& Names, unsigned Value) {
    // A value past the end of the table gives an empty string instead of reading beyond the array;
    // with three names, 2 is the last value that has one.
    return QString::fromLatin1(Value < N ? Names[Value] : "");
}

// Finds the enumerator whose table entry equals the string exactly, case included. The index found
// is cast straight to E, so each table must list its names in the order the enum declares them,
// counted from 0: "ptHigh" is entry 2 and becomes ptHigh.
template <class E, std::size_t N>
E EnumValue(const std::array<const char*, N>& Names, const QJsonValue& Value) {
    if (Value.isString())
        for (std::size_t i = 0; i < N; ++i)
            if (Value.toString() == QLatin1String(Names[i]))
                return static_cast<E>(i);
    // Reached for a value that is not a string as well as for an unknown name.
    throw EReadError(InvalidPropertyValue);
}

constexpr std::array<const char*, 2> EncodingNames = {"meMIME", "meUU"};
constexpr std::array<const char*, 4> CharSetNames = {"csUSASCII", "csISO8859", "csISO2022jp",
                                                     "csUTF8"};
constexpr std::array<const char*, 3> PriorityNames = {"ptLow", "ptNormal", "ptHigh"};

QJsonArray LinesToJson(const TStringList& Lines) {
    QJsonArray array;
    for (const std::string& line : Lines)
        array.append(StreamString(line));
    return array;
}

// Collects the lines in a temporary list and replaces Lines only at the end, so an exception on
// the way leaves the old lines in place.
void LinesFromJson(const QJsonValue& Value, TStringList& Lines) {
    if (!Value.isArray())
        throw EReadError(InvalidPropertyValue);
    TStringList read;
    for (const QJsonValue& line : Value.toArray())
        read.Add(StreamBytes(line));
    Lines.Assign(read);
}

QJsonObject ObjectFromJson(const QJsonValue& Value) {
    if (!Value.isObject())
        throw EReadError(InvalidPropertyValue);
    return Value.toObject();
}

// A nested object property; an object with nothing to say is left out.
void InsertNested(QJsonObject& Json, const char* Name, const TPersistent& Object) {
    QJsonObject nested;
    Object.WriteProperties(nested);
    if (!nested.isEmpty())
        Json.insert(QLatin1String(Name), nested);
}

// The counterpart of InsertNested: since an empty object is not written, a missing key is no error
// and leaves Object as it is.
void ReadNested(const QJsonObject& Json, const char* Name, TPersistent& Object) {
    if (Json.contains(QLatin1String(Name)))
        Object.ReadProperties(ObjectFromJson(Json.value(QLatin1String(Name))));
}

// Entries whose address is empty do not count, so a list holding only such entries is treated like
// an empty one.
bool HasAddress(const TmsAddressList& List) {
    for (int i = 0; i < List.Count(); ++i)
        if (!List.Items(i).Address().empty())
            return true;
    return false;
}

// Appends to List without clearing it; parsing headers into a message that already has recipients
// adds to them.
void AddAddresses(const TStringList& Headers, std::string_view Name, TmsAddressList& List) {
    TStringList items;
    GetHeaderList(Headers, Name, items);
    for (const std::string& item : items) {
        auto address = std::make_unique<TmsMailAddress>();
        ParseMailAddress(item, *address);
        List.Add(std::move(address));
    }
}

} // namespace

// --- TmsCustomMessage ------------------------------------------------------------------------

TmsCustomMessage::TmsCustomMessage(QObject* AOwner)
    : QObject(AOwner), FSender(std::make_unique<TmsMailAddress>()),
      FHeaders(std::make_unique<TmsHeaders>()), FBody(std::make_unique<TStringList>()),
      FAttachments(std::make_unique<TmsAttList>()), FContentType("text/plain") {}

TmsCustomMessage::~TmsCustomMessage() = default;

void TmsCustomMessage::SetAttachments(const TmsAttList& Value) {
    // Assigning the list to itself skips the copy, but the stored content type is still refreshed
    // from the item count.
    if (&Value != FAttachments.get())
        FAttachments->Assign(Value);
    FContentType = FAttachments->Count() == 0 ? "text/plain" : "multipart/mixed";
}

// The tests run from the most specific to the most general, and the first match wins. UU messages
// have no content type and give an empty string. Two attachments "_alt.txt" and "_alt.htm" give
// "multipart/alternative" whether or not there is a body; a body plus one "a.pdf" gives
// "multipart/mixed"; the same file without a body gives that attachment's own type.
std::string TmsCustomMessage::ComputeContentType() const {
    if (FEncoding == meUU)
        return {};
    const int count = FAttachments->Count();
    // Lower case because the names are compared with lower-case literals below.
    auto filePart = [this](int i) {
        return LowerCase(ExtractFilePart(FAttachments->Items(i).FileName().str()));
    };
    // Starts as false for an empty list; otherwise the loop would run zero times and a message
    // without attachments would count as all alternatives.
    bool allAlternative = count > 0;
    for (int i = 0; i < count && allAlternative; ++i)
        allAlternative = filePart(i).starts_with("_alt.");
    if (allAlternative)
        return "multipart/alternative";
    const bool noBody = FBody->Empty();
    if (count == 1 && noBody && filePart(0) == "_rtfbody.rtf")
        return "text/rtf";
    if (count == 1 && noBody && filePart(0) == "_htmbody.htm")
        return "text/html";
    if (noBody) {
        if (count == 1)
            return FAttachments->Items(0).ContentType().str();
        return count >= 2 ? "multipart/mixed" : "text/plain";
    }
    if (count > 0)
        return "multipart/mixed";
    // The one case where the stored type matters: a body and no attachments. After
    // SetContentType("text/html") such a message reports "text/html", while one with an empty body
    // reports "text/plain".
    return FContentType.empty() ? std::string("text/plain") : FContentType.str();
}

std::string TmsCustomMessage::ContentType() {
    FContentType = ComputeContentType();
    return FContentType.str();
}

void TmsCustomMessage::SetContentType(std::string_view Value) {
    FContentType = LowerCase(Value);
}

void TmsCustomMessage::SetSender(std::unique_ptr<TmsMailAddress> Value) {
    // FSender is never left null, because Sender() dereferences it without a check.
    FSender = Value ? std::move(Value) : std::make_unique<TmsMailAddress>();
}

// A source that is not a message, null included, goes to TPersistent::Assign. The content type is
// computed from the source's body and attachments, not taken from its stored value. The object
// name and the designing flag of this message stay as they are.
void TmsCustomMessage::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TmsCustomMessage*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    if (src == this)
        return;
    FSender->Assign(src->Sender());
    FSubject = src->FSubject;
    FEncoding = src->FEncoding;
    FCharSet = src->FCharSet;
    FHeaders->Assign(*src->FHeaders);
    FBody->Assign(*src->FBody);
    FAttachments->Assign(*src->FAttachments);
    FContentType = src->ComputeContentType();
    FHtmlBody = src->FHtmlBody;
    FTag = src->FTag;
}

void TmsCustomMessage::Loaded() {
    if (FDesigning)
        return;
    for (int i = 0; i < FAttachments->Count(); ++i) {
        TmsAttItem& att = FAttachments->Items(i);
        const std::string& name = att.FileName().str();
        if (name.empty())
            continue; // nothing to read: an item built in memory
        // A device or pipe could block or never end; only plain files are read.
        struct stat st {};
        // stat follows symbolic links, so a link to a plain file is accepted. When stat itself
        // fails, the check is passed over and LoadFromFile meets the problem.
        if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw EInOutError("Not a regular file: " + name);
        att.Stream().LoadFromFile(name);
    }
}

// The derived versions call this first, so a missing sender is reported before anything else.
void TmsCustomMessage::CheckRequiredFields() {
    if (FSender->Address().empty())
        throw EMessageError(LoadStr(57100));
}

// Reads from the start of the stream whatever its position was. An empty or failed read returns
// with the message unchanged. Existing properties are not cleared first, so the address lists grow
// by what is found.
void TmsCustomMessage::LoadHeadersFromStream(TStream& Stream) {
    Stream.SetPosition(0);
    std::string buffer(HeaderProbeSize, '\0');
    std::int64_t read = Stream.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (read <= 0)
        return;
    // Shrinks the buffer to the bytes really read: a 300-byte stream leaves 300 characters, not
    // 2048 padded with zeros.
    buffer.resize(static_cast<std::size_t>(read));
    // The text ends at the first zero byte, if there is one.
    std::size_t zero = buffer.find('\0');
    if (zero != std::string::npos)
        buffer.resize(zero);
    TmsHeaders headers;
    headers.SetText(buffer);
    // Drops the body lines that fell within the probe, so that ParseHeaders sees header lines
    // only.
    TruncateAtBlankLine(headers);
    ParseHeaders(headers);
}

// Empties the owned objects in place instead of replacing them, so references obtained from
// Sender(), Body() and the like stay valid. The empty content type counts as "text/plain" in
// ComputeContentType.
void TmsCustomMessage::Clear() {
    FBody->Clear();
    FAttachments->Clear();
    FSender->Clear();
    FHeaders->Clear();
    FSubject = "";
    FEncoding = meMIME;
    FCharSet = csUSASCII;
    FContentType = "";
}

// Name and Tag appear only when set. The content type written is the computed one, so saving does
// not alter the stored value.
void TmsCustomMessage::WriteProperties(QJsonObject& Json) const {
    if (!objectName().isEmpty())
        Json.insert("Name", objectName());
    if (FTag != 0)
        Json.insert("Tag", static_cast<qint64>(FTag));
    InsertNested(Json, "Attachments", *FAttachments);
    Json.insert("ContentType", StreamString(ComputeContentType()));
    Json.insert("Encoding", EnumName(EncodingNames, FEncoding));
    InsertNested(Json, "Sender", *FSender);
    Json.insert("Subject", StreamString(FSubject.str()));
    Json.insert("CharSet", EnumName(CharSetNames, FCharSet));
    Json.insert("Headers", LinesToJson(*FHeaders));
    Json.insert("Body", LinesToJson(*FBody));
    Json.insert("Version", StreamString(Version()));
}

// Properties that are absent keep their current value. Each one is applied as soon as it is read,
// so when a later one raises EReadError the earlier ones have already changed.
void TmsCustomMessage::ReadProperties(const QJsonObject& Json) {
    if (Json.contains("Name")) {
        if (!Json.value("Name").isString())
            throw EReadError(InvalidPropertyValue);
        setObjectName(Json.value("Name").toString());
    }
    if (Json.contains("Tag")) {
        if (!Json.value("Tag").isDouble())
            throw EReadError(InvalidPropertyValue);
        // toInteger gives 0 for a number that is not whole: 7 is read as 7, but 1.5 becomes 0.
        FTag = static_cast<std::intptr_t>(Json.value("Tag").toInteger());
    }
    ReadNested(Json, "Attachments", *FAttachments);
    if (Json.contains("ContentType"))
        SetContentType(StreamBytes(Json.value("ContentType")));
    if (Json.contains("Encoding"))
        FEncoding = EnumValue<TmsMsgEncoding>(EncodingNames, Json.value("Encoding"));
    ReadNested(Json, "Sender", *FSender);
    if (Json.contains("Subject"))
        SetSubject(StreamBytes(Json.value("Subject")));
    if (Json.contains("CharSet"))
        FCharSet = EnumValue<TmsCharSet>(CharSetNames, Json.value("CharSet"));
    if (Json.contains("Headers"))
        LinesFromJson(Json.value("Headers"), *FHeaders);
    if (Json.contains("Body"))
        LinesFromJson(Json.value("Body"), *FBody);
    // Version is read-only: its value in the stream is ignored.
}

// ClassName and WriteProperties are virtual, so the object carries the derived class's name and
// properties too.
QJsonObject TmsCustomMessage::SaveComponent() const {
    QJsonObject json;
    json.insert("Class", StreamString(ClassName()));
    WriteProperties(json);
    return json;
}

void TmsCustomMessage::LoadComponent(const QJsonObject& Json) {
    // The class is checked before anything is read, so a stream of another class leaves the
    // message untouched. A stream without a "Class" entry is accepted.
    if (Json.contains("Class") && Json.value("Class").toString() != StreamString(ClassName()))
        throw EReadError("Invalid stream format");
    ReadProperties(Json);
    Loaded();
}

// --- TmsMessage ------------------------------------------------------------------------------

TmsMessage::TmsMessage(QObject* AOwner)
    : TmsCustomMessage(AOwner), FCC(std::make_unique<TmsAddressList>()),
      FBCC(std::make_unique<TmsAddressList>()), FRecipients(std::make_unique<TmsAddressList>()) {}

TmsMessage::~TmsMessage() = default;

// With a source of another message kind, such as an article, the lists, priority and receipt flag
// stay and only the shared properties are copied by the base.
void TmsMessage::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TmsMessage*>(Source)) {
        FRecipients->Assign(*src->FRecipients);
        FCC->Assign(*src->FCC);
        FBCC->Assign(*src->FBCC);
        FPriority = src->FPriority;
        FReturnReceipt = src->FReturnReceipt;
    }
    TmsCustomMessage::Assign(Source);
}

// One address in any of the three lists is enough; a message with blind copies only passes.
void TmsMessage::CheckRequiredFields() {
    TmsCustomMessage::CheckRequiredFields();
    if (!HasAddress(*FRecipients) && !HasAddress(*FCC) && !HasAddress(*FBCC))
        throw EMessageError(LoadStr(57101));
}

void TmsMessage::Clear() {
    TmsCustomMessage::Clear();
    FCC->Clear();
    FBCC->Clear();
    FRecipients->Clear();
}

// Addresses are appended, an empty subject leaves the old one, and the receipt flag is only ever
// switched on here, never off.
void TmsMessage::ParseHeaders(const TStringList& Headers) {
    ParseMailAddress(GetHeaderValue(Headers, "FROM"), Sender());
    AddAddresses(Headers, "TO", *FRecipients);
    AddAddresses(Headers, "CC", *FCC);
    AddAddresses(Headers, "BCC", *FBCC);
    std::string subject = GetHeaderValue(Headers, "Subject");
    if (!subject.empty())
        SetSubject(subject);
    std::string priority = GetHeaderValue(Headers, "X-Priority");
    // Only the exact values "1" and "5" are told apart; "2", "3", "4" or no header at all give
    // ptNormal.
    FPriority = priority == "1" ? ptHigh : priority == "5" ? ptLow : ptNormal;
    if (!GetHeaderValue(Headers, "Return-receipt-to").empty())
        FReturnReceipt = true;
    // The parameter hides the accessor of the same name, hence the qualified call.
    TmsCustomMessage::Headers().Assign(Headers);
}

void TmsMessage::WriteProperties(QJsonObject& Json) const {
    TmsCustomMessage::WriteProperties(Json);
    InsertNested(Json, "Recipients", *FRecipients);
    Json.insert("ReturnReceipt", FReturnReceipt);
    Json.insert("Priority", EnumName(PriorityNames, FPriority));
    InsertNested(Json, "CC", *FCC);
    InsertNested(Json, "BCC", *FBCC);
}

void TmsMessage::ReadProperties(const QJsonObject& Json) {
    TmsCustomMessage::ReadProperties(Json);
    ReadNested(Json, "Recipients", *FRecipients);
    if (Json.contains("ReturnReceipt")) {
        if (!Json.value("ReturnReceipt").isBool())
            throw EReadError(InvalidPropertyValue);
        FReturnReceipt = Json.value("ReturnReceipt").toBool();
    }
    if (Json.contains("Priority"))
        FPriority = EnumValue<TmsPriority>(PriorityNames, Json.value("Priority"));
    ReadNested(Json, "CC", *FCC);
    ReadNested(Json, "BCC", *FBCC);
}

// --- TmsArticle ------------------------------------------------------------------------------

TmsArticle::TmsArticle(QObject* AOwner) : TmsCustomMessage(AOwner) {}

TmsArticle::~TmsArticle() = default;

void TmsArticle::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TmsArticle*>(Source))
        FNewsGroups = src->FNewsGroups;
    TmsCustomMessage::Assign(Source);
}

// Checks sender, newsgroups and subject in that order and raises for the first one missing. Unlike
// a mail message, an article must have a subject.
void TmsArticle::CheckRequiredFields() {
    TmsCustomMessage::CheckRequiredFields();
    if (FNewsGroups.empty())
        throw EMessageError(LoadStr(57115));
    if (Subject().empty())
        throw EMessageError(LoadStr(57116));
}

void TmsArticle::Clear() {
    FNewsGroups.clear();
    TmsCustomMessage::Clear();
}

// Path, newsgroups and message ID are overwritten on each call, while the subject is replaced only
// by a non-empty one.
void TmsArticle::ParseHeaders(const TStringList& Headers) {
    ParseMailAddress(GetHeaderValue(Headers, "FROM"), Sender());
    FPath = GetHeaderValue(Headers, "PATH");
    FNewsGroups = GetHeaderValue(Headers, "NEWSGROUPS");
    FMessageID = GetHeaderValue(Headers, "MESSAGE-ID");
    std::string subject = GetHeaderValue(Headers, "Subject");
    if (!subject.empty())
        SetSubject(subject);
    TmsCustomMessage::Headers().Assign(Headers);
}

// The newsgroups go out as one string, not as an array, and are written even when empty.
void TmsArticle::WriteProperties(QJsonObject& Json) const {
    TmsCustomMessage::WriteProperties(Json);
    Json.insert("NewsGroups", StreamString(FNewsGroups));
}

void TmsArticle::ReadProperties(const QJsonObject& Json) {
    TmsCustomMessage::ReadProperties(Json);
    if (Json.contains("NewsGroups"))
        FNewsGroups = StreamBytes(Json.value("NewsGroups"));
}

} // namespace ms
