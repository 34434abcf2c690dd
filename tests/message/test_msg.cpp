/*
 * Exercises mail messages and news articles through their public interface: defaults, the computed
 * content type, required fields, header parsing, copying, and the JSON form in which a component
 * is stored. Small helpers build attachments and line lists and turn a failed field check into a
 * text that can be compared. Several rules return in more than one group: reading the content type
 * stores it, parsed recipients are appended, and loading a stored component also reads its
 * attachment files from disk. Only the component stream tests touch the disk, in a temporary
 * directory that each test gets for itself.
 */
#include "message/msmsg.h"

#include "core/msexcept.h"
#include "core/msstream.h"

#include <QJsonDocument>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QJsonObject>
#include <ostream>
#include <string>
#include <vector>

using namespace ms;

namespace {

// Builds an attachment in memory. The file name is only recorded and nothing is opened, so names
// such as "a.pdf" need no file behind them. The type is set only when one is given; otherwise the
// item keeps whatever type it has by itself.
std::unique_ptr<TmsAttItem> Att(const std::string& fileName, const std::string& contentType = {},
                                const std::string& data = {}) {
    auto item = std::make_unique<TmsAttItem>();
    item->SetFileName(fileName);
    if (!contentType.empty())
        item->SetContentType(contentType);
    item->Stream().WriteString(data);
    return item;
}

// Returns the message of the first failed check, or "(none)" when all pass, so a test can follow
// the order of the checks by filling in one field at a time. Only EMessageError is caught; an
// exception of another type gets through and fails the test.
std::string MessageError(TmsCustomMessage& m) {
    try {
        m.CheckRequiredFields();
    } catch (const EMessageError& e) {
        return e.Message();
    }
    return "(none)";
}

TStringList Lines(std::vector<std::string> lines) {
    return TStringList(std::move(lines));
}

} // namespace

TEST(TmsMessage, NewMessageDefaults) {
    TmsMessage m;
    EXPECT_EQ(m.ContentType(), "text/plain");
    EXPECT_EQ(m.Encoding(), meMIME);
    EXPECT_EQ(m.CharSet(), csUSASCII);
    EXPECT_EQ(m.Priority(), ptNormal);
    EXPECT_FALSE(m.ReturnReceipt());
    EXPECT_FALSE(m.HtmlBody());
    // The version is fixed: the setter can be called, but what it is given has no effect.
    EXPECT_EQ(m.Version(), "2.1");
    m.SetVersion("9.9");
    EXPECT_EQ(m.Version(), "2.1");
    EXPECT_TRUE(m.Sender().Address().empty());
    // Counts are not negative, so the sum is zero only when all three lists are empty.
    EXPECT_EQ(m.Recipients().Count() + m.CC().Count() + m.BCC().Count(), 0);
}

// A QObject deletes its children when it is destroyed. The message is made on the heap for that
// reason, and it is watched through a QPointer, which turns null on deletion, where a raw pointer
// would dangle.
TEST(TmsMessage, OwnerFreesTheComponent) {
    auto* owner = new QObject;
    QPointer<TmsMessage> m = new TmsMessage(owner);
    EXPECT_EQ(m->parent(), owner);
    delete owner;
    EXPECT_TRUE(m.isNull());
}

// --- ContentType -----------------------------------------------------------------------------

struct ContentTypeCase {
    const char* What;
    std::vector<std::string> Body;
    std::vector<std::pair<std::string, std::string>> Attachments; // file name, content type
    std::string Stored;                                           // set before reading
    TmsMsgEncoding Encoding;
    std::string Expected;
};

// GoogleTest finds this function by the type of its argument and uses it to print a parameter. It
// must stay in the namespace of ContentTypeCase; without it a failing row would be shown as raw
// bytes.
void PrintTo(const ContentTypeCase& c, std::ostream* os) {
    *os << c.What;
}

