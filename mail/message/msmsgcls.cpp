#include "message/msmsgcls.h"

#include "core/msstrutils.h"
#include "message/mscoding.h"

#include <QMimeDatabase>
#include <QMimeType>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <atomic>
#include <cmath>

namespace ms {

namespace {

constexpr const char* InvalidPropertyValue = "Invalid property value";
constexpr const char* DefaultContentType = "application/octet-stream";
// Stands in for a comma inside double quotes while a header value is split at its commas.
constexpr char QuotedComma = '\xff';

// Shared by the whole process; null means that no editor is installed. Atomic, so one thread may
// set it while another reads it.
std::atomic<TmsAddressEditor> GAddressEditor{nullptr};

// The length test comes first: a line shorter than the prefix can't match, and the comparison then
// covers exactly the prefix's length.
bool StartsWithText(std::string_view Line, std::string_view Prefix) {
    return Line.size() >= Prefix.size() &&
           UpperCase(Line.substr(0, Prefix.size())) == UpperCase(Prefix);
}

// An empty line is not a continuation, so a walk over folded lines stops at the blank line that
// ends a header block.
bool IsContinuation(const std::string& Line) {
    return !Line.empty() && (Line[0] == ' ' || Line[0] == '\t');
}

// The text after the first colon and the one character that follows it.
std::string AfterColon(std::string_view Line) {
    // For "To: a@x" the colon is at 2 and the text starts at 4. A line that ends at its colon
    // gives an empty string, which also keeps substr within its range.
    std::size_t colon = Line.find(':');
    if (colon == std::string_view::npos || colon + 2 > Line.size())
        return {};
    return std::string(Line.substr(colon + 2));
}

std::string DecodeWords(std::string_view Text) {
    std::string decoded;
    DecodeEncodedWords(ShortString(Text).str(), decoded);
    return decoded;
}

// The colon makes a prefix match exact: "Subject:" doesn't match a line starting "Subject-Note:",
// which plain "Subject" would. A name that already ends in a colon is left alone.
std::string WithColon(std::string_view Name) {
    std::string n(Name);
    if (n.empty() || n.back() != ':')
        n += ':';
    return n;
}

int FindHeader(const TStringList& Lines, std::string_view Name) {
    for (int i = 0; i < Lines.Count(); ++i)
        if (StartsWithText(Lines[i], Name))
            return i;
    return -1;
}

// The object is kept in Holder because toObject returns a temporary; the returned reference is
// valid as long as the caller's Holder lives.
const QJsonObject& ItemObject(const QJsonValue& Value, QJsonObject& Holder) {
    if (!Value.isObject())
        throw EReadError(InvalidPropertyValue);
    Holder = Value.toObject();
    return Holder;
}

} // namespace

// --- TPersistent -------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* Source) {
    // The end of the line for each Assign override here that doesn't recognise its source, null
    // included, so a mismatch raises instead of being ignored.
    AssignError(Source);
}

// Always raises. A null source is reported as "nil", for example "Cannot assign a nil to a
// TmsMessage".
void TPersistent::AssignError(const TPersistent* Source) const {
    std::string source = Source ? Source->ClassName() : std::string("nil");
    throw EConvertError("Cannot assign a " + source + " to a " + ClassName());
}

void TPersistent::WriteProperties(QJsonObject&) const {}

void TPersistent::ReadProperties(const QJsonObject&) {}

