// Several mailboxes: their groups in the settings file, and the service that checks them side by
// side and sums them up in one tray status.

#include "appfixture.h"

#include "store/EncDec.h"
#include "store/MailboxListDraft.h"
#include "support/scriptedserver.h"
#include "ui/msTi.h"

#include <QFile>

#include <algorithm>

using apptest::PrivateHome;
using apptest::WaitUntil;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;
using TPicture = TCheckService::TPicture;

namespace {

// Tests drive one TServerRegistry against a settings file in a private home. They change it
// through the store's own methods or by writing raw text, then check both what the store reads
// back and the bytes in the file.
class MailboxSettings : public ::testing::Test {
protected:
    void SetUp() override { apptest::EnsureApplication(); }
    // Replaces the whole file without the store knowing, byte for byte. ASSERT_TRUE leaves just
    // this helper when the file cannot be opened; the calling test goes on with the failure
    // recorded.
    void WriteRaw(const std::string& Content) {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Content.data(), static_cast<qint64>(Content.size()));
    }
    // A file that cannot be opened gives "<missing>", so a failed comparison tells it apart from
    // an empty file.
    std::string ReadRaw() {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
    }
    // The entry names of one group, sorted.
    Lines Keys(const std::string& Section) {
        Lines keys;
        for (const auto& [ident, value] : Store.IniFile().ReadSection(Section))
            keys.push_back(ident);
        // Sorted so that the expected lists do not depend on the order in which ReadSection hands
        // out the entries.
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // User name and password are derived from the name, "Work" giving "u-Work" and "pw-Work", so a
    // value that lands in the wrong group shows up. Security is set on purpose: it makes the group
    // hold a Security entry, which the first mailbox lacks.
    static TMailboxSettings Box(const std::string& Name, const std::string& Server,
                                bool Enabled = true) {
        TMailboxSettings box;
        box.Name = Name;
        box.Server = Server;
        box.UserName = "u-" + Name;
        box.Password = "pw-" + Name;
        box.Enabled = Enabled;
        box.Security = ms::TmsSecurity::SslTls;
        return box;
    }
    // The first mailbox as the Options dialog writes it.
    void First(const std::string& Server) {
        // These three setters leave just Server, User Name and Password in Email. Tests compare
        // that exact set of keys, so another setter here would break them.
        Store.SetServer(Server);
        Store.SetUserName("first");
        Store.SetPassword("pw-first");
    }

    PrivateHome Home;
    // Declared after Home, so the private home exists before the store is constructed and outlives
    // it.
    TServerRegistry Store;
};

TEST_F(MailboxSettings, FurtherMailboxesHaveGroupsOfTheirOwnAndTheFirstStaysInEmail) {
    First("pop.first.example:995");
    // AddMailbox returns the new mailbox's index. Indexes count from 0 with Email as 0, while
    // groups are numbered from 2: index 1 is Mailbox2 and index 2 is Mailbox3.
    EXPECT_EQ(Store.AddMailbox(Box("Work", "pop.work.example")), 1);
    EXPECT_EQ(Store.AddMailbox(Box("Home", "pop.home.example", false)), 2);

    EXPECT_EQ(Store.MailboxCount(), 3);
    // The first mailbox has no stored name, so it is shown by its server's host, with ":995" cut
    // off.
    EXPECT_EQ(Store.MailboxNames(), (Lines{"pop.first.example", "Work", "Home"}));
    // The previous version reads Email alone, and finds it as it wrote it.
    EXPECT_EQ(Keys("Email"), (Lines{"Password", "Server", "User Name"}));
    // Unlike Email, a further group holds Name and Enabled from the start, even when Enabled is
    // true. Protocol has no entry because Box leaves it unset.
    EXPECT_EQ(Keys("Mailbox2"),
              (Lines{"Enabled", "Name", "Password", "Security", "Server", "User Name"}));

    TServerRegistry other; // nothing cached: a second store reads it all from the file
    const TMailboxSettings home = other.ReadMailbox(2);
    EXPECT_EQ(home.Name, "Home");
    EXPECT_FALSE(home.Enabled);
    EXPECT_EQ(home.Server, "pop.home.example");
    EXPECT_EQ(home.UserName, "u-Home");
    EXPECT_EQ(home.Password, "pw-Home");
    EXPECT_EQ(home.Security, ms::TmsSecurity::SslTls);
    // ReadMailbox gives the settings as they are edited, Mailbox the form a check works with. Both
    // must find the same server, password and security in the group.
    const ms::TmsMailbox work = other.Mailbox(1);
    EXPECT_EQ(work.Server, "pop.work.example");
    EXPECT_EQ(work.Password, "pw-Work");
    EXPECT_EQ(work.Security, ms::TmsSecurity::SslTls);

    const std::string raw = ReadRaw();
    // Index 2 was added disabled, so its group is Mailbox3 and holds the only Enabled=0 in the
    // file at this point.
    EXPECT_NE(raw.find("[Mailbox3]\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Enabled=0\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("pw-Home"), std::string::npos); // scrambled as the first one is
    // The test scrambles the same text itself and looks for the result, which holds only while
    // equal passwords scramble to equal text.
    EXPECT_NE(raw.find(EncDec::ScramblePassword("pw-Home")), std::string::npos);

    // The first mailbox gets Name and Enabled only once they say something.
    TMailboxSettings first = other.ReadMailbox(0);
    other.WriteMailbox(0, first);
    EXPECT_EQ(Keys("Email"), (Lines{"Password", "Server", "User Name"}));
    // A name of its own and a disabled state differ from the defaults, so now both entries must
    // appear in Email.
    first.Name = "Private";
    first.Enabled = false;
    other.WriteMailbox(0, first);
    EXPECT_EQ(Keys("Email"), (Lines{"Enabled", "Name", "Password", "Server", "User Name"}));
    EXPECT_EQ(other.MailboxNames(), (Lines{"Private", "Work", "Home"}));
    EXPECT_FALSE(other.MailboxEnabled(0));
}

TEST_F(MailboxSettings, TheFirstMailboxKeepsItsNameWhenItsServerChanges) {
    // Alone, it has no name to keep: its group stays as the single-mailbox program knows it.
    First("pop.first.example");
    // The host changes while no other mailbox exists, so no Name entry is written and the shown
    // name follows the new host.
    Store.SetServer("pop.moved.example:995");
    EXPECT_EQ(Keys("Email"), (Lines{"Password", "Server", "User Name"}));
    EXPECT_EQ(Store.MailboxNames(), (Lines{"pop.moved.example"}));

    // With others, the name it was shown by stays, whether Options or the list moves it.
    Store.AddMailbox(Box("Work", "pop.work.example"));
    Store.SetServer("pop.moved.example:110"); // the same host: nothing to keep
    EXPECT_EQ(Keys("Email"), (Lines{"Password", "Server", "User Name"}));
    // Now the host changes with a second mailbox present. The old host, "pop.moved.example", is
    // stored as the name, so the user still sees the mailbox under the name it had.
    Store.SetServer("imap.other.example");
    EXPECT_EQ(Store.MailboxNames(), (Lines{"pop.moved.example", "Work"}));
    EXPECT_EQ(Store.ReadMailbox(0, false).Name, "pop.moved.example");
    // Its password went with it, under the name it kept.
    EXPECT_EQ(Store.MailboxPassword(0), "pw-first");

    TMailboxSettings first = Store.ReadMailbox(0);
    first.Name.clear(); // back to its server's host, said so by the user
    // Clearing the name with the server unchanged is taken as a wish: the shown name becomes the
    // current host, "imap.other.example".
    Store.WriteMailbox(0, first);
    EXPECT_EQ(Store.MailboxNames(), (Lines{"imap.other.example", "Work"}));
    first.Server = "mail.third.example";
    // The name in this record is still empty, but the server differs from the stored one. That
    // counts as a move, not as a cleared name, so the host shown until now is kept.
    Store.WriteMailbox(0, first);
    EXPECT_EQ(Store.MailboxNames(), (Lines{"imap.other.example", "Work"}));
}

TEST_F(MailboxSettings, RemovingAndMovingRenumberTheGroupsWithoutAGap) {
    First("pop.first.example");
    // Gives four mailboxes: the first in Email, then B, C and D in Mailbox2 to Mailbox4.
    for (const char* name : {"B", "C", "D"})
        Store.AddMailbox(Box(name, std::string("pop.") + name + ".example"));
    // Reads the servers by index, so the order can be checked apart from the shown names, which
    // may be derived.
    const auto servers = [this] {
        Lines out;
        for (int i = 0; i < Store.MailboxCount(); ++i)
            out.push_back(Store.ReadMailbox(i).Server);
        return out;
    };

    // Removes B. C moves down to Mailbox2 and D to Mailbox3, and Mailbox4 must go, because the
    // list is read up to the first missing number and a leftover group would show up as an extra
    // mailbox.
    Store.RemoveMailbox(1);
    EXPECT_EQ(Store.MailboxNames(), (Lines{"pop.first.example", "C", "D"}));
    EXPECT_EQ(Store.ReadMailbox(1).Password, "pw-C"); // a group moves whole
    EXPECT_EQ(ReadRaw().find("[Mailbox4]"), std::string::npos);

    // The second argument is an offset, not a target index: D goes from 2 to 1 and C takes its
    // place.
    Store.MoveMailbox(2, -1);
    EXPECT_EQ(Store.MailboxNames(), (Lines{"pop.first.example", "D", "C"}));
    // Into the first place: Email takes the group, Name and Enabled with it.
    Store.MoveMailbox(1, -1);
    EXPECT_EQ(servers(), (Lines{"pop.D.example", "pop.first.example", "pop.C.example"}));
    // The former first mailbox now sits in Mailbox2. It still has no name of its own, so it is
    // shown by its host there too.
    EXPECT_EQ(Store.MailboxNames(), (Lines{"D", "pop.first.example", "C"}));
    EXPECT_EQ(Store.Server(), "pop.D.example"); // what the previous version would check

    // Removing the first: the next one becomes the first.
    Store.RemoveMailbox(0);
    // With D gone from Email, the other two move up by one and keep their order.
    EXPECT_EQ(servers(), (Lines{"pop.first.example", "pop.C.example"}));
    Store.RemoveMailbox(1);
    EXPECT_EQ(Store.MailboxCount(), 1);
    // The search text stops before the number, so a leftover group of any number would be found.
    EXPECT_EQ(ReadRaw().find("[Mailbox"), std::string::npos);
    // Caught by hand rather than with EXPECT_THROW because the message is checked too. Without an
    // exception, ADD_FAILURE reports that the last mailbox could be removed.
    try {
        Store.RemoveMailbox(0);
        ADD_FAILURE() << "the only mailbox went";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "The only mailbox cannot be removed");
    }
    EXPECT_THROW(Store.MoveMailbox(0, -1), ms::Exception);
    // With one mailbox left the valid index is 0, so an index equal to the count is refused
    // instead of reading an empty group.
    EXPECT_THROW(Store.ReadMailbox(1), ms::Exception);
}

TEST_F(MailboxSettings, HandWrittenFiles) {
    // Content is the complete settings file and Names what the list must show for it, in order.
    // The number of names also serves as the expected mailbox count.
    struct Case {
        const char* Name;
        const char* Content;
        Lines Names;
    };
    // In the second row Mailbox3 is missing, so Mailbox4 is ignored and the count is 2. In the
    // third, ":110" has a port but no host, so the place in the list gives the name. In the
    // fourth, the clash is found even where one name is stored and the other comes from a host. In
    // the last, each line break becomes a space and 43 characters are cut to 40.
    const Case cases[] = {
        {"a previous version's file is one mailbox named by its host",
         "[Options]\nTick%20Count=5\n\n[Email]\nServer=pop.old.example:110\nUser%20Name=u\n",
         {"pop.old.example"}},
        {"the first missing number ends the list",
         "[Email]\nServer=a\n\n[Mailbox2]\nName=Two\n\n[Mailbox4]\nName=Four\n",
         {"a", "Two"}},
        {"no name and no server",
         "[Email]\n\n[Mailbox2]\nServer=:110\n",
         {"Mailbox 1", "Mailbox 2"}},
        {"a duplicate name, ignoring case, gets its number",
         "[Email]\nName=Work\n\n[Mailbox2]\nName=WORK\n\n[Mailbox3]\nServer=work\n",
         {"Work", "WORK (2)", "work (3)"}},
        {"a line break and a long name stay one short line",
         "[Email]\nName=\"a\\nb\\rc\"\n\n[Mailbox2]\nName="
         "0123456789012345678901234567890123456789xyz\n",
         {"a b c", "0123456789012345678901234567890123456789"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The same Store serves all rows while the file is replaced beneath it. The reads that
        // follow must therefore come from the new file, not from what was read for the row before.
        WriteRaw(c.Content);
        EXPECT_EQ(Store.MailboxNames(), c.Names);
        EXPECT_EQ(TMailboxListDraft(Store).Names(), c.Names); // the list shows them alike
        EXPECT_EQ(Store.MailboxCount(), static_cast<int>(c.Names.size()));
        // No row has an Enabled entry, so this checks that a mailbox without one counts as
        // enabled.
        EXPECT_TRUE(Store.MailboxEnabled(0));
    }
    // A number that is no number reads as enabled, as every Boolean reads its default.
    WriteRaw("[Email]\nServer=a\n\n[Mailbox2]\nEnabled=yes\n\n[Mailbox3]\nEnabled=0\n");
    EXPECT_TRUE(Store.MailboxEnabled(1));
    // The explicit 0 still disables, so the fallback for "yes" does not simply turn every mailbox
    // on.
    EXPECT_FALSE(Store.MailboxEnabled(2));
}

TEST_F(MailboxSettings, ABadNameOrPasswordIsRefusedAndChangesNothing) {
    First("pop.first.example");
    Store.AddMailbox(Box("Work", "pop.work.example"));
    Store.AddMailbox(Box("Home", "pop.home.example"));
    const std::string before = ReadRaw();
    struct Case {
        int Index;
        std::string Name;
        std::string Password;
        const char* Error; // "" when stored
    };
    // The limit counts characters, not bytes: this name is accepted at 80 bytes, and one more "x"
    // makes it 41 characters and too long.
    const std::string longest = [] {
        std::string s;
        for (int i = 0; i < 40; ++i)
            s += "\xC3\xA9"; // 40 characters, 80 bytes
        return s;
    }();
    // The refused rows come first and the stored ones last, since each stored row changes what
    // later rows meet. The name clash ignores case, and its message quotes the name already in the
    // list, not the one typed. Passwords are tested on both sides of the limit: 73 characters are
    // refused, 72 stored. The bytes E2 80 A8 are U+2028, a line separator that a search for \n and
    // \r alone would miss.
    const Case cases[] = {
        {2, "work", "pw", "A mailbox named \"Work\" already exists"},
        {2, "POP.FIRST.EXAMPLE", "pw", "A mailbox named \"pop.first.example\" already exists"},
        {2, "Ho\nme", "pw", "Mailbox name must not contain line breaks or control characters"},
        {2, "Ho\rme", "pw", "Mailbox name must not contain line breaks or control characters"},
        {2, "Ho\xE2\x80\xA8me", "pw",
         "Mailbox name must not contain line breaks or control characters"},
        {2, longest + "x", "pw", "Mailbox name is longer than 40 characters"},
        {2, "", "pw", "Mailbox name is not specified"},
        {2, "Home", std::string(73, 'p'), "String too long"},
        // The first mailbox's default name is taken as well.
        {0, "", "pw", ""},
        {2, "Home", std::string(72, 'p'), ""},
        {2, longest, "pw", ""},
        {1, "WORK", "pw", ""}, // its own name in other letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name + " / " + c.Error);
        TMailboxSettings box = Store.ReadMailbox(c.Index);
        box.Name = c.Name;
        box.Password = c.Password;
        // Every row also changes the server, so a refusal that had already stored part of the
        // record would be seen in the file.
        box.Server = "changed.example";
        // Taken anew for each row, because earlier rows may have been stored.
        const std::string raw = ReadRaw();
        // The mailbox list's draft refuses alike, and a refusal leaves it as it was.
        TMailboxListDraft draft(Store);
        try {
            draft.WriteMailbox(c.Index, box);
            // Reached just when nothing was thrown, so the row must be one without an error. A row
            // that expects one fails here, with the expected message in the output.
            EXPECT_EQ(std::string(c.Error), "");
            EXPECT_TRUE(draft.Changed());
        } catch (const ms::Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
            EXPECT_FALSE(draft.Changed());
            EXPECT_EQ(draft.Names(), Store.MailboxNames());
        }
        // The same record goes to the store itself, which must agree with the draft on each row,
        // down to the wording of the message.
        try {
            Store.WriteMailbox(c.Index, box);
            EXPECT_EQ(std::string(c.Error), "");
            EXPECT_EQ(Store.ReadMailbox(c.Index).Password, c.Password);
            EXPECT_EQ(Store.ReadMailbox(c.Index).Server, "changed.example");
        } catch (const ms::Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
            // Comparing the whole file shows that a refused write touched no entry, not even the
            // server or password given with a bad name.
            EXPECT_EQ(ReadRaw(), raw);
        }
    }
    // Guards the test itself: if no row had been stored, all the comparisons after a refusal would
    // prove little.
    EXPECT_NE(ReadRaw(), before);
    // Adding refuses as well, and adds nothing.
    EXPECT_THROW(Store.AddMailbox(Box("work", "x")), ms::Exception);
    // A refused AddMailbox must not leave a half-written Mailbox4 behind, which the count would
    // include.
    EXPECT_EQ(Store.MailboxCount(), 3);
}

// A stored protocol this version does not know reads as no choice; written back as read, it stays
// as it was, and the check goes on refusing it rather than guess where the password goes.
TEST_F(MailboxSettings, AProtocolThatIsNoChoiceIsNeitherGuessedNorOverwritten) {
    First("pop.first.example");
    Store.AddMailbox(Box("Work", "pop.work.example"));
    // Written straight into the ini file, as TServerRegistry offers its callers a choice of known
    // protocols and no free text.
    ms::TmsRegIniFile(TServerRegistry::KeyName, ms::KEY_ALL_ACCESS)
        .WriteString("Mailbox2", "Protocol", "X400");
    TMailboxSettings box = Store.ReadMailbox(1);
    // An unset Protocol stands for "no valid choice", so the mailbox can still be read and edited
    // although it cannot be checked.
    EXPECT_FALSE(box.Protocol);
    Store.WriteMailbox(1, box);
    // Writing an unset Protocol must leave the entry alone. Removing it would turn an unknown
    // protocol into the default without the user having chosen that.
    EXPECT_EQ(Store.IniFile().ReadString("Mailbox2", "Protocol", ""), "X400");
    try {
        // Mailbox throws where ReadMailbox did not, because a check would have to send the
        // password over some protocol.
        Store.Mailbox(1);
        ADD_FAILURE() << "an unknown protocol was checked";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "Protocol setting is not valid");
    }
    // A real choice does replace the unknown text, and the mailbox can be checked again.
    box.Protocol = ms::TmsMailProtocol::Imap;
    Store.WriteMailbox(1, box);
    EXPECT_EQ(Store.IniFile().ReadString("Mailbox2", "Protocol", ""), "IMAP");
    EXPECT_EQ(Store.Mailbox(1).Protocol, ms::TmsMailProtocol::Imap);
}

TEST_F(MailboxSettings, ATrustedCertificateIsStoredOnlyWhileThereIsOne) {
    // Has the form of a SHA-256 fingerprint: a digest of 32 bytes is 64 hex digits, and "b" is one
    // of them.
    const std::string print = "sha256:" + std::string(64, 'b');
    First("pop.first.example");
    Store.AddMailbox(Box("Work", "pop.work.example"));
    const std::string untouched = ReadRaw();
    // Read and written back unchanged: the file stays byte for byte.
    Store.WriteMailbox(0, Store.ReadMailbox(0));
    // An unset certificate must not be written as an empty entry, or the comparison of the whole
    // file would fail.
    Store.WriteMailbox(1, Store.ReadMailbox(1));
    EXPECT_EQ(ReadRaw(), untouched);
    EXPECT_EQ(Store.Mailbox(1).TrustedCertificate, "");

    TMailboxSettings work = Store.ReadMailbox(1);
    work.TrustedCertificate = print;
    Store.WriteMailbox(1, work);
    // The first mailbox has a setter of its own. Both ways of storing are used, so that Email and
    // Mailbox2 are each covered.
    Store.SetTrustedCertificate(print);
    EXPECT_EQ(Keys("Mailbox2"), (Lines{"Enabled", "Name", "Password", "Security", "Server",
                                       "Trusted Certificate", "User Name"}));
    // The file writes the space in an entry's name as %20, while the value with its colon stands
    // unquoted.
    EXPECT_NE(ReadRaw().find("Trusted%20Certificate=" + print + "\n"), std::string::npos);
    TServerRegistry other;
    EXPECT_EQ(other.ReadMailbox(1).TrustedCertificate, print);
    EXPECT_EQ(other.Mailbox(1).TrustedCertificate, print);
    EXPECT_EQ(other.Mailbox(0).TrustedCertificate, print);
    EXPECT_EQ(other.TrustedCertificate(), print);

    // Given up, the key goes: the file is as it was.
    work.TrustedCertificate.clear();
    // Clearing goes through the second store, the last step in which both must agree on one file.
    // An empty text removes the entry in either group.
    other.WriteMailbox(1, work);
    other.SetTrustedCertificate("");
    EXPECT_EQ(ReadRaw(), untouched);
}

// ---- The service's sum --------------------------------------------------------------------------

TEST(MailboxSum, PicturesAndTipsForMixesOfResults) {
    using B = TCheckService::TBoxStatus;
    // Each box is a name, whether it is being checked, and its last count, with -1 for a failed
    // check. Next is the time to the next check in seconds; without it the tip has no "Next check"
    // line.
    struct Case {
        std::vector<B> Boxes;
        std::optional<std::int32_t> Next;
        const char* Tip;
        TPicture Picture;
    };
    // A finished mailbox with messages gives Mail whatever the others do; otherwise one still
    // checking gives Checking; everything else is Idle, errors included. The wait is shown a
    // minute short: 600 seconds give 9 minutes, 120 give 1, and 60 "less than a minute". The split
    // literals keep "be" out of the hex escape, which would otherwise swallow those letters as
    // digits.
    const Case cases[] = {
        {{{"Work", false, 3}, {"Home", false, 0}},
         600,
         "Work: 3 messages\rHome: No messages\rNext check: 9 minutes",
         TPicture::Mail},
        {{{"Work", false, -1}, {"Home", false, 1}, {"Club", false, 0}},
         std::nullopt,
         "Work: Error... See log\rHome: 1 message\rClub: No messages",
         TPicture::Mail},
        {{{"Work", false, -1}, {"Home", false, 0}},
         60,
         "Work: Error... See log\rHome: No messages\rNext check: less than a minute",
         TPicture::Idle},
        // A mailbox with mail shows it while another is still checking.
        {{{"Work", true, 0}, {"Home", false, 2}},
         std::nullopt,
         "Work: Checking...\rHome: 2 messages",
         TPicture::Mail},
        // A result from before the check under way is no news.
        {{{"Work", true, 5}, {"Home", false, -1}},
         std::nullopt,
         "Work: Checking...\rHome: Error... See log",
         TPicture::Checking},
        {{{"Work", true, 0}, {"Home", true, 0}},
         std::nullopt,
         "Work: Checking...\rHome: Checking...",
         TPicture::Checking},
        {{{"\xC3\x9C"
           "ber",
           false, 0}},
         120,
         "\xC3\x9C"
         "ber: No messages\rNext check: 1 minute",
         TPicture::Idle},
        {{}, 600, "Next check: 9 minutes", TPicture::Idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Tip);
        // SumUp is called without a service object: the result depends on the two arguments alone.
        const TCheckService::TTrayStatus status = TCheckService::SumUp(c.Boxes, c.Next);
        EXPECT_EQ(status.Tip, c.Tip);
        EXPECT_EQ(status.Picture, c.Picture);
    }
}

// Three mailboxes on scripted servers, one of them silent: the others end at once.
class SeveralService : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::EnsureApplication();
        Registry = std::make_shared<TServerRegistry>();
        Log = std::make_unique<TActivityLog>(Home.LogFolder(), nullptr);
        QObject::connect(Log.get(), &TActivityLog::LineAdded, [this](const QString& Line) {
            const std::string s = Line.toStdString();
            // A log line has a leading part, " - " and then the text. Cutting after the first " -
            // " leaves "Work: Checking terminated", free of anything that changes from run to run.
            Messages.push_back(s.substr(s.find(" - ") + 3));
        });
    }
    void TearDown() override {
        if (Service) {
            // The context is fetched while the service still exists, since it is reached through
            // it. The service goes first, then its workers get up to five seconds to end, so none
            // runs on into the next test.
            auto context = Service->CheckerContext();
            Service.reset();
            EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(5000)));
        }
        apptest::Settle();
    }
    // Every mailbox's reader hands out its server; names as given.
    TCheckService& Create(const std::vector<std::pair<std::string, std::string>>& Boxes,
                          const std::vector<bool>& Enabled = {}) {
        // The service calls this list later, when the arguments of Create may be gone, so both
        // vectors are captured by value.
        TMailboxList list = [Boxes, Enabled] {
            std::vector<TMailbox> out;
            for (std::size_t i = 0; i < Boxes.size(); ++i) {
                TMailbox m;
                m.Name = Boxes[i].first;
                // Mailboxes beyond the end of Enabled count as enabled, so leaving the argument
                // out enables them all.
                m.Enabled = i >= Enabled.size() || Enabled[i];
                const std::string server = Boxes[i].second;
                m.Read = [server] { return ms::TmsMailbox{server, "user", "secret", {}}; };
                // Throws so that a test notices if the service validates one mailbox up front
                // although it has several.
                m.Validate = [] { throw ms::Exception("not for several"); };
                out.push_back(m);
            }
            return out;
        };
        // In a second call the new service is constructed before the old one is destroyed.
        // Messages, Tips and Pictures are not cleared and go on growing.
        Service = std::make_unique<TCheckService>(Registry, list, Log.get());
        QObject::connect(Service.get(), &TCheckService::TipChanged,
                         [this](const std::string& Tip) { Tips.push_back(Tip); });
        QObject::connect(Service.get(), &TCheckService::PictureChanged,
                         [this](TPicture Picture) { Pictures.push_back(Picture); });
        return *Service;
    }
    // Gives one mailbox's lines in order, without the prefix. Checks run side by side, so the
    // order between mailboxes is not fixed, but the order within one is.
    Lines Of(const std::string& Prefix) const {
        Lines out;
        for (const std::string& m : Messages) {
            if (m.rfind(Prefix, 0) == 0)
                out.push_back(m.substr(Prefix.size()));
        }
        return out;
    }

    PrivateHome Home;
    std::shared_ptr<TServerRegistry> Registry;
    std::unique_ptr<TActivityLog> Log;
    // The recorders below are destroyed before this member, and its signals write into them.
    // TearDown therefore ends the service while they still exist.
    std::unique_ptr<TCheckService> Service;
    Lines Messages;
    Lines Tips;
    std::vector<TPicture> Pictures;
};