class ContentTypeTest : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypeTest, ComputesFromBodyAndAttachments) {
    const ContentTypeCase& c = GetParam();
    TmsMessage m;
    m.SetBody(Lines(c.Body));
    for (const auto& [name, type] : c.Attachments)
        m.Attachments().Add(Att(name, type));
    // The stored type is set after body and attachments, so it is the last word before the getter
    // runs and the test shows whether the getter keeps or replaces it.
    m.SetContentType(c.Stored);
    m.SetEncoding(c.Encoding);
    EXPECT_EQ(m.ContentType(), c.Expected) << c.What;
    // This must follow the call of ContentType above, since that read is what writes the computed
    // value back.
    EXPECT_EQ(m.StoredContentType().str(), c.Expected)
        << c.What << ": the computed value is stored";
}

// With MIME, attachments that are all alternatives give multipart/alternative, with or without
// body lines. Without body lines, a single _htmbody.htm or _rtfbody.rtf gives text/html or
// text/rtf, and another single file gives its own type, its case kept. Other mixtures of files and
// body give multipart/mixed. The stored type counts only when there is a body and no attachment,
// and is then lower-cased: "Text/HTML" becomes "text/html". The special names match whatever the
// directory, slash style or case, as in "C:\dir\_alt.htm".
INSTANTIATE_TEST_SUITE_P(
    Shapes, ContentTypeTest,
    ::testing::Values(
        ContentTypeCase{
            "stored type kept with body", {"<b>x</b>"}, {}, "Text/HTML", meMIME, "text/html"},
        ContentTypeCase{"no body, no attachments", {}, {}, "Text/HTML", meMIME, "text/plain"},
        ContentTypeCase{"empty stored type with body", {"x"}, {}, "", meMIME, "text/plain"},
        ContentTypeCase{"UU", {"x"}, {{"a.pdf", ""}}, "text/plain", meUU, ""},
        ContentTypeCase{"all alternatives",
                        {"x"},
                        {{"/tmp/_ALT.TXT", ""}, {"C:\\dir\\_alt.htm", ""}},
                        "",
                        meMIME,
                        "multipart/alternative"},
        ContentTypeCase{
            "one alternative alone", {}, {{"_alt.txt", ""}}, "", meMIME, "multipart/alternative"},
        ContentTypeCase{"alternative and file with body",
                        {"x"},
                        {{"_alt.txt", ""}, {"x.pdf", ""}},
                        "",
                        meMIME,
                        "multipart/mixed"},
        ContentTypeCase{"html body", {}, {{"dir/_HTMBODY.HTM", ""}}, "", meMIME, "text/html"},
        ContentTypeCase{"rtf body", {}, {{"_rtfbody.rtf", ""}}, "", meMIME, "text/rtf"},
        ContentTypeCase{"html body file beside body lines",
                        {"x"},
                        {{"_htmbody.htm", ""}},
                        "",
                        meMIME,
                        "multipart/mixed"},
        ContentTypeCase{
            "single file", {}, {{"x.pdf", "application/pdf"}}, "", meMIME, "application/pdf"},
        ContentTypeCase{"single file keeps its type's case",
                        {},
                        {{"x.bin", "Application/X-Y"}},
                        "",
                        meMIME,
                        "Application/X-Y"},
        ContentTypeCase{"two files, no body",
                        {},
                        {{"a.pdf", ""}, {"b.pdf", ""}},
                        "text/plain",
                        meMIME,
                        "multipart/mixed"},
        ContentTypeCase{
            "file with body", {"x"}, {{"a.pdf", ""}}, "text/html", meMIME, "multipart/mixed"}));

// Clear drops the stored type and the recipients but leaves the priority, the receipt flag and the
// HTML flag as they were. A caller who reuses a message has to reset those three itself.
TEST(TmsMessage, ClearedMessageWithBodyReadsTextPlain) {
    TmsMessage m;
    m.SetContentType("text/html");
    m.SetHtmlBody(true);
    m.SetPriority(ptHigh);
    m.SetReturnReceipt(true);
    m.Recipients().Add(new TmsMailAddress("A", "a"));
    m.Clear();
    EXPECT_TRUE(m.StoredContentType().empty());
    EXPECT_EQ(m.Recipients().Count(), 0);
    EXPECT_TRUE(m.HtmlBody());
    EXPECT_EQ(m.Priority(), ptHigh);
    EXPECT_TRUE(m.ReturnReceipt());
    m.Body().Add("line");
    // The "text/html" set at the start is gone, so a body alone falls back to the default type.
    EXPECT_EQ(m.ContentType(), "text/plain");
}