// Latin-1 maps each byte to the character with the same number, so bytes of any character set
// survive the trip through JSON unchanged. StreamBytes is the exact reverse; switching just one of
// the two to UTF-8 would corrupt non-ASCII text.
QString StreamString(std::string_view Bytes) {
    return QString::fromLatin1(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

// A missing key arrives as an undefined value, which is not a string, so it raises too. Callers
// for which a key is optional test contains first.
std::string StreamBytes(const QJsonValue& Value) {
    if (!Value.isString())
        throw EReadError(InvalidPropertyValue);
    QByteArray bytes = Value.toString().toLatin1();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// --- addresses -------------------------------------------------------------------------------

void SetMailAddressEditor(TmsAddressEditor Editor) {
    GAddressEditor.store(Editor);
}

TmsAddressEditor MailAddressEditor() {
    return GAddressEditor.load();
}

void TmsMailAddress::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TmsMailAddress*>(Source)) {
        FName = src->FName;
        FAddress = src->FAddress;
        return;
    }
    TPersistent::Assign(Source);
}

void TmsMailAddress::Clear() {
    FName = "";
    FAddress = "";
}

void TmsMailAddress::Edit() {
    // Loaded once into a local, so the pointer tested is the pointer called even if another thread
    // replaces the editor in between.
    TmsAddressEditor editor = MailAddressEditor();
    if (!editor)
        throw Exception("Address editor not available");
    editor(*this);
}

void TmsMailAddress::WriteProperties(QJsonObject& Json) const {
    Json.insert("Name", StreamString(FName.str()));
    Json.insert("Address", StreamString(FAddress.str()));
}

void TmsMailAddress::ReadProperties(const QJsonObject& Json) {
    // Both keys are optional here, and an absent one leaves its field as it was. ReadItems is
    // stricter and raises when either is missing.
    if (Json.contains("Name"))
        SetName(StreamBytes(Json.value("Name")));
    if (Json.contains("Address"))
        SetAddress(StreamBytes(Json.value("Address")));
}

void TmsAddressList::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TmsAddressList*>(Source);
    // The cast also gives null for a null Source, so that case ends in the same error as a wrong
    // type.
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    if (src == this)
        return; // clearing first would lose every element
    Clear();
    for (int i = 0; i < src->Count(); ++i) {
        // Each element is copied into a new object, so the two lists share nothing and each owns
        // its own addresses.
        auto item = std::make_unique<TmsMailAddress>();
        item->Assign(src->Items(i));
        Add(std::move(item));
    }
}

void TmsAddressList::WriteProperties(QJsonObject& Json) const {
    if (Count() > 0)
        Json.insert("Items", WriteItems());
}

// WriteProperties leaves "Items" out for an empty list, and without that key the present elements
// stay. Clear the list beforehand if the result must mirror the stream.
void TmsAddressList::ReadProperties(const QJsonObject& Json) {
    if (Json.contains("Items"))
        ReadItems(Json.value("Items"));
}

QJsonArray TmsAddressList::WriteItems() const {
    QJsonArray items;
    for (int i = 0; i < Count(); ++i) {
        QJsonObject item;
        item.insert("Name", StreamString(Items(i).Name().str()));
        item.insert("Address", StreamString(Items(i).Address().str()));
        items.append(item);
    }
    return items;
}

void TmsAddressList::ReadItems(const QJsonValue& Items) {
    if (!Items.isArray())
        throw EReadError(InvalidPropertyValue);
    // Read everything first, so a malformed stream leaves the list as it was.
    std::vector<std::unique_ptr<TmsMailAddress>> read;
    for (const QJsonValue& value : Items.toArray()) {
        QJsonObject holder;
        const QJsonObject& obj = ItemObject(value, holder);
        auto item = std::make_unique<TmsMailAddress>();
        item->SetName(StreamBytes(obj.value("Name")));
        item->SetAddress(StreamBytes(obj.value("Address")));
        read.push_back(std::move(item));
    }
    Clear();
    for (auto& item : read)
        Add(std::move(item));
}

// Spaces outside the quotes go, those inside stay, and text made only of quotes gives an empty
// string. Past that test some other character exists, so the search for the last one can't fail.
std::string StripQuotes(std::string_view Text) {
    std::string s = Trim(Text);
    std::size_t first = s.find_first_not_of('"');
    if (first == std::string::npos)
        return {};
    s.erase(0, first);
    s.erase(s.find_last_not_of('"') + 1);
    return s;
}