TEST_F(SeveralService, EachMailboxIsCheckedOnItsOwnAndASilentOneHoldsUpNoOther) {
    // One reply for each step of a POP3 session: greeting, USER, PASS, STAT and QUIT. "+OK 3 300"
    // answers STAT with 3 messages of 300 bytes in all.
    ScriptedServer work({"+OK", "+OK", "+OK", "+OK 3 300", "+OK"});
    // Refuses the password, so this check ends after its third reply.
    ScriptedServer home({"+OK", "+OK", "-ERR [AUTH] Authentication failed."});
    ScriptedServer::Options slow;
    slow.WaitMs = 3000; // silent, then it hangs up
    ScriptedServer silent({"<silent>"}, slow);
    TCheckService& s =
        Create({{"Work", work.HostPort()}, {"Home", home.HostPort()}, {"Slow", silent.HostPort()}});
    s.CheckNow(); // no single mailbox to validate: each check reports its own faults
    EXPECT_TRUE(s.Checking());
    ASSERT_FALSE(Tips.empty());
    // The very first tip already shows all three as checking: they are marked before anything is
    // announced, not one by one.
    EXPECT_EQ(Tips.front(), "Work: Checking...\rHome: Checking...\rSlow: Checking...");
    EXPECT_EQ(Pictures.front(), TPicture::Checking);

    // Five and three lines are the complete logs of the two quick mailboxes. Waiting for them, not
    // for the whole round, lets the test look while the silent server is still holding its check.
    ASSERT_TRUE(WaitUntil([this] { return Of("Work: ").size() == 5 && Of("Home: ").size() == 3; }));
    EXPECT_EQ(Of("Work: "), (Lines{"Logging in to 127.0.0.1", "3 messages waiting", "Logging out",
                                   "Disconnected", "Checking terminated"}));
    EXPECT_EQ(Of("Home: "), (Lines{"Logging in to 127.0.0.1",
                                   "Error checking mail: -ERR [AUTH] Authentication failed.",
                                   "Checking terminated"}));
    // The silent one is still under way; the round with it.
    EXPECT_EQ(Of("Slow: "), (Lines{"Logging in to 127.0.0.1"}));
    EXPECT_TRUE(s.Checking());
    // No countdown runs during a round, so a slow mailbox cannot have a second check started on
    // top of the first.
    EXPECT_FALSE(s.Active());
    // A refused login also says what to do.
    EXPECT_EQ(Tips.back(), "Work: 3 messages\rHome: Error... See log\r  Check the user name and "
                           "password.\rSlow: Checking...");
    // Work's mail decides the picture, although Home has failed and Slow is still being checked.
    EXPECT_EQ(Pictures.back(), TPicture::Mail);

    ASSERT_TRUE(WaitUntil([&] { return !s.Checking(); }, std::chrono::milliseconds(20000)));
    ASSERT_EQ(Of("Slow: ").size(), 3u);
    // Just the start is compared, as the rest depends on how the lost connection is reported.
    EXPECT_EQ(Of("Slow: ")[1].rfind("Error checking mail: ", 0), 0u);
    EXPECT_EQ(Messages.back(), "Slow: Checking terminated");
    EXPECT_TRUE(s.Active());
    // The full wait starts when the last mailbox has ended, not when the first one has.
    EXPECT_EQ(s.SecondsLeft(), 600);
    EXPECT_EQ(Tips.back(), "Work: 3 messages\rHome: Error... See log\r  Check the user name and "
                           "password.\rSlow: Error... See log\rNext check: 9 minutes");
    EXPECT_EQ(Pictures.back(), TPicture::Mail);
    // No line without its mailbox's name.
    for (const std::string& m : Messages)
        EXPECT_TRUE(m.rfind("Work: ", 0) == 0 || m.rfind("Home: ", 0) == 0 ||
                    m.rfind("Slow: ", 0) == 0)
            << m;
    // The countdown is running again and would go on ticking during teardown.
    s.Timer()->stop();
}

