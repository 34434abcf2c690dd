// The password store over a keyring of the test's own: where a password goes, how it moves out of
// the settings file, and that it is never lost when the keyring fails.

#include "store/EncDec.h"
#include "store/PasswordStore.h"
#include "store/ServerCheckRegistry.h"
#include "ui/OptionsDialog.h"

#include "appfixture.h"
#include "fakekeyring.h"

#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTest>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <tuple>

using apptest::PrivateHome;
using apptest::TFakeKeyring;
using apptest::TFakeState;

namespace {

class PasswordStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::EnsureApplication();
        State = std::make_shared<TFakeState>();
    }

    // A settings store on the fake keyring, collecting the store's log lines.
    TServerRegistry& Registry() {
        if (!FRegistry) {
            FRegistry = std::make_unique<TServerRegistry>(std::make_unique<TFakeKeyring>(State));
            FRegistry->Passwords().SetLog([this](const std::string& Text) {
                std::lock_guard<std::mutex> guard(LogLock);
                Log.push_back(Text);
            });
        }
        return *FRegistry;
    }
    void Flush() { ASSERT_TRUE(Registry().Passwords().Flush(std::chrono::seconds(10))); }
    std::vector<std::string> Logged() {
        std::lock_guard<std::mutex> guard(LogLock);
        return Log;
    }

    // What the settings file holds as the password value, as its raw text.
    std::optional<std::string> FileValue() const {
        QSettings file(QString::fromStdString(Home.ConfigFile()), QSettings::IniFormat);
        const QVariant v = file.value("Email/Password");
        if (!v.isValid())
            return std::nullopt;
        return v.toString().toStdString();
    }
    std::string FileText() const {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    // A settings file of an older version: the password scrambled in it.
    void OlderFile(const std::string& Server, const std::string& User, const std::string& Pw) {
        QSettings file(QString::fromStdString(Home.ConfigFile()), QSettings::IniFormat);
        file.setValue("Email/Server", QString::fromStdString(Server));
        file.setValue("Email/User Name", QString::fromStdString(User));
        file.setValue("Email/Password", QString::fromStdString(EncDec::ScramblePassword(Pw)));
    }

    PrivateHome Home;
    std::shared_ptr<TFakeState> State;
    std::unique_ptr<TServerRegistry> FRegistry;
    std::mutex LogLock;
    std::vector<std::string> Log;
};

TEST_F(PasswordStoreTest, AnOlderFilesPasswordMovesToTheKeyring) {
    OlderFile("pop.example.org:995", "ann", "s3cret");
    ASSERT_EQ(Registry().UserName(), "ann");
    Registry().Passwords().MoveToKeyring(Registry().MailboxId());
    Flush();
    const auto item = State->Item("pop.example.org:995", "ann");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Secret, "s3cret");
    EXPECT_EQ(item->Label, "Postwatch: pop.example.org");
    EXPECT_EQ(FileValue(), std::nullopt);
    EXPECT_EQ(Logged(),
              std::vector<std::string>{"Password of pop.example.org moved to the keyring"});
    EXPECT_EQ(Registry().Password(), "s3cret");
    // Nothing left to move the next time.
    Registry().Passwords().MoveToKeyring(Registry().MailboxId());
    Flush();
    EXPECT_EQ(Logged().size(), 1u);
}