// Tries three forms in turn: "Ann <a@x>", "a@x (Ann)" and a bare address. The first raises on a
// missing or misplaced ">" before Address is changed.
void ParseMailAddress(std::string_view Text, TmsMailAddress& Address) {
    std::size_t open = Text.find('<');
    if (open != std::string_view::npos) {
        std::size_t close = Text.find('>');
        if (close == std::string_view::npos || close < open)
            throw Exception("Unable to parse email address");
        // In "Ann <a@x>" the brackets are at 4 and 8, so three characters from 5 give "a@x". What
        // stands before and after the brackets is joined to form the name.
        ShortString address = StripQuotes(Text.substr(open + 1, close - open - 1));
        std::string rest(Text.substr(0, open));
        rest.append(Text.substr(close + 1));
        ShortString name = StripQuotes(rest);
        Address.SetAddress(address);
        Address.SetName(name);
        return;
    }
    std::size_t paren = Text.find('(');
    if (paren != std::string_view::npos) {
        Address.SetAddress(StripQuotes(Text.substr(0, paren)));
        // Everything after "(" except the last character of the text, whatever that is.
        std::size_t start = paren + 1;
        // In "a@x (Ann)" start is 5 and end is 8, giving "Ann". When "(" is the last character,
        // end is less than start; the test below then prevents an unsigned wraparound in the
        // length.
        std::size_t end = Text.size() - 1;
        Address.SetName(end > start ? StripQuotes(Text.substr(start, end - start)) : std::string());
        return;
    }
    Address.SetAddress(Text);
    Address.SetName("");
}

// --- attachments -----------------------------------------------------------------------------

TmsTransferEncoding TransferEncodingForContentType(std::string_view ContentType) {
    // Compares the whole type without regard to case. A type with parameters, such as "text/html;
    // charset=x", matches none of these and gets base64.
    std::string ct = UpperCase(ContentType);
    if (ct == "TEXT/PLAIN" || ct == "TEXT/RTF" || ct == "TEXT/HTML")
        return teQuotedPrintable;
    if (ct == "MESSAGE/RFC822")
        return te7Bit;
    return teBase64;
}

// Overwrites the content type and the transfer encoding as well, so values that must differ from
// the derived ones have to be set after the name. An empty name leaves both as they are.
void TmsAttItem::SetFileName(std::string_view Value) {
    FFileName = Value;
    if (Value.empty())
        return;
    FContentType = GetFileContentType(FFileName.str());
    FTransferEncoding = TransferEncodingForContentType(FContentType.str());
}

void TmsAttItem::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TmsAttItem*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    // Clearing the stream below would otherwise destroy the very data to be copied.
    if (src == this)
        return;
    FStream.Clear();
    FStream.Data() = src->FStream.Data();
    FContentType = src->FContentType;
    FTransferEncoding = src->FTransferEncoding;
    FFileName = src->FFileName;
}

void TmsAttList::Assign(const TPersistent* Source) {
    auto* src = dynamic_cast<const TmsAttList*>(Source);
    if (!src) {
        TPersistent::Assign(Source);
        return;
    }
    if (src == this)
        return; // clearing first would lose every item
    Clear();
    for (int i = 0; i < src->Count(); ++i) {
        auto item = std::make_unique<TmsAttItem>();
        item->Assign(src->Items(i));
        Add(std::move(item));
    }
}

void TmsAttList::WriteProperties(QJsonObject& Json) const {
    if (Count() > 0)
        Json.insert("Items", WriteItems());
}

void TmsAttList::ReadProperties(const QJsonObject& Json) {
    if (Json.contains("Items"))
        ReadItems(Json.value("Items"));
}

// The attachment's data is not written, only its description; TmsCustomMessage::Loaded fetches the
// data again from the file named here.
QJsonArray TmsAttList::WriteItems() const {
    QJsonArray items;
    for (int i = 0; i < Count(); ++i) {
        const TmsAttItem& att = Items(i);
        QJsonObject item;
        item.insert("FileName", StreamString(att.FileName().str()));
        item.insert("ContentType", StreamString(att.ContentType().str()));
        item.insert("TransferEncoding", static_cast<int>(att.TransferEncoding()));
        items.append(item);
    }
    return items;
}