// A check cut short by sleep no longer counts as under way: its mailbox's line of the tip shows
// its last result again.
TEST_F(SeveralService, ACheckCancelledForSleepLeavesNoMailboxCheckingForever) {
    ScriptedServer work({"+OK", "+OK", "+OK", "+OK 3 300", "+OK"});
    ScriptedServer::Options slow;
    slow.WaitMs = 3000;
    ScriptedServer silent({"<silent>"}, slow);
    TCheckService& s = Create({{"Work", work.HostPort()}, {"Slow", silent.HostPort()}});
    s.CheckNow();
    // Lets Work finish first, so that sleep cancels Slow alone and a real result is there to be
    // kept.
    ASSERT_TRUE(WaitUntil([this] { return Of("Work: ").size() == 5; }));
    s.PrepareForSleep();
    // The line has no mailbox prefix, because it concerns the whole round. It is logged before
    // PrepareForSleep returns.
    EXPECT_EQ(Messages.back(), "Checking cancelled for sleep");
    // The cancelled worker ends on its own thread. Its late report must have arrived before the
    // states are read, or the test could pass too early.
    ASSERT_TRUE(WaitUntil([&] { return s.CheckerContext()->Workers() == 0; }));
    apptest::Settle();
    for (const TCheckService::TBoxStatus& box : s.Boxes())
        EXPECT_FALSE(box.Checking) << box.Name;
    // Slow has had no result yet, so its line falls back to "No messages" rather than to an error.
    EXPECT_EQ(Tips.back(), "Work: 3 messages\rSlow: No messages\rNext check: 9 minutes");
    // Asleep and nothing under way: a second notice cancels nothing.
    s.PrepareForSleep();
    EXPECT_EQ(std::count(Messages.begin(), Messages.end(), "Checking cancelled for sleep"), 1);
    s.Timer()->stop();
}

