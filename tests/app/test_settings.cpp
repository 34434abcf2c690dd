/*
 * Pins how a password is scrambled for storage and how the settings store keeps it, with the other
 * options, in one text file. The EncDec tests work on strings alone. The tests on RegistryTest
 * share a fixture with a private home, change the file through the setters or by writing it raw,
 * and then look at it through the getters, a second store or the raw text. Later ones read a whole
 * mailbox, where several settings are checked together and the first fault is thrown. A store has
 * to exist before the file is written raw, because making it creates the settings folder.
 */
#include "appfixture.h"

#include "core/msexcept.h"
#include "message/mscoding.h"
#include "store/EncDec.h"

#include <QFile>

#include <atomic>
#include <sys/stat.h>
#include <thread>

using apptest::PrivateHome;

namespace {

// At the top of pass n the text is n bytes long, so the loop covers each length from empty up to
// the 72 bytes of the key.
TEST(EncDec, EveryPasswordUpTo72BytesRoundTrips) {
    std::string plain;
    for (int n = 0; n <= 72; ++n) {
        const std::string scrambled = EncDec::ScramblePassword(plain);
        // Base64 turns 3 bytes into 4 characters, so the longest password, 72 bytes, takes 72 / 3
        // * 4 = 96.
        EXPECT_LE(scrambled.size(), 96u);
        EXPECT_EQ(EncDec::UnscramblePassword(scrambled), plain) << n;
        // An empty text is found at position 0 of any string, so the search would fail for n = 0.
        if (n > 0) {
            EXPECT_EQ(scrambled.find(plain), std::string::npos);
        }
        // Odd passes add 0xE9 and even ones a letter, so bytes above 0x7F go through the XOR and
        // back as well.
        plain += static_cast<char>(n % 2 ? 0xE9 : 'a' + n % 26);
    }
    EXPECT_EQ(EncDec::ScramblePassword(""), "");
    EXPECT_EQ(EncDec::UnscramblePassword(""), "");
}

// Builds the stored form by hand instead of by a round trip, which would still pass if both
// directions changed together. Such a change would leave passwords already stored unreadable.
TEST(EncDec, ScramblingIsXorWithTheBuildKeyThenBase64) {
    const std::string_view key = EncDec::ScrambleKey();
    // Byte k of the password meets byte k of the key and the key is not repeated, so its length is
    // also the longest password.
    ASSERT_EQ(key.size(), 72u);
    const std::string plain = "secret";
    std::string xored;
    for (std::size_t k = 0; k < plain.size(); ++k)
        xored += static_cast<char>(plain[k] ^ key[k]);
    std::string expected;
    ms::Base64Encode(xored, expected, 255);
    EXPECT_EQ(EncDec::ScramblePassword(plain), expected);
}

TEST(EncDec, RefusedAndDamagedTexts) {
    try {
        // One byte more than the key covers: the text is refused, not cut.
        EncDec::ScramblePassword(std::string(73, 'x'));
        FAIL();
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "String too long");
    }
    try {
        // The length, 8, suits Base64; it is the space that is refused.
        EncDec::UnscramblePassword("abc def=");
        FAIL();
    } catch (const ms::EInOutError& e) {
        EXPECT_EQ(e.Message(), "Invalid Character");
    }
    // More bytes than the key has: the tail has nothing to be unscrambled with and is dropped.
    std::string long_text;
    // 90 bytes are 18 more than the key. Reading them raises no error, unlike scrambling a text
    // that is too long.
    ms::Base64Encode(std::string(90, 'z'), long_text, 255);
    EXPECT_EQ(EncDec::UnscramblePassword(long_text).size(), 72u);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { apptest::EnsureApplication(); }
    // Replaces the whole file behind the store's back, as an edit by hand would. QFile makes no
    // folders, so a TServerRegistry must have been made before. A failed ASSERT here leaves only
    // this helper, and the test goes on.
    void WriteRaw(const std::string& Content) {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Content.data(), static_cast<qint64>(Content.size()));
    }
    // The "<missing>" text keeps an absent file apart from an empty one, which gives "".
    std::string ReadRaw() {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
    }
    // The framework makes a new fixture for each test, so no settings carry over from one test to
    // the next.
    PrivateHome Home;
};