TEST_F(PasswordStoreTest, AFailedMoveKeepsTheFilesValueAndSaysWhyOnce) {
    struct Case {
        const char* Name;
        std::function<void(TFakeState&)> Break;
        std::string Why;
    };
    const Case cases[] = {
        {"write refused", [](TFakeState& s) { s.StoreFails = "collection is locked"; },
         "collection is locked"},
        {"read-back differs", [](TFakeState& s) { s.Garbles = true; },
         "the keyring gave back another text"},
        {"read-back missing", [](TFakeState& s) { s.Forgets = true; },
         "the keyring did not give it back"},
        {"read-back refused",
         [](TFakeState& s) {
             s.Forgets = true;
             s.LookupFails = "prompt dismissed";
         },
         "prompt dismissed"},
        {"no bus", [](TFakeState& s) { s.Reachable = false; }, "no session bus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FRegistry.reset();
        Log.clear();
        State = std::make_shared<TFakeState>();
        c.Break(*State);
        OlderFile("mail.example.net", "bob", "pw-bob");
        const std::optional<std::string> before = FileValue();
        ASSERT_TRUE(before);
        for (int i = 0; i < 2; ++i) {
            Registry().Passwords().MoveToKeyring(Registry().MailboxId());
            Flush();
        }
        EXPECT_EQ(FileValue(), before);
        EXPECT_EQ(Registry().Password(), "pw-bob");
        EXPECT_EQ(Logged(),
                  std::vector<std::string>{
                      "Password of mail.example.net is kept in the settings file: " + c.Why});
        EXPECT_EQ(FileText().find("pw-bob"), std::string::npos);
    }
}

TEST_F(PasswordStoreTest, ANewPasswordGoesToTheKeyringAndNotToTheFile) {
    Registry().SetServer("pop.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("typed-pw");
    Flush();
    EXPECT_EQ(FileValue(), std::nullopt);
    ASSERT_TRUE(State->Item("pop.example.org", "ann"));
    EXPECT_EQ(State->Item("pop.example.org", "ann")->Secret, "typed-pw");
    EXPECT_EQ(Registry().Password(), "typed-pw");
    EXPECT_TRUE(Logged().empty());
    // A file value left from a time without keyring is replaced, not kept beside it.
    State->StoreFails = "locked";
    Registry().SetPassword("second");
    Flush();
    EXPECT_TRUE(FileValue());
    EXPECT_EQ(Registry().Password(), "second");
    State->StoreFails.clear();
    Registry().SetPassword("third");
    Flush();
    EXPECT_EQ(FileValue(), std::nullopt);
    EXPECT_EQ(Registry().Password(), "third");
    EXPECT_EQ(FileText().find("second"), std::string::npos);
}

TEST_F(PasswordStoreTest, WithoutAKeyringTheFileIsWrittenAtOnceAndTheLogSaysSoOnce) {
    State->Reachable = false;
    Registry().SetServer("pop.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("pw-1");
    // No waiting: the value is there as soon as the call returns.
    ASSERT_TRUE(FileValue());
    EXPECT_EQ(*FileValue(), EncDec::ScramblePassword("pw-1"));
    Registry().SetPassword("pw-2");
    EXPECT_EQ(Registry().Password(), "pw-2");
    EXPECT_EQ(Logged(), std::vector<std::string>{"Password of pop.example.org is kept in the "
                                                 "settings file: no session bus"});
    EXPECT_TRUE(State->Items.empty());
    // The limit holds wherever the password would go.
    EXPECT_THROW(Registry().SetPassword(std::string(73, 'x')), ms::Exception);
    EXPECT_EQ(Registry().Password(), "pw-2");
}

TEST_F(PasswordStoreTest, RenamingTheServerOrUserMovesTheSecret) {
    Registry().SetServer("old.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("pw");
    Flush();
    ASSERT_TRUE(State->Item("old.example.org", "ann"));

    Registry().SetServer("new.example.org:110");
    Flush();
    EXPECT_FALSE(State->Item("old.example.org", "ann"));
    ASSERT_TRUE(State->Item("new.example.org:110", "ann"));
    EXPECT_EQ(State->Item("new.example.org:110", "ann")->Label, "Postwatch: new.example.org");

    Registry().SetUserName("anna");
    Flush();
    EXPECT_FALSE(State->Item("new.example.org:110", "ann"));
    ASSERT_TRUE(State->Item("new.example.org:110", "anna"));
    EXPECT_EQ(Registry().Password(), "pw");
    EXPECT_EQ(State->Items.size(), 1u);

    // When the new place refuses it, the only copy goes to the file before the old item goes.
    State->StoreFails = "locked";
    Registry().SetUserName("anne");
    Flush();
    EXPECT_TRUE(State->Items.empty());
    EXPECT_TRUE(FileValue());
    EXPECT_EQ(Registry().Password(), "pw");
}

TEST_F(PasswordStoreTest, RemovingAMailboxRemovesItsSecret) {
    Registry().SetServer("pop.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("pw");
    Flush();
    // Another mailbox with the same server and user keeps its own.
    const TMailboxId other{"Mailbox2", "pop.example.org", "ann", "Work"};
    Registry().Passwords().Write(other, "pw2");
    Flush();
    ASSERT_EQ(State->Items.size(), 2u);
    Registry().Passwords().Remove(Registry().MailboxId());
    Flush();
    EXPECT_FALSE(State->Item("pop.example.org", "ann"));
    EXPECT_EQ(Registry().Password(), "");
    EXPECT_EQ(Registry().Passwords().Read(other), "pw2");
    EXPECT_EQ(State->Item("pop.example.org", "ann", "Mailbox2")->Label, "Postwatch: Work");

    // Also the file's value when that is where it was.
    State->Reachable = false;
    Registry().SetPassword("pw-file");
    ASSERT_TRUE(FileValue());
    Registry().Passwords().Remove(Registry().MailboxId());
    EXPECT_EQ(FileValue(), std::nullopt);
}

// Removing or moving a mailbox renumbers the groups; each secret follows its mailbox, also two
// mailboxes of one server and user, and none is left behind under an old number.
TEST_F(PasswordStoreTest, SecretsFollowTheirMailboxesWhenTheListIsRenumbered) {
    const auto box = [](const std::string& Name, const std::string& Server) {
        TMailboxSettings b;
        b.Name = Name;
        b.Server = Server;
        b.UserName = "ann";
        b.Password = "pw-" + Name;
        return b;
    };
    TServerRegistry& r = Registry();
    r.WriteMailbox(0, box("Work", "pop.work.example"));
    r.AddMailbox(box("Home", "pop.home.example"));
    r.AddMailbox(box("Club", "pop.home.example")); // same server and user as Home
    r.AddMailbox(box("Shop", "pop.shop.example"));
    Flush();
    ASSERT_EQ(State->Items.size(), 4u);
    EXPECT_EQ(FileText().find("Password"), std::string::npos);

    r.MoveMailbox(1, 1); // Home and Club, one server and user, swap places
    Flush();
    EXPECT_EQ(r.MailboxNames(), (std::vector<std::string>{"Work", "Club", "Home", "Shop"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.MailboxPassword(i), "pw-" + r.MailboxNames()[static_cast<std::size_t>(i)]);

    r.RemoveMailbox(0); // everything after it moves up one number
    Flush();
    EXPECT_EQ(r.MailboxNames(), (std::vector<std::string>{"Club", "Home", "Shop"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.MailboxPassword(i), "pw-" + r.MailboxNames()[static_cast<std::size_t>(i)]);
    EXPECT_EQ(State->Items.size(), 3u);
    EXPECT_FALSE(State->Item("pop.shop.example", "ann", "Mailbox4"));
    ASSERT_TRUE(State->Item("pop.shop.example", "ann", "Mailbox3"));
    EXPECT_EQ(State->Item("pop.shop.example", "ann", "Mailbox3")->Label, "Postwatch: Shop");
}

TEST_F(PasswordStoreTest, AKeyringThatDoesNotAnswerCountsAsAbsentForTheRead) {
    Registry().SetServer("pop.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("pw");
    Flush();
    Registry().Passwords().ReadBound = std::chrono::milliseconds(200);
    State->Hangs = true;
    EXPECT_EQ(Registry().Password(), "");
    EXPECT_EQ(Registry().Password(), "");
    EXPECT_EQ(Logged(), std::vector<std::string>{
                            "The keyring did not answer in time; the check goes on without it"});
    // A write asked for meanwhile is not lost when the program ends before the keyring answers.
    Registry().SetPassword("newer");
    FRegistry.reset();
    State->Release();
    State->Aborted = false;
    EXPECT_EQ(Registry().Password(), "newer");
    EXPECT_TRUE(FileValue());
}

// Without a keyring on the bus, each mailbox gets one line a run, saying where its password is
// kept and why: not one for the dialog's read, one for the move and one for the write.
TEST_F(PasswordStoreTest, WithoutAKeyringEachMailboxGetsOneLineARun) {
    State->NoService = true;
    TServerRegistry& r = Registry();
    const std::string why = "no Secret Service on the session bus";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first use" : "the same again");
        // As the first use's dialog does it: read without waiting, then server, user, password.
        r.ReadMailbox(0, false);
        Flush();
        r.SetServer("pop.example.org");
        r.SetUserName(round == 0 ? "ann" : "anna");
        r.SetPassword("pw-" + std::to_string(round));
        TMailboxSettings work;
        work.Name = "Work";
        work.Server = "pop.work.example";
        work.UserName = "ann";
        work.Password = "pw-work";
        if (round == 0)
            r.AddMailbox(work);
        else
            r.WriteMailbox(1, work);
        for (int i = 0; i < r.MailboxCount(); ++i)
            r.Passwords().MoveToKeyring(r.MailboxId(i));
        Flush();
        EXPECT_EQ(r.MailboxPassword(0), "pw-" + std::to_string(round));
        EXPECT_EQ(r.MailboxPassword(1), "pw-work");
    }
    // A mailbox whose password is nowhere to be had: its check is told why, once.
    const TMailboxId lost{"Mailbox3", "pop.lost.example", "ann", "Lost"};
    EXPECT_EQ(r.Passwords().Read(lost), "");
    EXPECT_EQ(r.Passwords().Read(lost), "");
    EXPECT_EQ(Logged(), (std::vector<std::string>{
                            "Password of pop.example.org is kept in the settings file: " + why,
                            "Password of Work is kept in the settings file: " + why,
                            "Password of Lost could not be read from the keyring: " + why}));
}

// A keyring that is started on demand but never answers holds up one read of a run, once: later
// reads do not wait for it until it has answered again.
TEST_F(PasswordStoreTest, AKeyringThatDoesNotAnswerIsWaitedForOnceARun) {
    TServerRegistry& r = Registry();
    r.SetServer("pop.example.org");
    r.SetUserName("ann");
    r.SetPassword("pw");
    TMailboxSettings work;
    work.Name = "Work";
    work.Server = "pop.work.example";
    work.UserName = "ann";
    work.Password = "pw-work";
    r.AddMailbox(work);
    Flush();
    r.Passwords().ReadBound = std::chrono::milliseconds(200);
    State->Hangs = true;
    EXPECT_EQ(r.MailboxPassword(0), "");
    // Were they to wait, these reads would not return before the keyring does.
    r.Passwords().ReadBound = std::chrono::hours(1);
    auto later = std::async(std::launch::async, [&] {
        return std::make_pair(r.MailboxPassword(0), r.MailboxPassword(1));
    });
    if (later.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        State->Release();
        ADD_FAILURE() << "a read waited again for the keyring";
    }
    EXPECT_EQ(later.get(), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(Logged(), std::vector<std::string>{
                            "The keyring did not answer in time; the check goes on without it"});
    // Once it answers, reads wait for it again.
    State->Release();
    Flush();
    EXPECT_EQ(r.MailboxPassword(0), "pw");
    EXPECT_EQ(r.MailboxPassword(1), "pw-work");
}

TEST_F(PasswordStoreTest, TheDialogsReadNeverWaits) {
    Registry().SetServer("pop.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("pw");
    Flush();
    State->Hangs = true;
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::pair<bool, std::string>> answer;
    const auto read = Registry().Passwords().ReadNoWait(
        Registry().MailboxId(), [&](bool Answered, const std::string& Password) {
            std::lock_guard<std::mutex> guard(lock);
            answer.emplace(Answered, Password);
            changed.notify_all();
        });
    EXPECT_FALSE(read.Ready);
    State->Release();
    std::unique_lock<std::mutex> wait(lock);
    ASSERT_TRUE(
        changed.wait_for(wait, std::chrono::seconds(10), [&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::make_pair(true, std::string("pw")));
}

// The mailbox dialogs read a mailbox without its password when the keyring would have to be
// waited for, and storing it then keeps the password as it is.
TEST_F(PasswordStoreTest, TheMailboxDialogsNeverWaitNorLoseThePassword) {
    TMailboxSettings home;
    home.Name = "Home";
    home.Server = "pop.home.example";
    home.UserName = "ann";
    home.Password = "pw-home";
    Registry().WriteMailbox(0, home);
    Flush();
    ASSERT_TRUE(State->Item("pop.home.example", "ann"));
    State->Hangs = true;
    // Not read, so not waited for: a read that waited would come back without KeepPassword.
    TMailboxSettings shown = Registry().ReadMailbox(0, false);
    EXPECT_TRUE(shown.KeepPassword);
    EXPECT_EQ(shown.Password, "");
    shown.Name = "Home2";
    Registry().WriteMailbox(0, shown); // renamed, password untouched
    State->Release();
    Flush();
    EXPECT_EQ(Registry().MailboxPassword(0), "pw-home");
    EXPECT_EQ(State->Item("pop.home.example", "ann")->Label, "Postwatch: Home2");
}

} // namespace

namespace {

TEST_F(PasswordStoreTest, TheOptionsDialogNeverWaitsForTheKeyringNorLosesThePassword) {
    Registry().SetServer("pop.example.org");
    Registry().SetUserName("ann");
    Registry().SetPassword("pw");
    Flush();
    const std::string exe = "/nonexistent/postwatch";
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed before the answer" : "untouched");
        State->Hangs = true;
        TOptionsDlg d;
        FillOptionsDialog(d, Registry(), exe);
        EXPECT_FALSE(d.PasswordLoaded);
        EXPECT_EQ(d.PasswordEdit->text(), "");
        if (typed)
            QTest::keyClicks(d.PasswordEdit, "new-pw");
        // OK before the keyring has answered: an untouched edit is no new password.
        StoreOptionsDialog(d, Registry(), exe);
        State->Release();
        Flush();
        EXPECT_EQ(Registry().Password(), typed ? "new-pw" : "pw");
        // The late answer never replaces what was typed.
        ASSERT_TRUE(apptest::WaitUntil([&] { return d.PasswordLoaded; }));
        EXPECT_EQ(d.PasswordEdit->text(), typed ? "new-pw" : "pw");
    }
}

} // namespace