TEST_F(SeveralService, ADisabledMailboxIsNeitherCheckedNorShownAndStartStaysUnprefixed) {
    ScriptedServer work({"+OK", "+OK", "+OK", "+OK 0 0", "+OK"});
    // Nothing is expected from the disabled mailbox's address; a check of it would add "Off: "
    // lines to the log compared below.
    TCheckService& s = Create({{"Work", work.HostPort()}, {"Off", "127.0.0.1:1"}}, {true, false});
    s.Start();
    ASSERT_TRUE(WaitUntil([&] { return !s.Checking(); }));
    // One enabled mailbox still gets its prefix, because the list holds two. The service's own
    // lines have none.
    EXPECT_EQ(Messages,
              (Lines{"Service started", "Work: Logging in to 127.0.0.1", "Work: 0 messages waiting",
                     "Work: Logging out", "Work: Disconnected", "Work: Checking terminated"}));
    EXPECT_EQ(Tips.back(), "Work: No messages\rNext check: 9 minutes");
    EXPECT_EQ(Pictures.back(), TPicture::Idle);
    s.Stop();
    EXPECT_EQ(Messages.back(), "Service stopped");

    // Nothing enabled at all: the round is over at once and the countdown starts again.
    TCheckService& none = Create({{"A", "x"}, {"B", "y"}}, {false, false});
    // Set to 5 so that the 600 seen afterwards must come from the end of the round and not from
    // the starting value.
    none.SetSecondsLeft(5);
    none.StartCheck();
    EXPECT_FALSE(none.Checking());
    EXPECT_TRUE(none.Active());
    EXPECT_EQ(none.SecondsLeft(), 600);
    none.Timer()->stop();
}

} // namespace