TEST_F(RegistryTest, EmptyStoreHasTheDefaultsAndAnEmptyPrivateFile) {
    TServerRegistry store;
    EXPECT_FALSE(store.AutoStart());
    EXPECT_FALSE(store.LogToFile());
    EXPECT_TRUE(store.ShowNextCheck());
    EXPECT_EQ(store.TickCount(), 10);
    EXPECT_EQ(store.Server(), "");
    EXPECT_EQ(store.UserName(), "");
    EXPECT_EQ(store.Password(), "");
    // Making the store creates the file, but the getters above must not write their defaults into
    // it.
    EXPECT_EQ(ReadRaw(), "");
    struct stat st {};
    ASSERT_EQ(::stat(Home.ConfigFile().c_str(), &st), 0);
    // Owner only, since the file holds the password merely scrambled.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The values differ from the defaults, so a setter that wrote nothing would show up in the second
// store.
TEST_F(RegistryTest, EverySettingRoundTripsAsTextInItsGroup) {
    TServerRegistry store;
    store.SetAutoStart(true);
    store.SetTickCount(25);
    store.SetLogToFile(true);
    store.SetShowNextCheck(false);
    store.SetServer("pop.example:1100");
    // A bare comma in the file would make the value a list, which the store refuses to read, so
    // this name also tests the quoting.
    store.SetUserName("user, name");
    store.SetPassword("pa ss");
    TServerRegistry other; // nothing is cached: a second store sees it all
    EXPECT_TRUE(other.AutoStart());
    EXPECT_EQ(other.TickCount(), 25);
    EXPECT_TRUE(other.LogToFile());
    EXPECT_FALSE(other.ShowNextCheck());
    EXPECT_EQ(other.Server(), "pop.example:1100");
    EXPECT_EQ(other.UserName(), "user, name");
    EXPECT_EQ(other.Password(), "pa ss");
    const std::string raw = ReadRaw();
    EXPECT_NE(raw.find("[Options]"), std::string::npos);
    EXPECT_NE(raw.find("[Email]"), std::string::npos);
    EXPECT_EQ(raw.find("pa ss"), std::string::npos); // never in the clear
    EXPECT_NE(raw.find(EncDec::ScramblePassword("pa ss")), std::string::npos);
}

TEST_F(RegistryTest, EditedValues) {
    TServerRegistry store;
    struct Case {
        const char* Content;
        std::function<void(TServerRegistry&)> Check;
    };
    // Text that is no number gives the default: 10 for the tick count, false for AutoStart, true
    // for ShowNextCheck. Numbers come back as stored, even 0 and -3, so whoever uses the tick
    // count must check its range. For a switch, 2 counts as true.
    const Case cases[] = {
        {"[Options]\nTick%20Count=abc\n", [](auto& s) { EXPECT_EQ(s.TickCount(), 10); }},
        {"[Options]\nTick%20Count=0\n", [](auto& s) { EXPECT_EQ(s.TickCount(), 0); }},
        {"[Options]\nTick%20Count=-3\n", [](auto& s) { EXPECT_EQ(s.TickCount(), -3); }},
        {"[Options]\nAutoStart=2\n", [](auto& s) { EXPECT_TRUE(s.AutoStart()); }},
        {"[Options]\nAutoStart=yes\n", [](auto& s) { EXPECT_FALSE(s.AutoStart()); }},
        {"[Options]\nShow%20Next%20Check=word\n", [](auto& s) { EXPECT_TRUE(s.ShowNextCheck()); }},
        {"[Email]\nPassword=\n", [](auto& s) { EXPECT_EQ(s.Password(), ""); }},
    };
    // One store reads the file again after each rewrite. The contents differ in length, which lets
    // the settings cache notice the change even within one second; keep that when adding a case.
    for (const Case& c : cases) {
        WriteRaw(c.Content);
        c.Check(store);
    }
}

TEST_F(RegistryTest, DamagedValuesRaiseTheirErrors) {
    TServerRegistry store;
    WriteRaw("[Email]\nPassword=\"ab cd\"\n");
    // The quotes make this a plain string, so the read succeeds and it is the unscrambling that
    // throws, at the space.
    EXPECT_THROW(store.Password(), ms::EInOutError);
    // A list is not a plain string value: the read fails instead of giving the default.
    WriteRaw("[Options]\nTick%20Count=1, 2\n");
    try {
        store.TickCount();
        FAIL();
    } catch (const ms::Exception& e) {
        // The message names the setting with its space, not with the %20 of the file.
        EXPECT_EQ(e.Message(), "Invalid data type for 'Tick Count'");
    }
}

TEST_F(RegistryTest, PasswordLimitIs72AndARefusedOneLeavesTheOld) {
    TServerRegistry store;
    const std::string p72(72, 'k');
    store.SetPassword(p72);
    EXPECT_EQ(store.Password(), p72);
    // The length has to be refused before anything is written, or the next line would not find the
    // old password.
    EXPECT_THROW(store.SetPassword(p72 + "x"), ms::Exception);
    EXPECT_EQ(store.Password(), p72);
    store.SetPassword("");
    EXPECT_EQ(store.Password(), "");
    // An empty password is stored as an empty value; the key is not removed.
    EXPECT_NE(ReadRaw().find("Password="), std::string::npos);
}

// Three threads read while this one writes. The password is rewritten with the value it already
// has, so a reader that sees anything else has caught a half-done operation.
TEST_F(RegistryTest, SharedBetweenThreadsEveryOperationStaysWhole) {
    auto store = std::make_shared<TServerRegistry>();
    store->SetServer("pop.example");
    store->SetUserName("user");
    store->SetPassword("secret");
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // The lambda holds references to locals of the test, so the threads must be joined before
        // it returns. An exception leaving a getter here would end the whole process.
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (store->Server() != "pop.example" || store->UserName() != "user" ||
                    store->Password() != "secret")
                    ++wrong;
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        store->SetTickCount(i);
        EXPECT_EQ(store->TickCount(), i);
        store->SetPassword("secret");
    }
    // Set before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

namespace {

// The mailbox of a check reports the first fault in the order the settings are checked: server,
// user name, password (also one that cannot be read), then the security choice.
TEST_F(RegistryTest, TheMailboxReportsTheFirstFaultInOrder) {
    struct Case {
        const char* Email; // the [Email] group as stored
        const char* Error; // empty: the mailbox is read
    };
    const std::string password = EncDec::ScramblePassword("pw");
    const std::string good = "Password=" + password + "\n";
    // Each of the first four rows mends the fault the row before it reports and leaves the later
    // ones in, so the message shows which check comes first. Row three has a server and a user
    // name, and its unreadable password is reported ahead of Security=9.
    const Case cases[] = {
        {"Password=\"ab cd\"\nSecurity=9\n", "Server is not specified"},
        {"Server=h\nPassword=\"ab cd\"\nSecurity=9\n", "User name is not specified"},
        {"Server=h\nUser%20Name=u\nPassword=\"ab cd\"\nSecurity=9\n", "Invalid Character"},
        {"Server=h\nUser%20Name=u\nPassword=\nSecurity=9\n", "Password is not specified"},
        {"Server=h\nUser%20Name=u\nSecurity=tls\n", "Connection security setting is not valid"},
        {"Server=h\nUser%20Name=u\nSecurity=2\n", ""},
    };
    TServerRegistry store;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Email);
        std::string email = c.Email;
        // Rows about the security choice need a password that can be read. Its scrambled text is
        // only known at run time, so it is added here, still inside the [Email] group.
        if (email.find("Password=") == std::string::npos)
            email += good;
        WriteRaw("[Email]\n" + email);
        try {
            const ms::TmsMailbox box = store.Mailbox();
            // Reached only when nothing was thrown, so a row that expects an error fails here. A
            // row that expects none fails in the handler if one comes.
            EXPECT_EQ(std::string(c.Error), "");
            EXPECT_EQ(box.Server, "h");
            EXPECT_EQ(box.UserName, "u");
            EXPECT_EQ(box.Password, "pw");
            EXPECT_EQ(box.Security, ms::TmsSecurity::StartTls);
        } catch (const ms::Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
        // Check Now asks for the fields alone: a bad security choice is left to the check.
        if (std::string(c.Error) == "Connection security setting is not valid") {
            EXPECT_NO_THROW(store.MailboxFields());
        }
    }
}

// The protocol and folder of the first mailbox: POP3 and the inbox unless the settings say
// otherwise, and a protocol that is no choice fails the check rather than pick one.
TEST_F(RegistryTest, ProtocolAndFolderOfTheMailbox) {
    struct Case {
        const char* Extra; // more of the [Email] group
        // No value means that the stored text is no known protocol. Protocol() reports that
        // without throwing, while Mailbox() throws.
        std::optional<ms::TmsMailProtocol> Protocol;
        const char* Folder;
        const char* Error;
    };
    // An empty value counts as an absent one, for the folder too. Upper and lower case are both
    // taken, but the whole name must match: "IMAP4" is refused, and so is a number, though the
    // security choice is stored as one.
    const Case cases[] = {
        {"", ms::TmsMailProtocol::Pop3, "INBOX", ""},
        {"Protocol=\n", ms::TmsMailProtocol::Pop3, "INBOX", ""},
        {"Protocol=POP3\n", ms::TmsMailProtocol::Pop3, "INBOX", ""},
        {"Protocol=IMAP\n", ms::TmsMailProtocol::Imap, "INBOX", ""},
        {"Protocol=imap\nFolder=Work/Lists\n", ms::TmsMailProtocol::Imap, "Work/Lists", ""},
        {"Protocol=IMAP\nFolder=\n", ms::TmsMailProtocol::Imap, "INBOX", ""},
        {"Protocol=IMAP4\n", std::nullopt, "INBOX", "Protocol setting is not valid"},
        {"Protocol=1\n", std::nullopt, "INBOX", "Protocol setting is not valid"},
    };
    const TServerRegistry first; // makes the settings folder
    const std::string fields =
        "Server=h\nUser%20Name=u\nPassword=" + EncDec::ScramblePassword("pw") + "\n";
    std::string padding;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Extra);
        // A file rewritten within the same second at the same size (POP3 and IMAP) can look
        // unchanged to the settings cache of the process: each case's file is one byte longer.
        padding += '\n';
        // The POP3 and IMAP rows each add 14 bytes; with 3 and 4 newlines of padding they add 17
        // and 18.
        WriteRaw("[Email]\n" + fields + c.Extra + padding);
        TServerRegistry store;
        EXPECT_EQ(store.Protocol(), c.Protocol);
        EXPECT_EQ(store.Folder(), c.Folder);
        try {
            const ms::TmsMailbox box = store.Mailbox();
            EXPECT_EQ(std::string(c.Error), "");
            EXPECT_EQ(box.Protocol, c.Protocol);
            EXPECT_EQ(box.Folder, c.Folder);
            EXPECT_EQ(box.Server, "h");
        } catch (const ms::Exception& e) {
            EXPECT_EQ(e.Message(), c.Error);
        }
        // Check Now asks for the fields alone; the protocol is left to the check.
        EXPECT_NO_THROW(store.MailboxFields());
    }

    // Clears what the last row left, so the text found below can only come from the setters.
    WriteRaw("");
    TServerRegistry store;
    store.SetProtocol(ms::TmsMailProtocol::Imap);
    store.SetFolder("Archive");
    EXPECT_NE(ReadRaw().find("Protocol=IMAP"), std::string::npos);
    EXPECT_NE(ReadRaw().find("Folder=Archive"), std::string::npos);
    TServerRegistry other;
    EXPECT_EQ(other.Protocol(), ms::TmsMailProtocol::Imap);
    EXPECT_EQ(other.Folder(), "Archive");
    // Going back to the default protocol writes its name out rather than dropping the key.
    store.SetProtocol(ms::TmsMailProtocol::Pop3);
    EXPECT_NE(ReadRaw().find("Protocol=POP3"), std::string::npos);
}

} // namespace
