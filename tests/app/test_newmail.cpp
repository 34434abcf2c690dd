// New mail: the seen-id store, the bookkeeping on a check's connection, what a notification says,
// and the mail reader command.
#include "desktop/NewMailNotifier.h"
#include "service/NewMail.h"
#include "store/SeenIds.h"

#include "appfixture.h"

#include "checker/msmailcheck.h"
#include "core/msexcept.h"
#include "core/msstringlist.h"
#include "imap/msimap.h"
#include "pop/mscheck.h"
#include "support/dovecot.h"
#include "support/scriptedserver.h"
#include "ui/msTi.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace apptest;
using testsupport::ScriptedServer;

namespace {

using Lines = std::vector<std::string>;

// The stream's failure is not checked, so a file that is missing reads as an empty string, the
// same as an empty file. StartsWithoutAShell leans on this when it polls a file that may not be
// filled yet.
std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file,
// so the next line of a test can already read or run it. Old content is truncated.
void WriteAll(const std::string& Path, const std::string& Text) {
    std::ofstream(Path, std::ios::binary) << Text;
}

// Masks off the file type bits, so that a folder compares with 0700 just as a file does with 0600.
// The struct starts zeroed: if stat fails the result is 0, which matches neither expected mode.
mode_t ModeOf(const std::string& Path) {
    struct stat st {};
    ::stat(Path.c_str(), &st);
    return st.st_mode & 07777;
}

// Each test gets its own temporary folder. Folder() names a path two levels below it that nothing
// here creates, so a first Save has to make the folders itself.
class SeenIdsTest : public ::testing::Test {
protected:
    QTemporaryDir Dir;
    std::string Folder() const { return Dir.path().toStdString() + "/data/seen/"; }
};

} // namespace

// The key passed to Load and Save has a user part and a server part, split by a newline; a
// difference in either one has to give no list, even though the file exists.
TEST_F(SeenIdsTest, ListComesBackForItsAccountOnly) {
    TSeenIdStore store(Folder(), "Email");
    EXPECT_FALSE(store.Load("u\nhost:110"));
    store.Save("u\nhost:110", {"a", "b~!", "c"});
    EXPECT_EQ(store.Load("u\nhost:110"), (Lines{"a", "b~!", "c"}));
    EXPECT_FALSE(store.Load("other\nhost:110"));
    EXPECT_FALSE(store.Load("u\nhost:995"));
    // An empty list is a list: the next check can report what arrives.
    store.Save("u\nhost:110", {});
    // Compares with an empty list instead of testing for false: a store that took "saved, but
    // empty" for "never saved" would fail here.
    EXPECT_EQ(store.Load("u\nhost:110"), Lines{});
    EXPECT_EQ(ModeOf(store.FileName()), 0600u);
    EXPECT_EQ(ModeOf(Folder()), 0700u);
    // Neither the user name nor the server stands in the file.
    EXPECT_EQ(ReadAll(store.FileName()).find("host"), std::string::npos);
    // Mailboxes keep lists of their own.
    TSeenIdStore second(Folder(), "Mailbox2");
    EXPECT_FALSE(second.Load("u\nhost:110"));
    // The mailbox name becomes part of the file name (Email gives Email.ids), so a name that could
    // lead out of the folder, or an empty one, is refused by the constructor, before any file is
    // touched.
    EXPECT_THROW(TSeenIdStore(Folder(), "../Email"), ms::Exception);
    EXPECT_THROW(TSeenIdStore(Folder(), ""), ms::Exception);
}

// Load has to answer "no list" for damaged text and must not throw or return the part it could
// read. With half a list, the ids that are missing would be reported as new mail.
TEST_F(SeenIdsTest, AFileThatIsNotAWholeListCountsAsNone) {
    TSeenIdStore store(Folder(), "Email");
    store.Save("acc", {"a", "b"});
    const std::string good = ReadAll(store.FileName());
    // Searches from the back, so it finds the closing line of the file. Everything before the cut
    // is the format line, the account and the ids, each with its line end.
    const std::size_t cut = good.rfind("end");
    const std::string damaged[] = {
        good.substr(0, good.size() - 1), // no whole last line
        good.substr(0, cut),             // no end line
        good.substr(0, cut) + "end 3\n", // count does not match
        "Other format\n" + good.substr(good.find('\n') + 1),
        "",
    };
    for (const std::string& text : damaged) {
        WriteAll(store.FileName(), text);
        EXPECT_FALSE(store.Load("acc")) << text;
    }
    // Putting the good text back shows that the refusals above came from the content alone and
    // that a failed Load leaves nothing behind in the store.
    WriteAll(store.FileName(), good);
    EXPECT_EQ(store.Load("acc"), (Lines{"a", "b"}));
}

TEST_F(SeenIdsTest, AFailedSaveLeavesTheOldList) {
    TSeenIdStore store(Folder(), "Email");
    store.Save("acc", {"old"});
    // An id that would break the format is refused before anything is written.
    EXPECT_THROW(store.Save("acc", {"a b"}), ms::EInOutError);
    // The line break would place a forged "end 0" line inside the list, so an id must not be able
    // to carry one.
    EXPECT_THROW(store.Save("acc", {"a\nend 0"}), ms::EInOutError);
    EXPECT_EQ(store.Load("acc"), Lines{"old"});
    // A folder that cannot be had.
    WriteAll(Dir.path().toStdString() + "/plain", "x");
    // "plain" is a regular file, so "plain/" can be neither opened nor created as a folder.
    EXPECT_THROW(TSeenIdStore(Dir.path().toStdString() + "/plain/", "Email").Save("acc", {"a"}),
                 ms::EInOutError);
    // A folder that cannot be written (not for a user who may write anywhere).
    ASSERT_EQ(::chmod(Folder().c_str(), 0500), 0);
    // Root passes this check in spite of mode 0500, and the save would then succeed, so the two
    // expectations run only where the mode takes effect. The file itself stays writable; the save
    // is expected to fail because it needs to create a new file in the folder, not overwrite the
    // old one in place.
    if (::access(Folder().c_str(), W_OK) != 0) {
        EXPECT_THROW(store.Save("acc", {"new"}), ms::EInOutError);
        // Mode 0500 still allows reading and entering the folder, so the old list must load.
        EXPECT_EQ(store.Load("acc"), Lines{"old"});
    }
    ::chmod(Folder().c_str(), 0700);
    // No temporary file is left behind by the failures.
    EXPECT_EQ(QDir(QString::fromStdString(Folder())).entryList(QDir::Files | QDir::Hidden),
              QStringList{"Email.ids"});
}