TEST(TmsMessage, SettingAttachmentsCopiesAndSetsStoredType) {
    TmsMessage m;
    m.SetBody(Lines({"x"}));
    TmsAttList list;
    list.Add(Att("a.pdf", "", "AAA"));
    m.SetAttachments(list);
    // The stored value is read without calling ContentType first, which shows that setting the
    // attachments computes the type at once.
    EXPECT_EQ(m.StoredContentType().str(), "multipart/mixed");
    ASSERT_EQ(m.Attachments().Count(), 1);
    EXPECT_EQ(m.Attachments().Items(0).Stream().Data(), "AAA");

    // Both the data of a shared item and the length of the caller's list are changed here; the
    // message must notice neither, so the copy has to reach down to the streams.
    list.Items(0).Stream().WriteString("changed");
    list.Add(Att("b.pdf"));
    EXPECT_EQ(m.Attachments().Count(), 1);
    EXPECT_EQ(m.Attachments().Items(0).Stream().Data(), "AAA");

    // An empty list replaces the old attachments and does not add to them. The type goes back to
    // text/plain, although a body without attachments would otherwise keep the stored
    // multipart/mixed.
    m.SetAttachments(TmsAttList());
    EXPECT_EQ(m.Attachments().Count(), 0);
    EXPECT_EQ(m.StoredContentType().str(), "text/plain");
    EXPECT_EQ(list.Count(), 2); // the caller's list is untouched
}

// --- CheckRequiredFields ---------------------------------------------------------------------

TEST(CheckRequiredFields, Message) {
    // A recipient is present from the start, so the first error can only come from the missing
    // sender.
    TmsMessage m;
    m.Recipients().Add(new TmsMailAddress("R", "r@x"));
    EXPECT_EQ(MessageError(m), "The address of sender is required");
    m.Sender().SetAddress("s@x");
    EXPECT_EQ(MessageError(m), "(none)");

    // Now the To and CC lists hold one entry each, but neither entry has an address. The check
    // therefore has to look at addresses and not at list counts; one address in any of the three
    // lists is enough, as the BCC entry then shows.
    m.Recipients().Items(0).SetAddress("");
    m.CC().Add(new TmsMailAddress("Named only", ""));
    EXPECT_EQ(MessageError(m), "At least one Recipient, CC or BCC must be entered");
    m.BCC().Add(new TmsMailAddress("", "b@x"));
    EXPECT_EQ(MessageError(m), "(none)");
}

// Each call reports just the first field that is missing, so every step fills one field and
// uncovers the next. An article passes without any recipient.
TEST(CheckRequiredFields, ArticleChecksSenderThenNewsgroupsThenSubject) {
    TmsArticle a;
    EXPECT_EQ(MessageError(a), "The address of sender is required");
    a.Sender().SetAddress("s@x");
    EXPECT_EQ(MessageError(a), "Newsgroup header is required");
    a.SetNewsGroups("comp.lang");
    EXPECT_EQ(MessageError(a), "Subject header is required");
    a.SetSubject("Hello");
    EXPECT_EQ(MessageError(a), "(none)");
}

// --- ParseHeaders ----------------------------------------------------------------------------