void TmsAttList::ReadItems(const QJsonValue& Items) {
    if (!Items.isArray())
        throw EReadError(InvalidPropertyValue);
    // Collected apart from the list, so an error in a later item leaves the current attachments
    // untouched.
    std::vector<std::unique_ptr<TmsAttItem>> read;
    for (const QJsonValue& value : Items.toArray()) {
        QJsonObject holder;
        const QJsonObject& obj = ItemObject(value, holder);
        auto item = std::make_unique<TmsAttItem>();
        // The name must come first, because SetFileName derives the type and the encoding; the
        // streamed values then replace the derived ones.
        item->SetFileName(StreamBytes(obj.value("FileName")));
        item->SetContentType(StreamBytes(obj.value("ContentType")));
        // Only the three defined encodings: the encoder indexes TransferEncodingNames with it.
        QJsonValue te = obj.value("TransferEncoding");
        // A missing or non-numeric value becomes -1 and fails the range test, and a fraction such
        // as 1.5 fails the floor test. The upper bound relies on teQuotedPrintable being the last
        // enumerator.
        double n = te.isDouble() ? te.toDouble() : -1.0;
        if (n != std::floor(n) || n < 0 || n > static_cast<int>(teQuotedPrintable))
            throw EReadError(InvalidPropertyValue);
        item->SetTransferEncoding(static_cast<TmsTransferEncoding>(static_cast<int>(n)));
        read.push_back(std::move(item));
    }
    Clear();
    for (auto& item : read)
        Add(std::move(item));
}

// --- header routines -------------------------------------------------------------------------

std::string ExtractFilePart(std::string_view FileName) {
    // The colon counts as a separator too, so "C:a.txt" gives "a.txt". A name that ends in a
    // separator gives an empty string.
    std::size_t sep = FileName.find_last_of("\\:/");
    return std::string(sep == std::string_view::npos ? FileName : FileName.substr(sep + 1));
}

// Reads the first header of that name; a missing header and an empty one both give an empty
// string. Content-Type and X-UIDL are returned without decoding encoded words.
std::string GetHeaderValue(const TStringList& Lines, std::string_view Name) {
    std::string upperName = UpperCase(Name);
    bool decode = upperName != "CONTENT-TYPE" && upperName != "X-UIDL";
    if (Lines.Empty())
        return {};
    int index = FindHeader(Lines, WithColon(Name));
    if (index < 0)
        return {};
    std::string value = Trim(AfterColon(Lines[index]));
    if (decode)
        value = DecodeWords(value);
    // Unfolds the value: each continuation line is trimmed, decoded by itself and joined with one
    // space, so "Subject: a" followed by a tab and "b" gives "a b".
    for (int i = index + 1; i < Lines.Count() && IsContinuation(Lines[i]); ++i) {
        std::string part = Trim(Lines[i]);
        if (decode)
            part = DecodeWords(part);
        value += ' ';
        value += part;
    }
    return value;
}

// Splits comma-separated headers into entries and gathers those of every matching header, not just
// the first. Name is matched as passed, with no colon added, and a following line without a colon
// is taken as more of the same value.
void GetHeaderList(const TStringList& Lines, std::string_view Name, TStringList& List) {
    List.Clear();
    int i = 0;
    while (i < Lines.Count()) {
        if (!StartsWithText(Lines[i], Name)) {
            ++i;
            continue;
        }
        if (Lines[i].find(':') == std::string::npos)
            break;
        std::string s = AfterColon(Lines[i]);
        bool walkEnded = false;
        for (;;) {
            // Hides quoted commas from the split below, so that "Doe, Ann" in double quotes stays
            // in one entry. The quote state starts afresh on each line.
            if (s.find('"') != std::string::npos) {
                bool inQuotes = false;
                for (char& c : s) {
                    if (c == '"')
                        inQuotes = !inQuotes;
                    else if (c == ',' && inQuotes)
                        c = QuotedComma;
                }
            }
            // Decoding happens after the split, so a comma that only appears once an encoded word
            // is decoded doesn't divide an entry.
            for (std::size_t comma = s.find(','); comma != std::string::npos; comma = s.find(',')) {
                List.Add(DecodeWords(Trim(std::string_view(s).substr(0, comma))));
                s.erase(0, comma + 1);
            }
            if (!s.empty())
                List.Add(Trim(DecodeWords(Trim(s))));
            ++i;
            if (i >= Lines.Count()) {
                walkEnded = true;
                break;
            }
            if (Lines[i].find(':') != std::string::npos)
                break; // the next header: back to the walk with this line
            s = Lines[i];
        }
        if (walkEnded)
            break;
    }
    // Puts the hidden commas back once all splitting is done.
    for (int k = 0; k < List.Count(); ++k)
        for (char& c : List[k])
            if (c == QuotedComma)
                c = ',';
}