// ---- The window with several mailboxes ------------------------------------------------------

namespace {

class SeveralInWindow : public apptest::FormTest {
protected:
    // Creates the window at the first call and uses it again later. Clearing the log first means
    // that the result holds the lines of this check alone.
    Lines RunCheck() {
        TForm1& f = Form ? *Form : Create();
        f.LogEdit->clear();
        f.Service()->StartCheck();
        EXPECT_TRUE(WaitChecksDone());
        return apptest::LogMessages(f);
    }
    void Raw(const std::string& Content) {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        // Appends, so the groups already written through Settings() stay in place.
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(Content.data(), static_cast<qint64>(Content.size()));
    }
};

TEST_F(SeveralInWindow, TheTrayShowsEveryMailboxUncutAndTheFirstStaysAsItWas) {
    // The "-ERR" refuses one further command between STAT and QUIT. The check must still end with
    // its count of 2.
    ScriptedServer first({"+OK", "+OK", "+OK", "+OK 2 20", "-ERR", "+OK"});
    ScriptedServer second({"+OK", "+OK", "+OK", "+OK 0 0", "+OK"});
    Settings().SetServer(first.HostPort());
    Settings().SetUserName("user");
    Settings().SetPassword("secret");
    TMailboxSettings box;
    box.Name = "Zweites Postfach \xC3\xBC"; // a multi-byte character near the end
    box.Server = second.HostPort();
    box.UserName = "user";
    box.Password = "secret";
    Settings().AddMailbox(box);

    const Lines lines = RunCheck();
    // Searched for one by one, as the lines of two checks may interleave in any order.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "127.0.0.1: 2 messages waiting"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), box.Name + ": 0 messages waiting"),
              lines.end());
    const std::string tip =
        "127.0.0.1: 2 messages\r" + box.Name + ": No messages\rNext check: 9 minutes";
    // Makes sure that the tip, 76 bytes here, is beyond the short classic length. With a shorter
    // one, an uncut tip would prove nothing.
    ASSERT_GT(tip.size(), 63u);
    EXPECT_EQ(Form->msTrayIcon1->Tip(), tip);
    // Equal cache keys mean the same picture object, so no pixels need comparing.
    EXPECT_EQ(Form->msTrayIcon1->Icon().cacheKey(),
              Form->Picture(TCheckService::TPicture::Mail).cacheKey());