TEST(ParseHeaders, FillsMessageFromHeaders) {
    // The entry put in beforehand makes appending visible: one old recipient and two from the To
    // line give three.
    TmsMessage m;
    m.Recipients().Add(new TmsMailAddress("Kept", "kept@x"));
    // The comma inside the quoted names does not separate addresses, and a name may also come from
    // a comment after the address, as with Dee.
    TStringList h({"From: \"Lee, Ann\" <ann@x>", "To: bob@x, \"Doe, C\" <c@x>", "Cc: d@x (Dee)",
                   "Bcc: <e@x>", "Subject: =?us-ascii?Q?Hi_there?=", "Return-Receipt-To: <ann@x>",
                   "X-Priority: 5"});
    m.ParseHeaders(h);
    EXPECT_EQ(m.Sender().Name().str(), "Lee, Ann");
    EXPECT_EQ(m.Sender().Address().str(), "ann@x");
    ASSERT_EQ(m.Recipients().Count(), 3); // appended, not replaced
    EXPECT_EQ(m.Recipients().Items(1).Address().str(), "bob@x");
    EXPECT_EQ(m.Recipients().Items(2).Name().str(), "Doe, C");
    ASSERT_EQ(m.CC().Count(), 1);
    EXPECT_EQ(m.CC().Items(0).Name().str(), "Dee");
    ASSERT_EQ(m.BCC().Count(), 1);
    EXPECT_EQ(m.BCC().Items(0).Address().str(), "e@x");
    EXPECT_EQ(m.Subject().str(), "Hi there");
    EXPECT_TRUE(m.ReturnReceipt());
    EXPECT_EQ(m.Priority(), ptLow);
    EXPECT_EQ(m.Headers(), h);

    // A second pass appends the same recipients again; no Subject keeps the old one; a missing
    // receipt header does not turn the flag off; no From empties the sender.
    m.ParseHeaders(Lines({"To: bob@x", "X-Priority: 1 (Highest)"}));
    EXPECT_EQ(m.Recipients().Count(), 4);
    EXPECT_EQ(m.Recipients().Items(3).Address().str(), "bob@x");
    EXPECT_EQ(m.Subject().str(), "Hi there");
    EXPECT_TRUE(m.ReturnReceipt());
    // The value is compared as a whole, so "1 (Highest)" is not the same as "1" and counts as
    // normal.
    EXPECT_EQ(m.Priority(), ptNormal);
    EXPECT_TRUE(m.Sender().Address().empty());
    EXPECT_EQ(m.Headers().Count(), 2);
}

TEST(ParseHeaders, PriorityValues) {
    const std::vector<std::pair<std::string, TmsPriority>> cases = {
        {"1", ptHigh}, {"5", ptLow}, {"1 (Highest)", ptNormal}, {"3", ptNormal}, {"", ptNormal}};
    for (const auto& [value, priority] : cases) {
        TmsMessage m;
        // Starting from high shows that the rows expecting normal really set it; had the parser
        // left an unknown value alone, high would remain.
        m.SetPriority(ptHigh);
        m.ParseHeaders(Lines({"X-Priority: " + value}));
        EXPECT_EQ(m.Priority(), priority) << value;
    }
}

// The headers are taken in steps, and a failure does not undo the steps before it: the new sender
// stays, no recipient is added. The raw header list is replaced only after all steps have
// succeeded, so the old one is still there.
TEST(ParseHeaders, BadAddressRaisesAndKeepsHeaders) {
    TmsMessage m;
    m.SetHeaders(Lines({"Old: 1"}));
    EXPECT_THROW(m.ParseHeaders(Lines({"From: a@x", "To: Bob <b@x"})), Exception);
    EXPECT_EQ(m.Sender().Address().str(), "a@x"); // handled before the failing step
    EXPECT_EQ(m.Recipients().Count(), 0);
    EXPECT_EQ(m.Headers(), Lines({"Old: 1"}));
}

// An article fills its own fields, such as path, newsgroups and message ID, from the headers. As
// with a message, a missing Subject leaves the old one in place.
TEST(ParseHeaders, Article) {
    TmsArticle a;
    a.SetSubject("Kept");
    a.ParseHeaders(Lines(
        {"From: Ann <a@x>", "Path: news!x", "Newsgroups: comp.a,comp.b", "Message-ID: <1@x>"}));
    EXPECT_EQ(a.Sender().Name().str(), "Ann");
    EXPECT_EQ(a.Path(), "news!x");
    EXPECT_EQ(a.NewsGroups(), "comp.a,comp.b");
    EXPECT_EQ(a.MessageID(), "<1@x>");
    EXPECT_EQ(a.Subject().str(), "Kept");
    EXPECT_EQ(a.Headers().Count(), 4);
}