// Removes just the first header of that name, together with its folded lines; does nothing if
// there is none.
void DeleteHeader(TStringList& Headers, std::string_view Name) {
    if (Headers.Empty())
        return;
    int index = FindHeader(Headers, WithColon(Name));
    if (index < 0)
        return;
    Headers.Delete(index);
    // The index stays put because each deletion moves the next line into its place.
    while (index < Headers.Count() && IsContinuation(Headers[index]))
        Headers.Delete(index);
}

// Keeps the lines before the first empty one and drops that line and everything after it. A line
// holding only spaces doesn't count as empty.
void TruncateAtBlankLine(TStringList& Headers) {
    int blank = -1;
    for (int i = 0; i < Headers.Count(); ++i)
        if (Headers[i].empty()) {
            blank = i;
            break;
        }
    if (blank < 0)
        return;
    // Deletes from the end, so no remaining line has to move.
    while (Headers.Count() > blank)
        Headers.Delete(Headers.Count() - 1);
}

// Finds a parameter such as name="a b.txt" in a header value and returns it without its quotes; an
// absent parameter gives an empty string.
std::string GetParameterValue(std::string_view Name, std::string_view Value) {
    if (Name.empty())
        return {};
    // The position found in the upper-case copy is used on Value itself, so UpperCase must keep
    // the length unchanged. The first occurrence counts, wherever it stands in the text.
    std::size_t pos = UpperCase(Value).find(UpperCase(Name));
    if (pos == std::string::npos)
        return {};
    // Drops the name and the one character after it (normally "=").
    std::size_t skip = pos + Name.size() + 1;
    std::string v = Trim(skip < Value.size() ? Value.substr(skip) : std::string_view());
    // Covers a space before the sign: in "name =x" the character skipped above was the space, so
    // "=" is still in front.
    if (!v.empty() && v[0] == '=')
        v = Trim(std::string_view(v).substr(1));
    if (v.empty())
        return {};
    std::string result;
    if (v[0] == '"') {
        // A backslash escapes a double quote or a backslash, as the writer escapes them; any other
        // backslash is a character of the value (a path from an older mailer).
        for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
            if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\'))
                ++i;
            result += v[i];
        }
    } else {
        // An unquoted value runs to the first space. In "charset=us-ascii; format=flowed" that
        // gives "us-ascii;", and the semicolon is removed below.
        result = v.substr(0, v.find(' '));
    }
    if (!result.empty() && result.back() == ';')
        result.pop_back();
    return Trim(result);
}

// Gives "text/plain" for "text/plain; charset=x", and the whole text when there is no separator. A
// leading space counts as one and gives an empty result, so Value has to be trimmed beforehand.
std::string GetFirstToken(std::string_view Value) {
    return Trim(Value.substr(0, Value.find_first_of(" ;")));
}

std::string GetFileContentType(std::string_view FileName) {
    std::string part = ExtractFilePart(FileName);
    // Searched in the file part only, so a dot in a directory name isn't mistaken for an
    // extension. The last dot counts: "a.tar.gz" is looked up as "x.gz".
    std::size_t dot = part.rfind('.');
    if (dot == std::string::npos)
        return DefaultContentType;
    // Only the extension decides, as with a registry of extensions: a stand-in stem keeps whole
    // file names known to the database (Makefile, CMakeLists.txt) from taking part.
    std::string probe("x");
    probe.append(part, dot);
    // Created on the first call and kept for later ones; C++ makes that initialization
    // thread-safe.
    static const QMimeDatabase db;
    const QList<QMimeType> types = db.mimeTypesForFileName(
        QString::fromLocal8Bit(probe.data(), static_cast<qsizetype>(probe.size())));
    // An extension unknown to the database gets the general binary type, which
    // TransferEncodingForContentType maps to base64.
    if (types.isEmpty() || types.first().name().isEmpty())
        return DefaultContentType;
    QByteArray name = types.first().name().toLatin1();
    return std::string(name.constData(), static_cast<std::size_t>(name.size()));
}

} // namespace ms