    // Back to one mailbox: the classic tip and its limit again.
    Settings().RemoveMailbox(1);
    ScriptedServer again({"+OK", "+OK", "+OK", "+OK 1 20", "-ERR", "+OK"});
    Settings().SetServer(again.HostPort());
    // With one mailbox left, neither log nor tip names it, though its group has been through a
    // list of two.
    EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "1 messages waiting", "Logging out",
                                 "Disconnected", "Checking terminated"}));
    EXPECT_EQ(Form->msTrayIcon1->Tip(), "1 message\rNext check: 9 minutes");
    EXPECT_EQ(Form->msTrayIcon1->TipLimit(), ms::TmsTrayIcon::MaxTipLength);
}

TEST_F(SeveralInWindow, AMailboxListThatCannotBeReadLeavesTheFirstMailbox) {
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 4 20", "-ERR", "+OK"});
    Settings().SetServer(server.HostPort());
    Settings().SetUserName("user");
    Settings().SetPassword("secret");
    Raw("\n[Mailbox2]\nName=a, b\n"); // a list, not a text
    // Confirms that the list really is unreadable, so the check that follows runs on the fallback
    // and not on a list that happened to load.
    EXPECT_THROW(Settings().MailboxNames(), ms::Exception);
    EXPECT_EQ(RunCheck(), (Lines{"Logging in to 127.0.0.1", "4 messages waiting", "Logging out",
                                 "Disconnected", "Checking terminated"}));
    // The broken entry must not interrupt the user with a message box either.
    EXPECT_TRUE(Boxes.Texts.empty());
}

} // namespace