// --- LoadHeadersFromStream -------------------------------------------------------------------

TEST(LoadHeadersFromStream, ReadsOnlyTheFirst2048Bytes) {
    std::string text;
    // The first ten lines have 52 bytes and the next ones 53, so byte 2048 falls 44 bytes into the
    // line numbered 38. The limit thus cuts through a line and not between two, which the size
    // check at the end depends on.
    for (int i = 0; text.size() < 3000; ++i)
        text += "X-Line-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    TMemoryStream stream(text);
    stream.SetPosition(500); // the position does not matter
    TmsMessage m;
    m.LoadHeadersFromStream(stream);
    // The expected list is built by the same line splitting from the first 2048 bytes, so the cut
    // line has to appear in it as well.
    TStringList expected;
    expected.SetText(text.substr(0, 2048));
    EXPECT_EQ(m.Headers(), expected);
    EXPECT_EQ(m.Headers().Text().size(), 2048u + 2); // the cut last line got a line end
}

TEST(LoadHeadersFromStream, StopsAtBlankLineAndZeroByte) {
    TmsMessage m;
    m.SetSubject("Kept");
    m.Sender().SetAddress("old@x");
    // The blank line comes first, so the header block is empty and the fields after it are body
    // text. It is still parsed as a set of headers: the missing From empties the sender, and the
    // missing Subject changes nothing.
    TMemoryStream blankFirst("\r\nFrom: a@x\r\nSubject: s\r\n");
    m.LoadHeadersFromStream(blankFirst);
    EXPECT_EQ(m.Headers().Count(), 0);
    EXPECT_TRUE(m.Sender().Address().empty());
    EXPECT_EQ(m.Subject().str(), "Kept");

    // The text is kept as an array because its size includes what follows the zero byte; built
    // from a plain pointer, the string would end at that byte. The 1 taken off is the terminator
    // the compiler adds.
    const char withZeroText[] = "From: a@x\nSubject: s\0\nTo: t@x\n";
    TMemoryStream withZero(std::string(withZeroText, sizeof(withZeroText) - 1));
    m.LoadHeadersFromStream(withZero);
    // Reading ends at the zero byte, so the To line after it is not seen, although no blank line
    // came before it.
    EXPECT_EQ(m.Headers(), Lines({"From: a@x", "Subject: s"}));
    EXPECT_EQ(m.Recipients().Count(), 0);

    TMemoryStream body("Subject: new\r\n\r\nTo: body@x\r\n");
    m.LoadHeadersFromStream(body);
    EXPECT_EQ(m.Subject().str(), "new");
    EXPECT_EQ(m.Recipients().Count(), 0);

    // A stream without data is no error and leaves the subject as it was.
    TMemoryStream empty;
    m.LoadHeadersFromStream(empty);
    EXPECT_EQ(m.Subject().str(), "new");
}

// --- Assign ----------------------------------------------------------------------------------