// A child process saves two lists in turn without pause and is killed at a random moment. Whatever
// the moment, the parent must load one of the two lists complete.
TEST_F(SeenIdsTest, KilledWhileSavingLeavesTheOldOrTheNewList) {
    TSeenIdStore store(Folder(), "Email");
    // Two lists large enough that a write takes a while.
    Lines a, b;
    // The lists share no id and differ greatly in size: about 1.6 million bytes of ids in a, under
    // 0.3 million in b. A short write over a longer file, or a partial one, can therefore not pass
    // for either list.
    for (int i = 0; i < 40000; ++i) {
        a.push_back("a-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef");
        b.push_back("b-" + std::to_string(i));
    }
    // Gives the first round a valid list, in case the child is killed before its first save is
    // through.
    store.Save("acc", a);
    // A fixed seed gives the same series of waits in every run; where in a save each kill lands
    // still depends on the machine.
    std::mt19937 random(12345);
    int sawA = 0, sawB = 0;
    for (int round = 0; round < 25; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop and so never returns into the test framework. Only the
        // SIGKILL ends it, 2 to 32 milliseconds after the fork.
        if (child == 0) {
            for (;;) {
                store.Save("acc", b);
                store.Save("acc", a);
            }
        }
        ::usleep(2000 + random() % 30000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been reaped by now, so no save can be running while the parent reads.
        const auto loaded = store.Load("acc");
        // No list at all is a failure too: a file cut short would load as none, and the next check
        // would then only record and tell nothing.
        ASSERT_TRUE(loaded) << round;
        if (*loaded == a)
            ++sawA;
        else if (*loaded == b)
            ++sawB;
        else
            ADD_FAILURE() << "a mixed list after round " << round;
    }
    // Only the sum is checked. How often each list is seen depends on timing, so demanding both
    // would make the test unsteady.
    EXPECT_EQ(sawA + sawB, 25);
    // What the killed saves left behind goes with the next save.
    store.Save("acc", {"z"});
    // Hidden files are included, so that a temporary file whose name starts with a dot would show
    // up as well.
    EXPECT_EQ(QDir(QString::fromStdString(Folder())).entryList(QDir::Files | QDir::Hidden),
              QStringList{"Email.ids"});
}

// ---------------------------------------------------------------------------------------------
// Header lines to display.

TEST(DescribeMessageTest, SenderAndSubjectThroughTheMessageModel) {
    // Each case gives raw header lines and the sender and subject expected from them. Covered are
    // header names in other case, encoded words in several character sets, a folded subject, and
    // the sender's fallbacks: display name, else the comment in brackets, else the address. Markup
    // stays as it is, since escaping is left to EscapeMarkup. Literals such as "\x9F" "e" are
    // split because a hex escape swallows every hex digit that follows it.
    const struct {
        Lines Headers;
        TNewMessage Shown;
    } cases[] = {
        {{"From: =?UTF-8?Q?J=C3=B6rg_M=C3=BCller?= <j@example.org>",
          "Subject: =?UTF-8?B?R3LDvMOfZQ==?="},
         {"J\xC3\xB6rg M\xC3\xBCller", "Gr\xC3\xBC\xC3\x9F"
                                       "e"}},
        {{"from: \"=?iso-8859-1?q?Ren=E9?=\" <r@example.org>",
          "SUBJECT: =?ISO-8859-1?Q?Caf=E9?= au lait"},
         {"Ren\xC3\xA9", "Caf\xC3\xA9 au lait"}},
        {{"From: <only@example.org>", "Subject: =?ISO-2022-JP?B?GyRCJEYkOSRIGyhC?="},
         {"only@example.org", "\xE3\x81\xA6\xE3\x81\x99\xE3\x81\xA8"}},
        {{"From: bare@example.org", "Subject: <b>Tom & Jerry</b>"},
         {"bare@example.org", "<b>Tom & Jerry</b>"}},
        {{"From: box@example.org (Old Style)", "Subject: folded", " over two lines"},
         {"Old Style", "folded over two lines"}},
        // What is missing or cannot be parsed.
        {{"Subject:   "}, {"(unknown sender)", "(no subject)"}},
        {{"From: Broken <no-end@example.org"}, {"(unknown sender)", "(no subject)"}},
        {{}, {"(unknown sender)", "(no subject)"}},
        // Lines after the blank line are no headers.
        {{"X-A: b", "", "From: body@example.org", "Subject: body"},
         {"(unknown sender)", "(no subject)"}},
    };
    for (const auto& c : cases) {
        ms::TStringList lines;
        for (const std::string& l : c.Headers)
            lines.Add(l);
        // The failure text shows the first header to identify the case; one case has no headers at
        // all, hence the test for empty.
        EXPECT_EQ(DescribeMessage(lines), c.Shown) << (c.Headers.empty() ? "" : c.Headers[0]);
    }
}

// The subject is 200 characters but 400 bytes long, so a limit counted in bytes would give a
// different length or cut a character in half.
TEST(DescribeMessageTest, LongTextsAreShortenedOnACharacter) {
    ms::TStringList lines;
    std::string subject;
    for (int i = 0; i < 200; ++i)
        subject += "\xC3\xA9"; // two bytes each
    lines.Add("Subject: " + subject);
    const std::string shown = DescribeMessage(lines).Subject;
    const QString text = QString::fromUtf8(shown);
    // 119 characters of the subject and the ellipsis. QString counts UTF-16 units, and both
    // characters used here take one unit each.
    EXPECT_EQ(text.size(), 120);
    EXPECT_EQ(text.back(), QChar(0x2026));
    // Half a character would decode to a replacement character and come back as other bytes, so an
    // unchanged round trip shows that the cut fell between characters.
    EXPECT_EQ(text.toUtf8().toStdString(), shown); // valid UTF-8
}

// A server asked for the first bytes of the header fields may stop inside any field, any
// character or any encoded word.
TEST(DescribeMessageTest, CutHeaderFieldsAreToldAsFarAsTheyCame) {
    const std::string e = "\xE2\x80\xA6"; // the ellipsis of a beginning
    const struct {
        std::string Fields;
        TNewMessage Shown;
    } cases[] = {
        // Whole fields, as before.
        {"From: a@x\r\nSubject: Hello\r\n\r\n", {"a@x", "Hello"}},
        {"", {"(unknown sender)", "(no subject)"}},
        {"\r\n", {"(unknown sender)", "(no subject)"}},
        // Cut inside the subject, a folded one, a character, an encoded word.
        {"From: a@x\r\nSubject: Hello wor", {"a@x", "Hello wor" + e}},
        {"From: a@x\r\nSubject: part one\r\n part two\r\n par",
         {"a@x", "part one part two par" + e}},
        {"From: a@x\r\nSubject: caf\xC3", {"a@x", "caf" + e}},
        {"From: a@x\r\nSubject: =?UTF-8?B?SGVsbG8=?= =?UTF-8?B?V29y", {"a@x", "Hello" + e}},
        {"From: a@x\r\nSubject: =?UTF-8?B?V29y", {"a@x", "(no subject)"}},
        {"From: a@x\r\nSubject: x\r", {"a@x", "x" + e}},
        // A long cut subject is shortened once.
        {"From: a@x\r\nSubject: " + std::string(5000, 'w'), {"a@x", std::string(119, 'w') + e}},
        // Cut inside the sender: only a display name that came whole is told.
        {"Subject: Hi\r\nFrom: =?UTF-8?Q?J=C3=B6rg?= <j@exam", {"J\xC3\xB6rg", "Hi"}},
        {"Subject: Hi\r\nFrom: \"Smith, Jo\" <", {"Smith, Jo", "Hi"}},
        {"Subject: Hi\r\nFrom: jo@exam", {"(unknown sender)", "Hi"}},
        {"Subject: Hi\r\nFrom: Jo Sm", {"(unknown sender)", "Hi"}},
        // Cut inside a field's name, or in a field that is not shown.
        {"From: a@x\r\nSubj", {"a@x", "(no subject)"}},
        {"From: a@x\r\nSubject: Hi\r\nDate: Tue, 22 D", {"a@x", "Hi"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeHeaderFields(c.Fields), c.Shown) << c.Fields.substr(0, 60);
}

// ---------------------------------------------------------------------------------------------
// The bookkeeping on a check's connection.

namespace {

// What one check left behind: the lines it reported, the tracker's result, and the commands the
// server received.
struct TTracked {
    Lines Log;
    TNewMailResult Result;
    Lines Sent;
};

// Builds a multi-line POP3 reply closed by a lone dot: {"1 a"} gives "+OK", "1 a" and "." on three
// lines. Script entries marked <raw> carry their own line ends; plain entries have none.
std::string Listing(const Lines& Entries) {
    std::string raw = "<raw>+OK\r\n";
    for (const std::string& e : Entries)
        raw += e + "\r\n";
    return raw + ".\r\n";
}

// The reply to TOP n 0: the headers, the blank line that ends them, and no body lines before the
// closing dot.
std::string Top(const std::string& From, const std::string& Subject) {
    return "<raw>+OK\r\nFrom: " + From + "\r\nSubject: " + Subject + "\r\n\r\n.\r\n";
}

// One check as the program runs it, against a server that plays Script after the login.
TTracked Track(TNewMailTracker& Tracker, const Lines& AfterLogin, const std::string& Stat,
               const std::string& User = "u") {
    // One reply per step, in the order the client talks: greeting, USER, PASS, STAT. The replies
    // to UIDL and TOP come next and the one to QUIT last, so AfterLogin must match exactly what
    // the tracker asks for.
    Lines script{"+OK ready", "+OK", "+OK", Stat};
    script.insert(script.end(), AfterLogin.begin(), AfterLogin.end());
    script.push_back("+OK bye");
    ScriptedServer server(script);
    TTracked t;
    ms::TmsMailboxCheck check;
    // The check and the tracker report through the same callback, so Log shows their lines in the
    // order they happened.
    check.OnReport = [&t](const std::string& Line) { t.Log.push_back(Line); };
    check.OnTransaction = [&](ms::TmsPOPClient& Client) {
        Tracker.Track(Client, check.OnReport, t.Result);
    };
    try {
        check.Execute({server.HostPort(), User, "p", ms::TmsSecurity::None});
    } catch (const ms::Exception& e) {
        // Turns a failure into a log line, so that a test can compare the log whether or not the
        // check went through. Result keeps what the tracker had written before the failure.
        t.Log.push_back("Error checking mail: " + e.Message());
    }
    t.Sent = server.Transcript();
    return t;
}

// The whole expected conversation around the tracker's own commands: {"UIDL"} gives USER, PASS,
// STAT, UIDL, QUIT. User and password are fixed, so it fits only checks that run with Track's
// default user.
Lines Sent(const Lines& Commands) {
    Lines out{"USER u\r\n", "PASS p\r\n", "STAT\r\n"};
    for (const std::string& c : Commands)
        out.push_back(c + "\r\n");
    out.push_back("QUIT\r\n");
    return out;
}

// Adds a tracker whose store lies in the test's temporary folder. The folder member belongs to the
// base class and is built first, so Folder() can be used in the initializer. Every check of a test
// shares this tracker and its file.
class TrackerTest : public SeenIdsTest {
protected:
    void SetUp() override { EnsureApplication(); }
    TNewMailTracker Tracker{TSeenIdStore(Folder(), "Email")};
};

} // namespace

TEST_F(TrackerTest, FirstCheckRecordsThenNewOnesAreToldNewestFirst) {
    TTracked first = Track(Tracker, {Listing({"1 a", "2 b"})}, "+OK 2 20");
    EXPECT_EQ(first.Log, (Lines{"Logging in to 127.0.0.1", "2 messages waiting", "Logging out",
                                "Disconnected"}));
    EXPECT_EQ(first.Sent, Sent({"UIDL"}));
    // With no list to compare against, the messages already in the mailbox must not be announced;
    // the log has no line about new mail either.
    EXPECT_FALSE(first.Result.Tracked);
    EXPECT_EQ(first.Result.NewCount(), 0);

    // "a" is gone, "c" and "d" are new; the newest (highest number) comes first.
    TTracked second = Track(Tracker,
                            {Listing({"1 b", "2 c", "3 d"}),
                             Top("=?UTF-8?Q?D=C3=B6ra?= <d@example.org>", "fourth"),
                             Top("c@example.org", "=?ISO-8859-1?Q?th=EErd?=")},
                            "+OK 3 30");
    EXPECT_EQ(second.Log, (Lines{"Logging in to 127.0.0.1", "3 messages waiting", "2 new messages",
                                 "Logging out", "Disconnected"}));
    // Headers are asked for from the highest message number down. Message 1 is "b", which is
    // known, so there is no TOP 1.
    EXPECT_EQ(second.Sent, Sent({"UIDL", "TOP 3 0", "TOP 2 0"}));
    EXPECT_TRUE(second.Result.Tracked);
    // NewIds keeps the order of the listing, while Newest below runs the other way round.
    EXPECT_EQ(second.Result.NewIds, (Lines{"c", "d"}));
    // The tracker stores this list. It is read back below under user and host without a port, so
    // the record fits although each Track call starts a server of its own.
    EXPECT_EQ(second.Result.ListedIds, (Lines{"b", "c", "d"}));
    EXPECT_EQ(second.Result.Newest, (std::vector<TNewMessage>{{"D\xC3\xB6ra", "fourth"},
                                                              {"c@example.org", "th\xC3\xAErd"}}));
    // Pruned to what the server lists.
    EXPECT_EQ(Tracker.Store().Load("u\n127.0.0.1"), (Lines{"b", "c", "d"}));

    // Nothing new: no header is asked for, no line is logged.
    TTracked third = Track(Tracker, {Listing({"1 b", "2 c", "3 d"})}, "+OK 3 30");
    EXPECT_EQ(third.Sent, Sent({"UIDL"}));
    // Tracked with a count of 0 means "compared, nothing new", unlike the first check, which had
    // nothing to compare with.
    EXPECT_TRUE(third.Result.Tracked);
    EXPECT_EQ(third.Result.NewCount(), 0);
    EXPECT_EQ(third.Log.size(), 4u);
}

// Five of the six messages are new, but only three headers are fetched. The count comes from the
// listing and not from the headers, so it is still 5.
TEST_F(TrackerTest, OnlyTheThreeNewestAreRead) {
    Track(Tracker, {Listing({"1 a"})}, "+OK 1 1");
    TTracked t = Track(Tracker,
                       {Listing({"1 a", "2 b", "3 c", "4 d", "5 e", "6 f"}), Top("f@x", "F"),
                        "-ERR gone meanwhile", Top("d@x", "D")},
                       "+OK 6 60");
    EXPECT_EQ(t.Sent, Sent({"UIDL", "TOP 6 0", "TOP 5 0", "TOP 4 0"}));
    EXPECT_EQ(t.Result.NewCount(), 5);
    // A message whose headers cannot be had is still new.
    EXPECT_EQ(t.Result.Newest,
              (std::vector<TNewMessage>{
                  {"f@x", "F"}, {"(unknown sender)", "(no subject)"}, {"d@x", "D"}}));
    // Index 2 is the place after the login line and the line with the mailbox's count; the
    // tracker's own line always comes third in these logs.
    EXPECT_EQ(t.Log[2], "5 new messages");
}

TEST_F(TrackerTest, AnEmptyMailboxIsAListToo) {
    TTracked empty = Track(Tracker, {}, "+OK 0 0");
    // STAT already says there are 0 messages. The empty list must be stored all the same, or the
    // next check would count as a first one and "x" would not be told.
    EXPECT_EQ(empty.Sent, Sent({})); // no UIDL for nothing
    TTracked one = Track(Tracker, {Listing({"1 x"}), Top("x@x", "X")}, "+OK 1 10");
    EXPECT_EQ(one.Result.NewIds, Lines{"x"});
    EXPECT_EQ(one.Log[2], "1 new message");
}

TEST_F(TrackerTest, NoUidlOrAnUnusableListingChangesNothing) {
    Track(Tracker, {Listing({"1 a"})}, "+OK 1 1");
    // The file's text is kept to show later that three bad replies in a row left every byte as it
    // was.
    const std::string stored = ReadAll(Tracker.Store().FileName());

    // A server without UIDL is an ordinary case: no error line appears in the log and the check
    // ends normally.
    TTracked refused = Track(Tracker, {"-ERR unknown command"}, "+OK 2 2");
    EXPECT_EQ(refused.Log, (Lines{"Logging in to 127.0.0.1", "2 messages waiting", "Logging out",
                                  "Disconnected"}));
    EXPECT_FALSE(refused.Result.Tracked);

    // One bad line spoils the whole listing. Using the good part would prune the stored list and
    // tell the lost ids as new later.
    TTracked malformed = Track(Tracker, {Listing({"1 a", "two b"})}, "+OK 2 2");
    EXPECT_EQ(malformed.Log,
              (Lines{"Logging in to 127.0.0.1", "2 messages waiting",
                     "Unusable UIDL reply: line 2 is not a message number and an id; new mail "
                     "is not tracked in this check",
                     "Logging out", "Disconnected"}));
    // STAT announced 2 messages and the listing has 3 lines, so the two replies do not describe
    // the same mailbox.
    TTracked overlong = Track(Tracker, {Listing({"1 a", "2 b", "3 c"})}, "+OK 2 2");
    EXPECT_EQ(overlong.Log[2], "Unusable UIDL reply: the listing has more lines than the mailbox "
                               "has messages; new mail is not tracked in this check");
    EXPECT_EQ(overlong.Log.back(), "Disconnected");
    EXPECT_EQ(ReadAll(Tracker.Store().FileName()), stored);

    // The next good listing still knows "a".
    TTracked good = Track(Tracker, {Listing({"1 a", "2 b"}), Top("b@x", "B")}, "+OK 2 2");
    // "b" is told as new only because "a" is still stored; had a bad reply cleared the list, this
    // check would have recorded and told nothing.
    EXPECT_EQ(good.Result.NewIds, Lines{"b"});
}

// "b" is not in the first user's list, yet it must not be told: the user is part of the key, so
// the second user's first check only records.
TEST_F(TrackerTest, AnotherAccountStartsItsOwnList) {
    Track(Tracker, {Listing({"1 a"})}, "+OK 1 1");
    TTracked other = Track(Tracker, {Listing({"1 a", "2 b"})}, "+OK 2 2", "someone");
    EXPECT_FALSE(other.Result.Tracked);
    EXPECT_EQ(other.Result.NewCount(), 0);
}

TEST_F(TrackerTest, AStoreThatCannotBeWrittenIsLoggedAndTheCheckGoesOn) {
    WriteAll(Dir.path().toStdString() + "/plain", "x");
    // Building the store does not touch the folder, so the failure comes only when the tracker
    // saves. It must end up as a log line there and not break off the check.
    TNewMailTracker tracker{TSeenIdStore(Dir.path().toStdString() + "/plain/", "Email")};
    TTracked t = Track(tracker, {Listing({"1 a"})}, "+OK 1 1");
    EXPECT_EQ(t.Log, (Lines{"Logging in to 127.0.0.1", "1 messages waiting",
                            "Seen messages not stored: Cannot write the seen ids of Email: Not a "
                            "directory",
                            "Logging out", "Disconnected"}));
}

// Uses its own script because Track would catch the exception and append a reply to QUIT. The
// reset stands where the reply to the first TOP belongs.
TEST_F(TrackerTest, ALostConnectionDuringTopStillTellsTheNewOnes) {
    Track(Tracker, {Listing({"1 a"})}, "+OK 1 1");
    Lines script{"+OK ready", "+OK", "+OK", "+OK 3 3", Listing({"1 a", "2 b", "3 c"}), "<reset>"};
    ScriptedServer server(script);
    TTracked t;
    ms::TmsMailboxCheck check;
    check.OnReport = [&t](const std::string& Line) { t.Log.push_back(Line); };
    check.OnTransaction = [&](ms::TmsPOPClient& Client) {
        Tracker.Track(Client, check.OnReport, t.Result);
    };
    EXPECT_THROW(check.Execute({server.HostPort(), "u", "p", ms::TmsSecurity::None}),
                 ms::Exception);
    // Result is passed in by reference and outlives the exception. Both messages are counted and
    // both have an entry in Newest although no header was read, so the caller can still notify.
    EXPECT_EQ(t.Result.NewCount(), 2);
    EXPECT_EQ(t.Result.Newest.size(), 2u);
    EXPECT_EQ(t.Log[2], "2 new messages");
}

// TOP n 0 of a message whose header is larger than any line or reply the client keeps: the
// message is still told, as far as its lines allow, and the next message is told as usual.
TEST_F(TrackerTest, AnOverlongHeaderInTopIsToldAndTheTrackingGoesOn) {
    Track(Tracker, {Listing({"1 a"})}, "+OK 1 1");
    std::string folded = "<raw>+OK\r\nFrom: long@x\r\nSubject: start";
    for (int i = 0; i < 4000; ++i)
        folded += "\r\n folded line " + std::to_string(i) + " of a subject of some 300 KB";
    folded += "\r\n\r\n.\r\n";
    const std::string oneLine =
        "<raw>+OK\r\nFrom: " + std::string(300 * 1024, 'f') + "@x\r\nSubject: wide\r\n\r\n.\r\n";
    TTracked big = Track(Tracker, {Listing({"1 a", "2 b", "3 c"}), folded, oneLine}, "+OK 3 3");
    EXPECT_EQ(big.Sent, Sent({"UIDL", "TOP 3 0", "TOP 2 0"}));
    EXPECT_EQ(big.Log, (Lines{"Logging in to 127.0.0.1", "3 messages waiting", "2 new messages",
                              "Logging out", "Disconnected"}));
    ASSERT_EQ(big.Result.Newest.size(), 2u);
    EXPECT_EQ(big.Result.Newest[0].Sender, "long@x");
    EXPECT_EQ(big.Result.Newest[0].Subject.rfind("start folded line 0 of", 0), 0u);
    EXPECT_EQ(big.Result.Newest[1], (TNewMessage{"(unknown sender)", "wide"}));
    EXPECT_EQ(Tracker.Store().Load("u\n127.0.0.1"), (Lines{"a", "b", "c"}));

    TTracked next =
        Track(Tracker, {Listing({"1 a", "2 b", "3 c", "4 d"}), Top("d@x", "D")}, "+OK 4 4");
    EXPECT_EQ(next.Result.NewIds, Lines{"d"});
    EXPECT_EQ(next.Result.Newest, (std::vector<TNewMessage>{{"d@x", "D"}}));
}

// ---------------------------------------------------------------------------------------------
// The bookkeeping of an IMAP folder.

namespace {

// The reply to the client's second command, hence the tag A2. UNSEEN is always 2, and TrackImap
// and ImapLog count on that number.
std::string ImapStatus(int Messages, int UidNext, int UidValidity) {
    return "<raw>* STATUS INBOX (MESSAGES " + std::to_string(Messages) + " UNSEEN 2 UIDNEXT " +
           std::to_string(UidNext) + " UIDVALIDITY " + std::to_string(UidValidity) +
           ")\r\nA2 OK done\r\n";
}

// Answers the EXAMINE, the third command, so it fits only where the tracker goes on to read
// headers. The 9 is the same for every status used here.
const std::string Examined = "<raw>* 9 EXISTS\r\nA3 OK [READ-ONLY] examined\r\n";

// The number in braces is the octet count of the fields with their closing blank line: for 40,
// "a@x" and "A" it is 11 + 12 + 2 = 25. A wrong count would make the client read past the literal
// or stop inside it. The <raw> mark is left to the caller, who may join several replies.
std::string FetchReply(int Uid, const std::string& From, const std::string& Subject) {
    const std::string fields = "From: " + From + "\r\nSubject: " + Subject + "\r\n\r\n";
    return "* " + std::to_string(Uid) + " FETCH (UID " + std::to_string(Uid) +
           " BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" + std::to_string(fields.size()) + "}\r\n" +
           fields + ")\r\n";
}

// One IMAP check as the program runs it: Status answers the STATUS, Rest follows (EXAMINE,
// FETCH), and the server closes after the LOGOUT.
TTracked TrackImap(TNewMailTracker& Tracker, const std::string& Status, const Lines& Rest = {},
                   const std::string& Folder = "INBOX") {
    // The greeting lists the capabilities, so the client logs in at once with A1 and STATUS
    // becomes A2. The tags in all scripted replies rest on this numbering.
    Lines script{"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "A1 OK in", Status};
    script.insert(script.end(), Rest.begin(), Rest.end());
    script.push_back("<close>");
    TTracked t;
    {
        ScriptedServer server(script);
        ms::TmsMailCheck check;
        check.OnReport = [&t](const std::string& Line) { t.Log.push_back(Line); };
        check.OnIMAPTransaction = [&](ms::TmsIMAPClient& Client) {
            Tracker.Track(Client, check.OnReport, t.Result);
        };
        ms::TmsMailbox mailbox{server.HostPort(),         "u",   "p", ms::TmsSecurity::None,
                               ms::TmsMailProtocol::Imap, Folder};
        try {
            check.Execute(mailbox);
        } catch (const ms::Exception& e) {
            t.Log.push_back("Error checking mail: " + e.Message());
        }
        // The count stays whatever happens after it.
        EXPECT_EQ(check.MessageCount(), 2);
        t.Sent = server.Transcript();
    }
    // Nothing the check says may mark a message seen or change the folder.
    for (const std::string& line : t.Sent) {
        // Searching for bare command words works because the expected commands, STATUS and EXAMINE
        // among them, contain neither STORE nor SELECT. EXAMINE opens the folder read-only.
        EXPECT_EQ(line.find("STORE"), std::string::npos) << line;
        EXPECT_EQ(line.find("SELECT"), std::string::npos) << line;
        // A plain BODY[ fetch would set the \Seen flag on the server; BODY.PEEK[ does not.
        if (line.find("FETCH") != std::string::npos) {
            EXPECT_NE(line.find("BODY.PEEK["), std::string::npos) << line;
        }
    }
    return t;
}

// Commands bring their own tags; only the LOGOUT's tag is worked out here. With no commands there
// are 2 lines so far and it becomes A3, with EXAMINE and FETCH it becomes A5.
Lines ImapSent(const Lines& Commands) {
    Lines out{"A1 AUTHENTICATE PLAIN AHUAcA==\r\n",
              "A2 STATUS \"INBOX\" (MESSAGES UNSEEN UIDNEXT UIDVALIDITY)\r\n"};
    for (const std::string& c : Commands)
        out.push_back(c + "\r\n");
    out.push_back("A" + std::to_string(out.size() + 1) + " LOGOUT\r\n");
    return out;
}

const std::string Fetch40 =
    "A4 UID FETCH 40:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)";
const Lines ImapLog{"Logging in to 127.0.0.1", "2 unread messages", "Logging out", "Disconnected"};

// Puts the tracker's line where it is reported: after the unread count and before the logout.
Lines LogWith(const std::string& Line) {
    return {ImapLog[0], ImapLog[1], Line, ImapLog[2], ImapLog[3]};
}

} // namespace

TEST_F(TrackerTest, ImapFirstCheckRecordsThenNewUidsAreToldNewestFirst) {
    TTracked first = TrackImap(Tracker, ImapStatus(5, 40, 1234));
    EXPECT_EQ(first.Log, ImapLog);
    // Nothing is sent beyond the STATUS: its UIDNEXT of 40 and UIDVALIDITY of 1234 are all that a
    // first check has to record.
    EXPECT_EQ(first.Sent, ImapSent({}));
    EXPECT_FALSE(first.Result.Tracked);
    EXPECT_FALSE(first.Result.WholeListing);

    // Four arrived (UIDs 40 to 43); 44 came after the STATUS and is the next check's.
    TTracked second = TrackImap(
        Tracker, ImapStatus(9, 44, 1234),
        {Examined, "<raw>" + FetchReply(40, "a@x", "A") + FetchReply(41, "b@x", "B") +
                       FetchReply(42, "=?UTF-8?Q?J=C3=B6rg?= <j@x>", "=?UTF-8?B?R3LDvMOfZQ==?=") +
                       FetchReply(43, "d@x", "D") + FetchReply(44, "late@x", "late") +
                       "A4 OK fetched\r\n"});
    // The range 40:* is open at the top, so the server also sends 44. The check counts only UIDs
    // from the recorded 40 up to but not including the new UIDNEXT, 44 - 40 = 4.
    EXPECT_EQ(second.Log, LogWith("4 new messages"));
    EXPECT_EQ(second.Sent, ImapSent({"A3 EXAMINE \"INBOX\"", Fetch40}));
    EXPECT_TRUE(second.Result.Tracked);
    // An id joins UIDVALIDITY and UID, because a UID alone means nothing once the folder is
    // renumbered.
    EXPECT_EQ(second.Result.NewIds, (Lines{"1234.40", "1234.41", "1234.42", "1234.43"}));
    EXPECT_EQ(second.Result.Newest, (std::vector<TNewMessage>{{"d@x", "D"},
                                                              {"J\xC3\xB6rg", "Gr\xC3\xBC\xC3\x9F"
                                                                              "e"},
                                                              {"b@x", "B"}}));

    // Nothing new: not a word more to the server.
    TTracked third = TrackImap(Tracker, ImapStatus(9, 44, 1234));
    // UIDNEXT is still 44, so the STATUS alone shows that nothing arrived, and the folder is not
    // even opened.
    EXPECT_EQ(third.Sent, ImapSent({}));
    EXPECT_TRUE(third.Result.Tracked);
    EXPECT_EQ(third.Result.NewCount(), 0);
    EXPECT_EQ(third.Log, ImapLog);

    // 44 is new now; the range's last-message rule adds nothing below it.
    TTracked fourth =
        TrackImap(Tracker, ImapStatus(10, 45, 1234),
                  {Examined, "<raw>" + FetchReply(44, "late@x", "late") + "A4 OK fetched\r\n"});
    // The second check left 44 out and recorded it as the next UID, so it is told here exactly
    // once.
    EXPECT_EQ(fourth.Result.NewIds, Lines{"1234.44"});
    EXPECT_EQ(fourth.Log, LogWith("1 new message"));
}

TEST_F(TrackerTest, ImapRenumberedFoldersAndTheLastMessageRule) {
    TrackImap(Tracker, ImapStatus(5, 40, 1234));
    // A new UIDVALIDITY: the old numbers mean nothing, so this only records.
    TTracked renumbered = TrackImap(Tracker, ImapStatus(3, 4, 777));
    EXPECT_EQ(renumbered.Sent, ImapSent({}));
    EXPECT_FALSE(renumbered.Result.Tracked);
    EXPECT_EQ(renumbered.Log, ImapLog);

    // UIDNEXT moved on but the new message is gone again: the server answers the range with
    // the last message, whose UID is below it.
    TTracked gone =
        TrackImap(Tracker, ImapStatus(3, 5, 777),
                  {Examined, "<raw>" + FetchReply(3, "old@x", "old") + "A4 OK fetched\r\n"});
    EXPECT_EQ(
        gone.Sent,
        ImapSent({"A3 EXAMINE \"INBOX\"",
                  "A4 UID FETCH 4:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)"}));
    EXPECT_TRUE(gone.Result.Tracked);
    EXPECT_EQ(gone.Result.NewCount(), 0);
    EXPECT_EQ(gone.Log, ImapLog);

    // An empty folder is not asked for a range at all.
    TTracked empty = TrackImap(Tracker, ImapStatus(0, 9, 777));
    EXPECT_EQ(empty.Sent, ImapSent({}));
    EXPECT_EQ(empty.Result.NewCount(), 0);

    // Another folder is another record, and so is the same account over POP3.
    const std::string work =
        "<raw>* STATUS Work (MESSAGES 9 UNSEEN 2 UIDNEXT 9 UIDVALIDITY 777)\r\nA2 OK\r\n";
    EXPECT_FALSE(TrackImap(Tracker, work, {}, "Work").Result.Tracked);
    EXPECT_TRUE(TrackImap(Tracker, work, {}, "Work").Result.Tracked);
    EXPECT_FALSE(Track(Tracker, {Listing({"1 a"})}, "+OK 1 1").Result.Tracked);
    EXPECT_FALSE(TrackImap(Tracker, ImapStatus(0, 9, 777)).Result.Tracked);
}

// The record may move on only after the headers were read. If UIDNEXT 41 were stored before a
// failed fetch, message 40 would never be told.
TEST_F(TrackerTest, ImapAFailedReadLeavesTheNewMessagesForTheNextCheck) {
    TrackImap(Tracker, ImapStatus(5, 40, 1234));
    const std::string stored = ReadAll(Tracker.Store().FileName());

    // Refused: logged, the check goes on.
    TTracked refused =
        TrackImap(Tracker, ImapStatus(6, 41, 1234), {Examined, "A4 NO [SERVERBUG] try later"});
    EXPECT_EQ(refused.Log, LogWith("Header fields not read: A4 NO [SERVERBUG] try later; new mail "
                                   "is not tracked in this check"));
    EXPECT_FALSE(refused.Result.Tracked);
    EXPECT_EQ(ReadAll(Tracker.Store().FileName()), stored);
    // The connection is lost in the middle of the reply.
    TTracked lost = TrackImap(Tracker, ImapStatus(6, 41, 1234),
                              {Examined,
                               "<raw>* 6 FETCH (UID 40 BODY[HEADER.FIELDS (FROM)] {30}\r\n"
                               "From: a@x\r\n",
                               "<now><reset>"});
    // Login, unread count, logout and the error; the lost connection leaves no "Disconnected"
    // line. The literal promised 30 octets and only 11 came.
    ASSERT_EQ(lost.Log.size(), 4u);
    EXPECT_EQ(lost.Log[2], "Logging out");
    // Only the start of the line is compared, because the reason after it comes from the
    // connection error.
    EXPECT_EQ(lost.Log[3].rfind("Error checking mail: ", 0), 0u) << lost.Log[3];
    EXPECT_EQ(lost.Result.NewCount(), 0);
    EXPECT_EQ(ReadAll(Tracker.Store().FileName()), stored);

    TTracked good = TrackImap(Tracker, ImapStatus(6, 41, 1234),
                              {Examined, "<raw>" + FetchReply(40, "a@x", "A") + "A4 OK\r\n"});
    // After two failed attempts the range still starts at 40, so the message is told now, and
    // once.
    EXPECT_EQ(good.Result.NewIds, Lines{"1234.40"});
    EXPECT_EQ(good.Result.Newest, (std::vector<TNewMessage>{{"a@x", "A"}}));
}

// One message whose header fields are past the reader's limits, or a read that fails from the
// same message at two checks in a row: the messages read are told, the rest without their
// headers, and the mark moves past them all, so a later message is told as usual.
TEST_F(TrackerTest, ImapOneMessageNeverHoldsUpTheOnesAfterIt) {
    const std::string huge =
        "From: huge@x\r\nSubject: " + std::string(300 * 1024, 'h') + "\r\n\r\n";
    const std::string hugeReply = "* 7 FETCH (UID 41 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" +
                                  std::to_string(huge.size()) + "}\r\n" + huge + ")\r\n";
    const std::string cutReply =
        "* 7 FETCH (UID 41 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {300}\r\nFrom: b@x\r\n";
    const TNewMessage unknown{"(unknown sender)", "(no subject)"};
    const struct {
        const char* Name;
        // The second check's read (one try) and the third's (the same from message 41 again).
        Lines First, Again;
    } cases[] = {
        {"past the limits",
         {Examined, "<raw>" + FetchReply(40, "a@x", "A") + hugeReply + FetchReply(42, "c@x", "C") +
                        "A4 OK\r\n"},
         {}},
        {"lost twice",
         {Examined, "<raw>" + FetchReply(40, "a@x", "A") + cutReply, "<now><reset>"},
         {Examined, "<raw>" + cutReply, "<now><reset>"}},
        {"refused twice",
         {Examined, "<raw>" + FetchReply(40, "a@x", "A") + "A4 NO [SERVERBUG] broken message\r\n"},
         {Examined, "A4 NO [SERVERBUG] broken message"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        TNewMailTracker tracker{TSeenIdStore(dir.path().toStdString() + "/", "Email")};
        TrackImap(tracker, ImapStatus(5, 40, 1234));

        // 40 to 42 arrived; 40 is read, 41 is not.
        TTracked first = TrackImap(tracker, ImapStatus(8, 43, 1234), c.First);
        EXPECT_TRUE(first.Result.Tracked);
        ASSERT_FALSE(first.Result.Newest.empty());
        EXPECT_EQ(first.Result.Newest.back(), (TNewMessage{"a@x", "A"}));
        EXPECT_EQ(first.Result.NewIds.front(), "1234.40");
        EXPECT_NE(
            std::find(first.Log.begin(), first.Log.end(), NewMessagesText(first.Result.NewCount())),
            first.Log.end());
        TTracked last = first;
        if (!c.Again.empty()) {
            // Read again from 41 only: 40 is not told twice. Failing the same way, the rest
            // is given up on.
            EXPECT_EQ(first.Result.NewIds, Lines{"1234.40"});
            TTracked again = TrackImap(tracker, ImapStatus(8, 43, 1234), c.Again);
            EXPECT_NE(again.Sent[3].find("FETCH 41:*"), std::string::npos) << again.Sent[3];
            EXPECT_EQ(again.Result.NewIds, (Lines{"1234.41", "1234.42"}));
            EXPECT_EQ(again.Result.Newest, (std::vector<TNewMessage>{unknown, unknown}));
            last = again;
        } else {
            EXPECT_EQ(first.Result.NewIds, (Lines{"1234.40", "1234.41", "1234.42"}));
            EXPECT_EQ(first.Result.Newest,
                      (std::vector<TNewMessage>{unknown, unknown, {"a@x", "A"}}));
        }
        EXPECT_TRUE(last.Result.Tracked);

        // A later message is told as usual.
        TTracked later = TrackImap(tracker, ImapStatus(9, 44, 1234),
                                   {Examined, "<raw>" + FetchReply(43, "d@x", "D") + "A4 OK\r\n"});
        EXPECT_NE(later.Sent[3].find("FETCH 43:*"), std::string::npos) << later.Sent[3];
        EXPECT_EQ(later.Log, LogWith("1 new message"));
        EXPECT_EQ(later.Result.NewIds, Lines{"1234.43"});
        EXPECT_EQ(later.Result.Newest, (std::vector<TNewMessage>{{"d@x", "D"}}));
    }
}

namespace {

// A server that hands out a new UIDVALIDITY at every STATUS and EXAMINE, as one does for a
// folder no client has opened read-write. Messages are (UID, from, subject), oldest first.
struct TRenumberingServer {
    std::uint32_t Validity = 100;
    std::vector<std::pair<std::string, std::string>> Messages;

    std::string Status() {
        ++Validity;
        return ImapStatus(static_cast<int>(Messages.size()), 90, static_cast<int>(Validity));
    }
    Lines Rest() {
        ++Validity;
        const std::string examined = "<raw>* " + std::to_string(Messages.size()) +
                                     " EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(Validity) +
                                     "] new\r\nA3 OK [READ-ONLY] examined\r\n";
        std::string fetched = "<raw>";
        for (std::size_t i = 0; i < Messages.size(); ++i) {
            const std::string fields =
                "From: " + Messages[i].first + "\r\nSubject: " + Messages[i].second + "\r\n\r\n";
            fetched += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(i + 1) +
                       " BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" +
                       std::to_string(fields.size()) + "}\r\n" + fields + ")\r\n";
        }
        return {examined, fetched + "A4 OK fetched\r\n"};
    }
};

} // namespace

TEST_F(TrackerTest, ImapAFolderRenumberedAtEveryCheckIsToldByItsHeaders) {
    TRenumberingServer server;
    server.Messages = {{"a@x", "A"}, {"b@x", "B"}, {"c@x", "C"}};
    const std::string renumbers =
        "The server numbers its messages anew at every check; new mail is told by its headers";
    const std::string fetchAll =
        "A4 FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]<0.16384>)";

    // The first check records; a first new numbering records too, as any renumbered folder.
    EXPECT_EQ(TrackImap(Tracker, server.Status()).Sent, ImapSent({}));
    TTracked once = TrackImap(Tracker, server.Status());
    EXPECT_EQ(once.Sent, ImapSent({}));
    EXPECT_EQ(once.Log, ImapLog);
    // Numbered anew a second time in a row: the headers are read and recorded, the folder is
    // not told as new.
    TTracked twice = TrackImap(Tracker, server.Status(), server.Rest());
    EXPECT_EQ(twice.Sent, ImapSent({"A3 EXAMINE \"INBOX\"", fetchAll}));
    EXPECT_EQ(twice.Log, LogWith(renumbers));
    EXPECT_FALSE(twice.Result.Tracked);
    EXPECT_EQ(twice.Result.NewCount(), 0);
    // The file keeps the old form's first lines, private as ever.
    EXPECT_EQ(ModeOf(Tracker.Store().FileName()), 0600u);

    // A delivery is told, and the run said once why.
    server.Messages.push_back({"=?UTF-8?Q?J=C3=B6rg?= <j@x>", "fresh"});
    TTracked delivered = TrackImap(Tracker, server.Status(), server.Rest());
    EXPECT_EQ(delivered.Log, LogWith("1 new message"));
    EXPECT_TRUE(delivered.Result.Tracked);
    EXPECT_EQ(delivered.Result.NewCount(), 1);
    EXPECT_EQ(delivered.Result.Newest, (std::vector<TNewMessage>{{"J\xC3\xB6rg", "fresh"}}));

    // Nothing new, a message removed, then one removed and one delivered.
    const struct {
        const char* Name;
        std::function<void()> Change;
        std::vector<TNewMessage> Told;
    } steps[] = {
        {"nothing new", [] {}, {}},
        {"removed", [&] { server.Messages.erase(server.Messages.begin() + 1); }, {}},
        {"newest removed", [&] { server.Messages.pop_back(); }, {}},
        {"removed and delivered",
         [&] {
             server.Messages.erase(server.Messages.begin());
             server.Messages.push_back({"d@x", "D"});
             server.Messages.push_back({"e@x", "E"});
         },
         {{"e@x", "E"}, {"d@x", "D"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.Name);
        step.Change();
        TTracked t = TrackImap(Tracker, server.Status(), server.Rest());
        EXPECT_TRUE(t.Result.Tracked);
        EXPECT_EQ(t.Result.Newest, step.Told);
        EXPECT_EQ(t.Result.NewCount(), static_cast<std::int32_t>(step.Told.size()));
        EXPECT_EQ(std::count(t.Log.begin(), t.Log.end(), renumbers), 0);
    }

    // Numbered steadily again: the UIDs are compared once more, from this numbering on.
    const std::string steady = ImapStatus(3, 90, static_cast<int>(server.Validity));
    EXPECT_EQ(TrackImap(Tracker, steady).Sent, ImapSent({}));
    TTracked next = TrackImap(Tracker, ImapStatus(4, 91, static_cast<int>(server.Validity)),
                              {Examined, "<raw>" + FetchReply(90, "f@x", "F") + "A4 OK\r\n"});
    EXPECT_EQ(next.Result.NewIds, Lines{std::to_string(server.Validity) + ".90"});
}

// ---------------------------------------------------------------------------------------------
// The program against a private IMAP server.

namespace {

class DovecotNewMailTest : public FormTest {
protected:
    static void SetUpTestSuite() {
        Server = std::make_unique<testsupport::DovecotServer>(
            std::vector<std::pair<std::string, std::string>>{{"reader", "pw-reader"},
                                                             {"big", "pw-big"}},
            nullptr, testsupport::DovecotServer::TProtocol::IMAP);
    }
    static void TearDownTestSuite() { Server.reset(); }
    void SetUp() override {
        FormTest::SetUp();
        ASSERT_TRUE(Server) << "Dovecot did not start";
    }

    // The form is created at the first call, so a test must fill in Settings() before it. The
    // signal is connected only then, once, and Told therefore collects results over all checks of
    // a test.
    Lines RunCheck() {
        if (!Form) {
            Create();
            QObject::connect(Form->Service(), &TCheckService::NewMail,
                             [this](const std::string&, const std::string&,
                                    const TNewMailResult& Result) { Told.push_back(Result); });
        }
        TForm1& f = *Form;
        // Clearing the log first makes the returned lines those of this check alone.
        f.LogEdit->clear();
        f.Service()->StartCheck();
        EXPECT_TRUE(WaitChecksDone());
        // Stops the service's timer once the check is done, so that no timed check slips in
        // between two calls.
        f.Service()->Timer()->stop();
        return LogMessages(f);
    }

    static std::unique_ptr<testsupport::DovecotServer> Server;
    std::vector<TNewMailResult> Told;
};

std::unique_ptr<testsupport::DovecotServer> DovecotNewMailTest::Server;

} // namespace

TEST_F(DovecotNewMailTest, ADeliveredMessageIsToldAndStaysUnseen) {
    Settings().SetServer(Server->HostPort());
    Settings().SetUserName("reader");
    Settings().SetPassword("pw-reader");
    Settings().SetProtocol(ms::TmsMailProtocol::Imap);
    Server->AddMessage("reader", "From: old@example.org\nSubject: before\n\nalready there\n");
    const Lines first = RunCheck();
    // Compares the first five lines and leaves open what the log says after them.
    EXPECT_EQ(Lines(first.begin(), first.begin() + 5),
              (Lines{"Logging in to 127.0.0.1", "1 unread message", "Logging out", "Disconnected",
                     "Checking terminated"}));
    // The message was there before the first check, which only records, so no signal may come.
    EXPECT_TRUE(Told.empty());

    Server->AddMessage("reader", "From: =?UTF-8?Q?Ann_B=C3=B6hm?= <ann@example.org>\n"
                                 "Subject: fresh\nDate: Tue, 22 Dec 2026 10:00:00 +0000\n\nnew\n");
    const Lines second = RunCheck();
    EXPECT_EQ(Lines(second.begin(), second.begin() + 6),
              (Lines{"Logging in to 127.0.0.1", "2 unread messages", "1 new message", "Logging out",
                     "Disconnected", "Checking terminated"}));
    // Stops the test here if nothing was told, since the next lines read element 0.
    ASSERT_EQ(Told.size(), 1u);
    EXPECT_EQ(Told[0].NewCount(), 1);
    EXPECT_EQ(Told[0].Newest, (std::vector<TNewMessage>{{"Ann B\xC3\xB6hm", "fresh"}}));
    EXPECT_EQ(Form->msTrayIcon1->Tip(), "2 unread (1 new)\rNext check: 9 minutes");

    // Reading the header fields marked nothing seen, and the message is not new twice.
    const Lines third = RunCheck();
    // Still 2 unread: had the second check marked the fetched message as seen, the count would be
    // lower.
    EXPECT_EQ(Lines(third.begin(), third.begin() + 5),
              (Lines{"Logging in to 127.0.0.1", "2 unread messages", "Logging out", "Disconnected",
                     "Checking terminated"}));
    // A check that finds nothing new sends no signal, so the number of results stays at 1.
    EXPECT_EQ(Told.size(), 1u);
}

// A message whose subject, folded over many lines, is larger than the client takes in one
// response: the check that finds it still counts and tells it, and the next small message is
// told with its sender, as if the large one had never come.
TEST_F(DovecotNewMailTest, AMessageWithAHugeFoldedSubjectHoldsUpNoLaterOne) {
    Settings().SetServer(Server->HostPort());
    Settings().SetUserName("big");
    Settings().SetPassword("pw-big");
    Settings().SetProtocol(ms::TmsMailProtocol::Imap);
    Server->AddMessage("big", "From: old@example.org\nSubject: before\n\nalready there\n");
    RunCheck();
    EXPECT_TRUE(Told.empty());

    std::string huge = "From: Hugh <hugh@example.org>\nSubject: start";
    while (huge.size() < 300 * 1024)
        huge += "\n folded words of a subject that goes on and on";
    Server->AddMessage("big", huge + "\n\nbody\n");
    const Lines second = RunCheck();
    // The count comes first, whatever the header read makes of the message.
    EXPECT_EQ(Lines(second.begin(), second.begin() + 3),
              (Lines{"Logging in to 127.0.0.1", "2 unread messages", "1 new message"}));
    ASSERT_EQ(Told.size(), 1u);
    EXPECT_EQ(Told[0].NewCount(), 1);
    // Read as far as the bounded read goes: its sender, and the start of its subject.
    ASSERT_EQ(Told[0].Newest.size(), 1u);
    EXPECT_EQ(Told[0].Newest[0].Sender, "Hugh");
    EXPECT_EQ(Told[0].Newest[0].Subject.rfind("start folded words", 0), 0u)
        << Told[0].Newest[0].Subject;
    // The session ends as any other: no response misread after the large one.
    for (const std::string& line : second)
        EXPECT_EQ(line.find("Unexpected"), std::string::npos) << line;
    EXPECT_NE(std::find(second.begin(), second.end(), "Disconnected"), second.end());

    Server->AddMessage("big", "From: Small <small@example.org>\nSubject: tiny\n\nsmall\n");
    const Lines third = RunCheck();
    EXPECT_EQ(Lines(third.begin(), third.begin() + 6),
              (Lines{"Logging in to 127.0.0.1", "3 unread messages", "1 new message", "Logging out",
                     "Disconnected", "Checking terminated"}));
    ASSERT_EQ(Told.size(), 2u);
    EXPECT_EQ(Told[1].NewCount(), 1);
    EXPECT_EQ(Told[1].Newest, (std::vector<TNewMessage>{{"Small", "tiny"}}));

    // Neither is new again.
    const Lines fourth = RunCheck();
    EXPECT_EQ(fourth[2], "Logging out");
    EXPECT_EQ(Told.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// What the notification says, and the mail reader.

TEST(NoticeTest, SummaryAndBody) {
    // Five ids but only three described messages, as the tracker leaves it for a larger batch. The
    // last line makes up the difference: 5 - 3 = "and 2 more".
    TNewMailResult r;
    r.NewIds = {"1", "2", "3", "4", "5"};
    r.Newest = {{"Ann", "<b>Hi</b> & bye"}, {"bob@example.org", "(no subject)"}, {"C", "3"}};
    TNewMailNotice n = MakeNotice(r, "", true);
    EXPECT_EQ(n.Summary, "5 new messages");
    EXPECT_EQ(n.Lines, (QStringList{QString::fromUtf8("Ann \xE2\x80\x94 <b>Hi</b> & bye"),
                                    QString::fromUtf8("bob@example.org \xE2\x80\x94 (no subject)"),
                                    QString::fromUtf8("C \xE2\x80\x94 3"), "and 2 more"}));
    // The notice's lines hold plain text, so whoever shows them as markup has to escape them
    // first; unescaped, the sender's tags would be interpreted.
    EXPECT_EQ(EscapeMarkup(n.Lines[0]),
              QString::fromUtf8("Ann \xE2\x80\x94 &lt;b&gt;Hi&lt;/b&gt; &amp; bye"));

    r.NewIds = {"1"};
    r.Newest = {{"Ann", "Hi"}};
    // A mailbox name goes in front of the summary; an empty one, as above, adds neither name nor
    // colon.
    EXPECT_EQ(MakeNotice(r, "Work", true).Summary, "Work: 1 new message");
    // One id and one described message leave a rest of 0, and then there is no "and more" line.
    EXPECT_EQ(MakeNotice(r, "Work", true).Lines.size(), 1);
    // With false as the last argument the senders and subjects are left out and only the summary
    // remains.
    EXPECT_TRUE(MakeNotice(r, "", false).Lines.isEmpty());
}

TEST(NoticeTest, DirectionControlsOfAMessageAreDropped) {
    struct Case {
        const char* Sender;
        const char* Subject;
        const char* Line;
    };
    // U+202A..U+202E embed and override, U+2066..U+2069 isolate; marks and other text stay.
    const Case cases[] = {
        {"Ann", "invoice_\u202Egnp.exe", "Ann \u2014 invoice_gnp.exe"},
        {"\u202Bx\u202Cy\u202Az\u202Dw", "\u2067a\u2068b\u2066c\u2069", "xyzw \u2014 abc"},
        {"\u202E", "\u2067", " \u2014 "},
        {"\u05E9\u05DC\u05D5\u05DD \u200F<s@example.org>", "\u0645\u0631\u062D\u0628\u0627",
         "\u05E9\u05DC\u05D5\u05DD \u200F<s@example.org> \u2014 \u0645\u0631\u062D\u0628\u0627"},
        // Just outside the ranges.
        {"\u2029\u2065\u206A", "\u202F", "\u2029\u2065\u206A \u2014 \u202F"},
    };
    for (const Case& c : cases) {
        TNewMailResult r;
        r.NewIds = {"1"};
        r.Newest = {{c.Sender, c.Subject}};
        EXPECT_EQ(MakeNotice(r, "", true).Lines, QStringList{QString::fromUtf8(c.Line)}) << c.Line;
    }
}

TEST(NoticeTest, ALaterCheckAddsToTheShownNotification) {
    const auto found = [](std::vector<std::string> Ids, std::vector<TNewMessage> Newest,
                          std::vector<std::string> Listed = {}) {
        TNewMailResult r;
        r.Tracked = true;
        r.NewIds = std::move(Ids);
        r.Newest = std::move(Newest);
        r.WholeListing = !Listed.empty();
        r.ListedIds = std::move(Listed);
        return r;
    };
    struct Case {
        const char* Name;
        std::vector<TNewMailResult> Checks;
        std::vector<std::string> Ids;
        std::vector<TNewMessage> Newest;
    };
    const Case cases[] = {
        {"the first check alone",
         {found({"a", "b"}, {{"B", "2"}, {"A", "1"}})},
         {"a", "b"},
         {{"B", "2"}, {"A", "1"}}},
        {"newest first, three at most",
         {found({"a", "b"}, {{"B", "2"}, {"A", "1"}}), found({"c"}, {{"C", "3"}}),
          found({"d"}, {{"D", "4"}})},
         {"a", "b", "c", "d"},
         {{"D", "4"}, {"C", "3"}, {"B", "2"}}},
        {"an id counted once",
         {found({"a"}, {{"A", "1"}}), found({"a", "b"}, {{"B", "2"}})},
         {"a", "b"},
         {{"B", "2"}, {"A", "1"}}},
        // A POP3 listing no longer has what was deleted meanwhile; no more lines than counted.
        {"a whole listing drops what it no longer has",
         {found({"a"}, {{"A", "1"}}, {"a"}), found({"b"}, {{"B", "2"}}, {"a", "b"}),
          found({"c"}, {{"C", "3"}}, {"c"})},
         {"c"},
         {{"C", "3"}}},
        // An IMAP check learns only what is new.
        {"a partial listing drops nothing",
         {found({"1.5"}, {{"A", "1"}}), found({"1.6"}, {{"B", "2"}})},
         {"1.5", "1.6"},
         {{"B", "2"}, {"A", "1"}}},
    };
    for (const Case& c : cases) {
        TNewMailResult shown;
        for (const TNewMailResult& check : c.Checks)
            AddToShown(shown, check);
        EXPECT_EQ(shown.NewIds, c.Ids) << c.Name;
        EXPECT_EQ(shown.Newest, c.Newest) << c.Name;
    }
}

TEST(MailReaderTest, CommandIsSplitLikeAnExecLine) {
    using Args = std::vector<std::string>;
    // A case without a value means the command is refused: blank text or a quote that is never
    // closed. Field codes such as %u vanish, and "%F%i" leaves no empty argument behind, while %%
    // gives a percent sign. Characters special to a shell stay ordinary text, so ";" and "$(id)"
    // arrive as arguments.
    const struct {
        const char* Command;
        std::optional<Args> Split;
    } cases[] = {
        {"reader", Args{"reader"}},
        {"  reader   -x  ", Args{"reader", "-x"}},
        {"\"/opt/my reader/bin\" --mail %u", Args{"/opt/my reader/bin", "--mail"}},
        {"reader \"a \\\"b\\\" \\$c\"", Args{"reader", "a \"b\" $c"}},
        {"reader 100%% %F%i", Args{"reader", "100%"}},
        {"reader ; rm -rf x", Args{"reader", ";", "rm", "-rf", "x"}},
        {"reader $(id) `id`", Args{"reader", "$(id)", "`id`"}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"reader \"open", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MailReaderArguments(c.Command), c.Split) << c.Command;
}

TEST(MailReaderTest, StartsWithoutAShell) {
    QTemporaryDir dir;
    // A shell would split and expand this name.
    const std::string mark = dir.path().toStdString() + "/started $(echo x) `y`;z";
    const std::string script = dir.path().toStdString() + "/reader.sh";
    // The script writes every argument it gets on a line of its own into the file named by the
    // first one, so the file shows both how the command was split and that its first argument
    // arrived unchanged.
    WriteAll(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$1\"\n");
    ::chmod(script.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(StartMailReader("\"" + script + "\" \"" + mark + "\" two", error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(QString::fromStdString(mark)); }));
    // The file exists as soon as the script opens it, before printf has written. Waiting for the
    // last argument keeps the comparison below from reading it half filled.
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(mark).find("two") != std::string::npos; }));
    EXPECT_EQ(ReadAll(mark), mark + "\ntwo\n");

    // A program that does not exist has to be reported to the caller by the return value and the
    // error text.
    EXPECT_FALSE(StartMailReader(dir.path().toStdString() + "/missing", error));
    EXPECT_NE(error.find("cannot be started"), std::string::npos) << error;
    // A command that cannot be split gives no arguments, so there is nothing to start.
    EXPECT_FALSE(StartMailReader("\"open", error));
}