TEST(Assign, MessageToMessageIsADeepCopy) {
    // The values differ from those of a new message, so a property that Assign forgets shows up as
    // a default in the copy.
    TmsMessage source;
    source.Sender().SetName("Ann");
    source.Sender().SetAddress("a@x");
    source.SetSubject("S");
    source.SetEncoding(meUU);
    source.SetCharSet(csISO8859);
    source.SetHeaders(Lines({"X-A: 1"}));
    source.SetBody(Lines({"body"}));
    source.Attachments().Add(Att("a.pdf", "", "PDF"));
    source.Recipients().Add(new TmsMailAddress("R", "r@x"));
    source.CC().Add(new TmsMailAddress("C", "c@x"));
    source.BCC().Add(new TmsMailAddress("B", "b@x"));
    source.SetPriority(ptHigh);
    source.SetReturnReceipt(true);
    source.SetHtmlBody(true);
    source.SetTag(42);

    TmsMessage copy;
    copy.Assign(source);
    EXPECT_EQ(copy.Sender().Name().str(), "Ann");
    EXPECT_EQ(copy.Subject().str(), "S");
    EXPECT_EQ(copy.Encoding(), meUU);
    EXPECT_EQ(copy.CharSet(), csISO8859);
    EXPECT_EQ(copy.Headers(), source.Headers());
    EXPECT_EQ(copy.Body(), source.Body());
    EXPECT_EQ(copy.StoredContentType().str(), ""); // what UU computes
    EXPECT_EQ(copy.Priority(), ptHigh);
    EXPECT_TRUE(copy.ReturnReceipt());
    EXPECT_TRUE(copy.HtmlBody());
    EXPECT_EQ(copy.Tag(), 42);

    // From here on changes are made first to the copy and then to the source, and each time the
    // other side must stay as it was. A list or stream shared between the two would show in one of
    // these checks.
    copy.Sender().SetName("Changed");
    copy.Recipients().Items(0).SetAddress("changed@x");
    copy.CC().Clear();
    copy.Attachments().Items(0).Stream().WriteString("xyz");
    copy.Body().Add("more");
    EXPECT_EQ(source.Sender().Name().str(), "Ann");
    EXPECT_EQ(source.Recipients().Items(0).Address().str(), "r@x");
    EXPECT_EQ(source.CC().Count(), 1);
    EXPECT_EQ(source.Attachments().Items(0).Stream().Data(), "PDF");
    EXPECT_EQ(source.Body().Count(), 1);

    source.BCC().Clear();
    source.Attachments().Clear();
    EXPECT_EQ(copy.BCC().Count(), 1);
    EXPECT_EQ(copy.Attachments().Count(), 1);

    // Assigning a message to itself must not empty it, which would happen if the target's lists
    // were cleared before the source's were read.
    copy.Assign(copy);
    EXPECT_EQ(copy.Attachments().Count(), 1);
    EXPECT_EQ(copy.Recipients().Count(), 1);
}

TEST(Assign, ArticleToMessageCopiesOnlySharedPart) {
    TmsArticle article;
    article.Sender().SetAddress("a@x");
    article.SetSubject("News");
    article.SetHeaders(Lines({"Path: p"}));
    article.SetBody(Lines({"text"}));
    article.Attachments().Add(Att("x.pdf", "application/pdf"));
    article.SetNewsGroups("comp.x");

    TmsMessage m;
    // Recipients and priority do not exist in what an article shares with a message, so the
    // target's own values must survive the assignment.
    m.Recipients().Add(new TmsMailAddress("R", "r@x"));
    m.SetPriority(ptLow);
    m.Assign(article);
    EXPECT_EQ(m.Sender().Address().str(), "a@x");
    EXPECT_EQ(m.Subject().str(), "News");
    EXPECT_EQ(m.Headers(), article.Headers());
    EXPECT_EQ(m.Body(), article.Body());
    ASSERT_EQ(m.Attachments().Count(), 1);
    // The type is worked out for the message during the assignment: body text and one file give
    // multipart/mixed, not the file's own application/pdf.
    EXPECT_EQ(m.StoredContentType().str(), "multipart/mixed");
    EXPECT_EQ(m.Recipients().Count(), 1);
    EXPECT_EQ(m.Priority(), ptLow);
}

// Message ID and path are left out of the copy on purpose of the rule checked here: only the
// newsgroups travel along with the shared part.
TEST(Assign, ArticleToArticleSkipsMessageIdAndPath) {
    TmsArticle source;
    source.SetNewsGroups("comp.x");
    source.SetMessageID("<1@x>");
    source.SetPath("p");
    TmsArticle copy;
    copy.Assign(source);
    EXPECT_EQ(copy.NewsGroups(), "comp.x");
    EXPECT_TRUE(copy.MessageID().empty());
    EXPECT_TRUE(copy.Path().empty());
    // An object of an unrelated class is refused with an exception instead of being ignored.
    EXPECT_THROW(copy.Assign(TmsMailAddress()), EConvertError);
}

// --- component stream ------------------------------------------------------------------------

class ComponentStreamTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp keeps the test body from running, so no test writes to a directory that
    // could not be made.
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
    // Returns the full path, which goes straight into an attachment's file name so that Loaded can
    // find the file.
    std::string WriteFile(const std::string& name, const std::string& data) {
        std::string path = FDir.filePath(QString::fromStdString(name)).toStdString();
        TMemoryStream(data).SaveToFile(path);
        return path;
    }
    // Gives a path in the directory without creating anything, which is how the tests name a file
    // that does not exist.
    std::string Path(const std::string& name) {
        return FDir.filePath(QString::fromStdString(name)).toStdString();
    }
    // The directory and the files in it are removed when this member is destroyed. GoogleTest
    // makes a new fixture for every test, so files never carry over from one test to another.
    QTemporaryDir FDir;
};

TEST_F(ComponentStreamTest, MessageRoundTripWithRecipientsAndAttachments) {
    // The length is given because the data contains a zero byte, at which a plain literal would be
    // cut: four characters, the zero, FF, CR and LF make eight.
    std::string pdf = WriteFile("report.pdf", std::string("%PDF\0\xff\r\n", 8));
    std::string txt = WriteFile("notes.txt", "hello\r\n");

    TmsMessage source;
    source.setObjectName("msMessage1");
    // The byte E9 alone is not valid UTF-8, while JSON text is Unicode. The name must nevertheless
    // come back byte for byte.
    source.Sender().SetName("Caf\xe9 Ann");
    source.Sender().SetAddress("ann@x");
    source.SetSubject("Report");
    source.SetCharSet(csISO2022jp);
    source.SetHeaders(Lines({"X-Mailer: test", " continued"}));
    source.SetBody(Lines({"line 1", "", "line 3"}));
    // Only the path goes into this item, its stream stays empty. The bytes compared at the end can
    // therefore come only from the file on disk, which has to exist when the target is loaded.
    source.Attachments().Add(Att(pdf));
    source.Attachments().Add(Att(txt, "application/x-custom"));
    source.Attachments().Items(1).SetTransferEncoding(teBase64);
    source.Recipients().Add(new TmsMailAddress("Bob", "bob@x"));
    source.Recipients().Add(new TmsMailAddress("", "carl@x"));
    source.CC().Add(new TmsMailAddress("Dee", "dee@x"));
    source.SetPriority(ptHigh);
    source.SetReturnReceipt(true);

    // Through the bytes of a stored stream.
    QByteArray bytes = QJsonDocument(source.SaveComponent()).toJson();
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_FALSE(doc.object().contains("BCC")) << "an empty list writes nothing";

    TmsMessage target;
    // Loading restores the properties and then runs Loaded, which reads the attachment files, so a
    // missing file would make this call throw.
    target.LoadComponent(doc.object());
    EXPECT_EQ(target.objectName(), "msMessage1");
    EXPECT_EQ(target.Sender().Name().str(), "Caf\xe9 Ann");
    EXPECT_EQ(target.Sender().Address().str(), "ann@x");
    EXPECT_EQ(target.Subject().str(), "Report");
    EXPECT_EQ(target.CharSet(), csISO2022jp);
    EXPECT_EQ(target.Headers(), source.Headers());
    EXPECT_EQ(target.Body(), source.Body());
    EXPECT_EQ(target.StoredContentType().str(), "multipart/mixed");
    EXPECT_EQ(target.Priority(), ptHigh);
    EXPECT_TRUE(target.ReturnReceipt());
    ASSERT_EQ(target.Recipients().Count(), 2);
    EXPECT_EQ(target.Recipients().Items(1).Address().str(), "carl@x");
    ASSERT_EQ(target.CC().Count(), 1);
    EXPECT_EQ(target.CC().Items(0).Name().str(), "Dee");
    EXPECT_EQ(target.BCC().Count(), 0);

    ASSERT_EQ(target.Attachments().Count(), 2);
    const TmsAttItem& a0 = target.Attachments().Items(0);
    EXPECT_EQ(a0.FileName().str(), pdf);
    // The test set neither type nor transfer encoding for this item, so both are the item's own
    // choice for a PDF file. The second item shows the opposite: values set by hand come back
    // unchanged.
    EXPECT_EQ(a0.ContentType().str(), "application/pdf");
    EXPECT_EQ(a0.TransferEncoding(), teBase64);
    EXPECT_EQ(a0.Stream().Data(), std::string("%PDF\0\xff\r\n", 8)); // read by Loaded
    const TmsAttItem& a1 = target.Attachments().Items(1);
    EXPECT_EQ(a1.ContentType().str(), "application/x-custom");
    EXPECT_EQ(a1.TransferEncoding(), teBase64);
    EXPECT_EQ(a1.Stream().Data(), "hello\r\n");
}

TEST_F(ComponentStreamTest, ArticleRoundTripAndDefaults) {
    TmsArticle source;
    source.SetNewsGroups("comp.a");
    source.SetEncoding(meUU);
    // The message ID is not part of the stored form, so the target must end up without one.
    source.SetMessageID("<not streamed>");
    TmsArticle target;
    target.LoadComponent(source.SaveComponent());
    EXPECT_EQ(target.NewsGroups(), "comp.a");
    EXPECT_EQ(target.Encoding(), meUU);
    EXPECT_TRUE(target.MessageID().empty());

    TmsMessage m;
    // The stored object tells which class it came from, and a message refuses to load what an
    // article saved.
    EXPECT_THROW(m.LoadComponent(source.SaveComponent()), EReadError); // another class
}

TEST_F(ComponentStreamTest, LoadedReadsFilesUntilOneFails) {
    // The files are read in list order up to the first failure. "a.txt" is read, the item without
    // a name is passed over with its data intact, the missing file raises, and "b.txt" after it is
    // never reached. What was read before the failure stays loaded.
    TmsMessage m;
    m.Attachments().Add(Att(WriteFile("a.txt", "A")));
    auto inMemory = Att("");
    inMemory->Stream().WriteString("kept");
    m.Attachments().Add(std::move(inMemory));
    m.Attachments().Add(Att(Path("missing.txt")));
    m.Attachments().Add(Att(WriteFile("b.txt", "B")));
    EXPECT_THROW(m.Loaded(), EOSError);
    EXPECT_EQ(m.Attachments().Items(0).Stream().Data(), "A");
    EXPECT_EQ(m.Attachments().Items(1).Stream().Data(), "kept"); // no file name: skipped
    EXPECT_EQ(m.Attachments().Items(3).Stream().Size(), 0);

    // A directory exists but cannot be read as a file, and it raises another exception type than a
    // missing file does.
    TmsMessage dir;
    dir.Attachments().Add(Att(FDir.path().toStdString()));
    EXPECT_THROW(dir.Loaded(), EInOutError);

    TmsMessage designing;
    // While designing, the files are not read at all, so the same missing file causes no error.
    designing.SetDesigning(true);
    designing.Attachments().Add(Att(Path("missing.txt")));
    EXPECT_NO_THROW(designing.Loaded());
}

TEST_F(ComponentStreamTest, MalformedStreamRaisesReadError) {
    // Each row has a single fault: an unknown enum name, a number where a name or text belongs,
    // text where a list or an object belongs. All of them must end in the same exception type, so
    // a caller needs to catch only one.
    const std::vector<QJsonObject> bad = {
        QJsonObject{{"Encoding", "meXYZ"}},
        QJsonObject{{"Priority", 1}},
        QJsonObject{{"Subject", 5}},
        QJsonObject{{"Body", "not a list"}},
        QJsonObject{{"Recipients", QJsonObject{{"Items", "x"}}}},
        QJsonObject{{"Sender", "ann@x"}},
    };
    for (const QJsonObject& json : bad) {
        // Every row gets a new message, so nothing that a failed load left behind can affect the
        // next row.
        TmsMessage m;
        EXPECT_THROW(m.LoadComponent(json), EReadError)
            << QJsonDocument(json).toJson().toStdString();
    }
}
