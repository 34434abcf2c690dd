// The check service and the activity log on their own, without any window: what they say
// through their signals, and what reaches the log's view sink and file.

#include "appfixture.h"
#include "service/NewMail.h"

#include "support/scriptedserver.h"

#include <QTimer>

#include <algorithm>
#include <system_error>

using apptest::PrivateHome;
using apptest::WaitUntil;
using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;
using TPicture = TCheckService::TPicture;

namespace {

// A file that cannot be opened gives the text "<missing>", so a failed comparison tells an absent
// file from an empty one.
std::string FileText(const std::string& Path) {
    QFile f(QString::fromStdString(Path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
}

// A service of one mailbox on private folders, with everything it says recorded.
class ServiceTest : public ::testing::Test {
protected:
    // Builds the registry before the log, because the log's predicate asks the registry whether to
    // write a file. The predicate goes through the fixture's pointer when it is called, so a test
    // may turn the file on with SetLogToFile after this has run. No service exists yet: a test
    // that needs one makes it, with Create or by hand.
    void SetUp() override {
        apptest::EnsureApplication();
        Registry = std::make_shared<TServerRegistry>();
        Log = std::make_unique<TActivityLog>(Home.LogFolder(),
                                             [this] { return Registry->LogToFile(); });
        Log->CreateFolder();
        QObject::connect(Log.get(), &TActivityLog::LineAdded, [this](const QString& Line) {
            const std::string s = Line.toStdString();
            // The time stamp is cut off so that tests can compare fixed text. The search stops at
            // the first " - ", which ends the stamp, and 3 is its length: a stamp followed by " -
            // first" is recorded as "first". A later " - " inside the message stays.
            Messages.push_back(s.substr(s.find(" - ") + 3));
        });
    }
    // The checker context is fetched before the service is reset, since afterwards there is no
    // service to ask for it. With the service gone, its workers get up to 5 seconds to end, and
    // one that stays is reported as a failure of the test that left it behind.
    void TearDown() override {
        if (Service) {
            auto context = Service->CheckerContext();
            Service.reset();
            EXPECT_TRUE(context->Shutdown(std::chrono::milliseconds(5000)));
        }
        apptest::Settle();
    }

    // Makes the service and then connects the recorders, so they hold what is signalled after
    // construction. The returned reference belongs to the fixture and ends with TearDown or with
    // another call of Create.
    TCheckService& Create() {
        TMailbox mailbox;
        auto registry = Registry;
        // The mailbox's functions share ownership of the registry through a copied pointer instead
        // of reaching it through the fixture. The service thus reads the settings as they are at
        // the time of the call.
        mailbox.Read = [registry] { return registry->Mailbox(); };
        // The fields that MailboxFields returns are dropped. What matters is the exception it
        // throws for a missing one, such as "User name is not specified", which CheckNow passes on
        // to its caller.
        mailbox.Validate = [registry] { registry->MailboxFields(); };
        Service = std::make_unique<TCheckService>(Registry, mailbox, Log.get());
        QObject::connect(Service.get(), &TCheckService::TipChanged,
                         [this](const std::string& Tip) { Tips.push_back(Tip); });
        QObject::connect(Service.get(), &TCheckService::PictureChanged,
                         [this](TPicture Picture) { Pictures.push_back(Picture); });
        // The signal has no argument, so the slot asks the service for its actions at that moment.
        // The vector is therefore a history of snapshots and not a list of what was sent.
        QObject::connect(Service.get(), &TCheckService::ActionsChanged,
                         [this] { Actions.push_back(Service->Actions()); });
        QObject::connect(Service.get(), &TCheckService::Failed,
                         [this](const std::exception_ptr& Error) {
                             // An exception_ptr does not give its text directly. Throwing it again
                             // inside the slot and catching it by its base class is the way to
                             // what().
                             try {
                                 std::rethrow_exception(Error);
                             } catch (const std::exception& e) {
                                 Failures.push_back(e.what());
                             }
                         });
        return *Service;
    }

    // Writes the settings and touches nothing in the service. Because the service reads the
    // mailbox through the registry, a call between two checks sends the next check to another
    // server. The test of the status looks for these same words, "user" and "secret", in the JSON,
    // where they must not appear.
    void Mailbox(const std::string& Server) {
        Registry->SetServer(Server);
        Registry->SetUserName("user");
        Registry->SetPassword("secret");
    }

    // Waits until no worker is left and the service has also stopped checking. Both are needed:
    // the worker belongs to the context and the state to the service, and tests read results that
    // need the two to be finished. The value is false when the wait runs out, so callers assert
    // it.
    bool WaitChecksDone() {
        return WaitUntil(
            [this] { return Service->CheckerContext()->Workers() == 0 && !Service->Checking(); });
    }

    // Members are destroyed in reverse order, so the private folders outlast the log that writes
    // into them, and the registry outlasts the log that asks it. The recording vectors would go
    // before the service, but TearDown has already reset it by then.
    PrivateHome Home;
    std::shared_ptr<TServerRegistry> Registry;
    std::unique_ptr<TActivityLog> Log;
    std::unique_ptr<TCheckService> Service;
    Lines Messages;
    Lines Tips;
    std::vector<TPicture> Pictures;
    std::vector<TCheckService::TActions> Actions;
    Lines Failures;
};

// The three sets of actions that the tests compare with. The third value is optional: it is empty
// during a check, which does not compare equal to false.
const TCheckService::TActions Stopped{true, false, false};
const TCheckService::TActions Waiting{false, true, true};
const TCheckService::TActions DuringCheck{false, false, std::nullopt};

} // namespace

// The first argument says that a check is running, the second that the countdown is active. A
// running check decides alone, so both of its rows give the same actions whatever the countdown
// does.
TEST(CheckServiceActions, WhatTheActionsMayDo) {
    EXPECT_EQ(TCheckService::ActionsFor(false, false), Stopped);
    EXPECT_EQ(TCheckService::ActionsFor(false, true), Waiting);
    EXPECT_EQ(TCheckService::ActionsFor(true, false), DuringCheck);
    EXPECT_EQ(TCheckService::ActionsFor(true, true), DuringCheck);
}

TEST_F(ServiceTest, StartRunsACheckAndReportsThroughItsSignals) {
    // One reply for each step of a POP3 session: greeting, USER, PASS, STAT and QUIT. The 3 in the
    // STAT reply is the count expected in the log, the tip and LastResult; the 1234 is the size in
    // bytes.
    ScriptedServer server({"+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"});
    Mailbox(server.HostPort());
    TCheckService& s = Create();
    EXPECT_EQ(s.SecondsLeft(), 600);
    EXPECT_EQ(s.Actions(), Stopped);
    s.Start();
    EXPECT_TRUE(s.Checking());
    // Active speaks of the countdown and not of the service as a whole: it is still false while
    // the first check runs and becomes true when that check has ended.
    EXPECT_FALSE(s.Active());
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(Messages, (Lines{"Service started", "Logging in to 127.0.0.1", "3 messages waiting",
                               "Logging out", "Disconnected", "Checking terminated"}));
    // The tip counts the whole minutes that lie below the time left. With 600 seconds to go, as
    // SecondsLeft confirms below, it says 9 and not 10.
    EXPECT_EQ(Tips, (Lines{"Checking...", "3 messages\rNext check: 9 minutes"}));
    EXPECT_EQ(Pictures, (std::vector<TPicture>{TPicture::Checking, TPicture::Mail}));
    ASSERT_FALSE(Actions.empty());
    EXPECT_EQ(Actions.back(), Waiting);
    // How often the actions are signalled is left open. Required are the last state and that the
    // one for a running check was seen at some point, which a shorter history without it would
    // miss.
    EXPECT_NE(std::find(Actions.begin(), Actions.end(), DuringCheck), Actions.end());
    EXPECT_EQ(s.LastResult(), 3);
    EXPECT_EQ(s.SecondsLeft(), 600);
    EXPECT_TRUE(s.Active());

    s.Stop();
    EXPECT_EQ(Messages.back(), "Service stopped");
    EXPECT_EQ(Actions.back(), Stopped);
    // The result stays; the countdown's line gives way to what to do.
    EXPECT_EQ(Tips.back(), "3 messages\rNot checking: choose Start");
    EXPECT_TRUE(Failures.empty());
}

// ResultText returns the line and sets the picture through its last argument. A result of -1 gives
// the error text whether or not unread mail is counted. Only the wording for all messages has a
// singular, "1 message"; the unread wording is the same for 1 and 12.
TEST(CheckServiceTip, TheFirstLineAndPictureOfEachResult) {
    struct Case {
        std::int32_t Result;
        bool Unread;
        const char* Text;
        TPicture Picture;
    };
    const Case cases[] = {
        {-1, false, "Error... See log", TPicture::Idle},
        {0, false, "No messages", TPicture::Idle},
        {1, false, "1 message", TPicture::Mail},
        {7, false, "7 messages", TPicture::Mail},
        {-1, true, "Error... See log", TPicture::Idle},
        {0, true, "No unread messages", TPicture::Idle},
        {1, true, "1 unread", TPicture::Mail},
        {12, true, "12 unread", TPicture::Mail},
    };
    for (const Case& c : cases) {
        // Starts with a picture that no row expects, so a call that left the argument untouched
        // would fail in every row.
        TPicture picture = TPicture::Checking;
        EXPECT_EQ(TCheckService::ResultText(c.Result, c.Unread, picture), c.Text);
        EXPECT_EQ(picture, c.Picture) << c.Text;
    }
}

// Follows one mailbox through failure, success, two failures and success. A signal comes where the
// state changes and not for each check, so after the first failure is cleared away the four checks
// tell three things.
TEST_F(ServiceTest, TroubleIsToldWhenItBeginsAndWhenItEnds) {
    TCheckService& s = Create();
    Lines told;
    QObject::connect(&s, &TCheckService::CheckFailed,
                     [&](const std::string& Key, const std::string& Name, const std::string& Text,
                         const std::string& Advice) {
                         // The four values are joined with bars, so an empty one remains visible:
                         // the "||" expected below is the empty name of a mailbox that was set up
                         // without one.
                         told.push_back("failed " + Key + "|" + Name + "|" + Text + "|" + Advice);
                     });
    QObject::connect(&s, &TCheckService::CheckRecovered,
                     [&](const std::string& Key) { told.push_back("recovered " + Key); });
    // The scripted server lives only for this call, so the wait has to come before the end of the
    // lambda; otherwise the server would go away under a running check.
    const auto check = [&](const Lines& Script) {
        ScriptedServer server(Script);
        Mailbox(server.HostPort());
        s.CheckNow();
        EXPECT_TRUE(WaitChecksDone());
    };
    const Lines refused{"+OK POP3 ready", "+OK", "-ERR [AUTH] Authentication failed."};
    const Lines fine{"+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"};
    // Start accepts a registry without any settings, where CheckNow would throw. Its check fails
    // and puts the mailbox in trouble, which the first good check needs in order to have something
    // to recover from.
    s.Start();
    ASSERT_TRUE(WaitChecksDone());
    told.clear(); // the first check had no server to reach
    check(fine);
    EXPECT_EQ(told, (Lines{"recovered Email"}));
    EXPECT_FALSE(s.Trouble());
    check(refused);
    check(refused); // still failing: nothing more is told
    EXPECT_EQ(told, (Lines{"recovered Email",
                           "failed Email||-ERR [AUTH] Authentication failed.|Check the user name "
                           "and password."}));
    EXPECT_TRUE(s.Trouble());
    // The tip has three lines, separated by carriage returns: the result, the advice and the
    // countdown. The server's own words are left to the log and to the CheckFailed signal.
    EXPECT_EQ(Tips.back(), "Error... See log\rCheck the user name and password.\rNext check: 9 "
                           "minutes");
    check(fine);
    EXPECT_EQ(told.back(), "recovered Email");
    EXPECT_EQ(told.size(), 3u);
    EXPECT_FALSE(s.Trouble());
}

TEST_F(ServiceTest, AnIMAPMailboxShowsItsUnreadCount) {
    // The entry marked raw brings its own line ends, because one command is answered here with two
    // lines, the data and the tagged OK. The count shown is UNSEEN, 2, and not MESSAGES, 9.
    ScriptedServer server(
        {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "A1 OK in",
         "<raw>* STATUS INBOX (MESSAGES 9 UNSEEN 2 UIDNEXT 10 UIDVALIDITY 1)\r\nA2 OK done\r\n",
         "A3 OK bye"});
    Mailbox(server.HostPort());
    Registry->SetProtocol(ms::TmsMailProtocol::Imap);
    TCheckService& s = Create();
    s.Start();
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(Messages, (Lines{"Service started", "Logging in to 127.0.0.1", "2 unread messages",
                               "Logging out", "Disconnected", "Checking terminated"}));
    EXPECT_EQ(Tips, (Lines{"Checking...", "2 unread\rNext check: 9 minutes"}));
    EXPECT_EQ(Pictures.back(), TPicture::Mail);
    EXPECT_EQ(s.LastResult(), 2);
    EXPECT_TRUE(s.LastUnread());

    // Back to POP3: the count is all messages again.
    ScriptedServer pop({"+OK", "+OK", "+OK", "+OK 4 10", "+OK"});
    // Server and protocol are replaced while the user name and password stay stored. LastUnread
    // has to follow the latest check, or the 4 would be shown as unread messages.
    Registry->SetServer(pop.HostPort());
    Registry->SetProtocol(ms::TmsMailProtocol::Pop3);
    s.CheckNow();
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(Tips.back(), "4 messages\rNext check: 9 minutes");
    EXPECT_FALSE(s.LastUnread());
    EXPECT_TRUE(Failures.empty());
}

TEST_F(ServiceTest, AnIMAPMailboxTellsItsNewMailUntilLookedAt) {
    // Made by hand because the service of Create has no tracker for new mail. The tracker keeps
    // its ids below the private home, so the first check finds nothing remembered.
    TMailbox mailbox;
    auto registry = Registry;
    mailbox.Read = [registry] { return registry->Mailbox(); };
    mailbox.Validate = [registry] { registry->MailboxFields(); };
    mailbox.NewMail = std::make_shared<TNewMailTracker>(
        TSeenIdStore(Home.Root + "/data/Kestrava/Postwatch/seen/", "Email"));
    Service = std::make_unique<TCheckService>(Registry, mailbox, Log.get());
    QObject::connect(Service.get(), &TCheckService::TipChanged,
                     [this](const std::string& Tip) { Tips.push_back(Tip); });
    std::vector<std::pair<std::string, TNewMailResult>> told;
    QObject::connect(Service.get(), &TCheckService::NewMail,
                     [&told](const std::string& Key, const std::string&, const TNewMailResult& R) {
                         told.emplace_back(Key, R);
                     });
    Registry->SetProtocol(ms::TmsMailProtocol::Imap);
    // Runs one check with a given UIDNEXT and returns the commands the server received. Rest holds
    // the replies for what the client asks after STATUS. UIDVALIDITY stays at 7 in all the checks,
    // since ids can be compared only as long as it does not change.
    const auto check = [&](int UidNext, const Lines& Rest) {
        Lines script{"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "A1 OK in",
                     "<raw>* STATUS INBOX (MESSAGES 9 UNSEEN 2 UIDNEXT " + std::to_string(UidNext) +
                         " UIDVALIDITY 7)\r\nA2 OK done\r\n"};
        script.insert(script.end(), Rest.begin(), Rest.end());
        script.push_back("<close>");
        ScriptedServer server(script);
        Mailbox(server.HostPort());
        // The first call finds the service inactive and starts it, which includes a check. The
        // later calls find it waiting and ask for a check directly, so "Service started" is logged
        // once.
        if (Service->Active())
            Service->CheckNow();
        else
            Service->Start();
        EXPECT_TRUE(WaitChecksDone());
        return server.Transcript();
    };
    // With nothing remembered, UIDNEXT 10 is just the point to count from. The two unread messages
    // were there before, so they are not told as new.
    check(10, {});
    EXPECT_TRUE(told.empty());
    // The header block is 47 bytes long: 29 for the From line, 16 for the Subject line and 2 for
    // the empty line, line ends included. An IMAP literal announces its exact size, so the number
    // in braces is taken from this string.
    const std::string fields = "From: Ann <ann@example.org>\r\nSubject: hello\r\n\r\n";
    // UIDNEXT goes from 10 to 11, so exactly the message with UID 10 is new. That makes the client
    // open the folder and fetch the header fields, for which these two replies are meant.
    const Lines sent =
        check(11, {"<raw>* 9 EXISTS\r\nA3 OK [READ-ONLY] done\r\n",
                   "<raw>* 9 FETCH (UID 10 BODY[HEADER.FIELDS (FROM SUBJECT DATE)] {" +
                       std::to_string(fields.size()) + "}\r\n" + fields + ")\r\nA4 OK done\r\n"});
    // Entries 0 and 1 are the login and STATUS. EXAMINE opens the folder read-only, so fetching
    // the headers does not mark the message as seen on the server.
    EXPECT_EQ(sent.at(2), "A3 EXAMINE \"INBOX\"\r\n");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, "Email");
    EXPECT_EQ(told[0].second.NewCount(), 1);
    EXPECT_EQ(told[0].second.Newest, (std::vector<TNewMessage>{{"Ann", "hello"}}));
    EXPECT_EQ(Messages, (Lines{"Service started", "Logging in to 127.0.0.1", "2 unread messages",
                               "Logging out", "Disconnected", "Checking terminated",
                               "Logging in to 127.0.0.1", "2 unread messages", "1 new message",
                               "Logging out", "Disconnected", "Checking terminated"}));
    EXPECT_EQ(Tips.back(), "2 unread (1 new)\rNext check: 9 minutes");

    // A check with nothing new keeps what was not looked at yet.
    check(11, {});
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(Service->UnlookedCount(), 1);
    EXPECT_EQ(Tips.back(), "2 unread (1 new)\rNext check: 9 minutes");
    Service->MailLookedAt();
    EXPECT_EQ(Service->UnlookedCount(), 0);
    EXPECT_TRUE(Failures.empty());
}

TEST_F(ServiceTest, TheCountdownStartsTheNextCheckAfterTheInterval) {
    // A tick count of 1 makes the interval one minute, which is 60 ticks of the timer. It is
    // stored before the service is made.
    Registry->SetTickCount(1);
    ScriptedServer first({"+OK", "+OK", "+OK", "+OK 0 0", "+OK"});
    Mailbox(first.HostPort());
    TCheckService& s = Create();
    s.Start();
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(Tips.back().find("Network unavailable"), std::string::npos) << Tips.back();
    EXPECT_EQ(Pictures.back(), TPicture::Idle);
    s.Timer()->stop(); // ticks by hand from here

    ScriptedServer second({"+OK", "+OK", "+OK", "+OK 1 5", "+OK"});
    Mailbox(second.HostPort());
    // 59 of the 60 ticks leave one second and must not start anything; the tick after them does.
    // The real timer is stopped, so no tick of its own can upset the count.
    for (int i = 0; i < 59; ++i)
        s.TimerTimer();
    EXPECT_FALSE(s.Checking());
    EXPECT_EQ(s.SecondsLeft(), 1);
    s.TimerTimer();
    EXPECT_TRUE(s.Checking());
    EXPECT_EQ(Tips.back(), "Checking...");
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(s.LastResult(), 1);
    // One full minute is left at this point, and the tip already says less than a minute, by the
    // same counting that shows 600 seconds as 9 minutes.
    EXPECT_EQ(Tips.back(), "1 message\rNext check: less than a minute");
    EXPECT_EQ(Pictures.back(), TPicture::Mail);
}

// Shows the two ways an error comes out. CheckNow throws at its caller before anything is logged
// or started. A tick has no caller that could catch, so its error is sent through the Failed
// signal.
TEST_F(ServiceTest, CheckNowRefusesIncompleteSettingsAndAFailedTickIsReported) {
    TCheckService& s = Create();
    Registry->SetServer("pop.example");
    try {
        s.CheckNow();
        ADD_FAILURE() << "Check Now ran without a user name";
    } catch (const ms::Exception& e) {
        EXPECT_EQ(e.Message(), "User name is not specified");
    }
    EXPECT_FALSE(s.Checking());
    EXPECT_TRUE(Messages.empty());

    // The tick that starts a check whose worker cannot start: reported, and still waiting.
    s.Timer()->start();
    s.SetSecondsLeft(1);
    // The hook throws where a worker would be launched, in place of a system that has no thread to
    // give. No events are handled between starting the timer and the wait below, so the hook is
    // set before the first tick can arrive.
    s.CheckerContext()->OnLaunch = [] {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread");
    };
    ASSERT_TRUE(WaitUntil([this] { return !Failures.empty(); }));
    EXPECT_NE(Failures[0].find("no thread"), std::string::npos);
    // The failed launch has to be undone completely: a check still marked as running, or a worker
    // still counted, would hold up later checks and the shutdown in TearDown.
    EXPECT_FALSE(s.Checking());
    EXPECT_TRUE(s.Active());
    EXPECT_EQ(s.CheckerContext()->Workers(), 0);
    s.CheckerContext()->OnLaunch = nullptr;
    s.Timer()->stop();
}

// Calls the entry points one after another on a closed service. The settings are empty, so a
// CheckNow that validated them before looking at Closed would throw here.
TEST_F(ServiceTest, AClosedServiceDoesNothing) {
    TCheckService& s = Create();
    s.Close();
    EXPECT_TRUE(s.Closed());
    s.Start();
    s.CheckNow();
    // One second left makes the next tick a due one, so the quiet that follows is owed to the
    // closed state and not to the countdown.
    s.SetSecondsLeft(1);
    s.TimerTimer();
    s.StartCheck();
    s.UpdateTrayStatus();
    EXPECT_FALSE(s.Checking());
    EXPECT_FALSE(s.Active());
    EXPECT_TRUE(Messages.empty());
    EXPECT_TRUE(Tips.empty());
    EXPECT_EQ(s.CheckerContext()->Workers(), 0);
}

TEST_F(ServiceTest, ServerTextWithEscapesIsEscapedInTheViewAndTheFile) {
    Registry->SetLogToFile(true);
    // The greeting itself is the error, so the session ends before a login, and the log has no
    // lines about logging out. The text carries the control characters ESC and BEL, which a
    // terminal showing the log file would obey.
    ScriptedServer server({"-ERR \x1b]52;c;aGk=\x07\x1b[2Jgone"});
    Mailbox(server.HostPort());
    TCheckService& s = Create();
    s.StartCheck();
    ASSERT_TRUE(WaitChecksDone());
    // Each control byte becomes a visible backslash, x and two capital hex digits: 1b is written
    // as \x1B. The printable rest of the sequence stays as it was.
    const std::string escaped = "Error checking mail: -ERR \\x1B]52;c;aGk=\\x07\\x1B[2Jgone";
    EXPECT_EQ(Messages, (Lines{"Logging in to 127.0.0.1", escaped, "Checking terminated"}));
    const std::string file = FileText(Log->GetLogFileName());
    EXPECT_NE(file.find(" - " + escaped + "\r\n"), std::string::npos) << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_EQ(file.find('\x07'), std::string::npos);
    s.Timer()->stop();
}

TEST_F(ServiceTest, TheLogWritesItsFileThroughTheStreamAndReportsFailures) {
    // A fixed clock, 365 days after the epoch, gives both lines the same stamp, so the whole file
    // can be compared as one text.
    Log->Now = [] { return std::chrono::system_clock::from_time_t(86400 * 365); };
    Registry->SetLogToFile(true);
    Log->LogMessage("first");
    // The tab is kept and the carriage return is escaped. The file ends its lines with CR and LF,
    // so a bare CR inside a message would blur where a line ends.
    Log->LogMessage("tab\tand\rcr");
    const std::string stamp = TActivityLog::FormatDateTime(Log->Now());
    EXPECT_EQ(FileText(Log->GetLogFileName()),
              stamp + " - first\r\n" + stamp + " - tab\tand\\x0Dcr\r\n");
    EXPECT_EQ(Messages.back(), "tab\tand\\x0Dcr");

    // Without the folder: the view has the line, the error names the cause.
    QDir(QString::fromStdString(Home.LogFolder())).removeRecursively();
    try {
        Log->LogMessage("lost");
        ADD_FAILURE() << "no error";
    } catch (const ms::EInOutError& e) {
        EXPECT_EQ(e.Message(), "No such file or directory");
    }
    EXPECT_EQ(Messages.back(), "lost");

    // A file where the folder should be.
    QFile blocker(QString::fromStdString(Home.LogFolder()).chopped(1));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(Log->CreateFolder(), ms::EInOutError);
}

// A check that falls due without a network is held back instead of failing. Ticks go on meanwhile,
// so the waiting must be logged and shown once and not with each tick.
TEST_F(ServiceTest, ADueCheckWaitsForTheNetworkWithOneLineAndComesSoonAfterIt) {
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 1 10", "+OK"});
    Mailbox(server.HostPort());
    TCheckService& s = Create();
    s.SetNetworkAvailable(false);
    s.Timer()->start();
    s.SetSecondsLeft(1);
    for (int i = 0; i < 3; ++i)
        s.TimerTimer();
    EXPECT_FALSE(s.Checking());
    EXPECT_EQ(Messages, Lines{"Network unavailable, waiting"});
    ASSERT_FALSE(Tips.empty());
    EXPECT_EQ(Tips.back(), "No messages\rNetwork unavailable, waiting");
    EXPECT_EQ(std::count(Tips.begin(), Tips.end(), Tips.back()), 1);
    s.SetNetworkAvailable(true);
    // The held check is not started from within SetNetworkAvailable. One second is left, so the
    // next tick starts it the usual way.
    EXPECT_EQ(s.SecondsLeft(), 1);
    EXPECT_EQ(Tips.back().find("Network unavailable"), std::string::npos) << Tips.back();
    s.TimerTimer();
    EXPECT_TRUE(s.Checking());
    ASSERT_TRUE(WaitChecksDone());
    EXPECT_EQ(Messages.back(), "Checking terminated");
    // A return of the network brings a far check forward, as a resume does.
    s.SetNetworkAvailable(false);
    s.SetNetworkAvailable(true);
    // The check before this left the full interval on the countdown, and the return of the network
    // shortens it to ResumeDelay.
    EXPECT_EQ(s.SecondsLeft(), TCheckService::ResumeDelay);
    s.SetSecondsLeft(600);
    s.PrepareForSleep();
    s.SetSecondsLeft(1);
    s.TimerTimer(); // asleep: nothing starts
    EXPECT_FALSE(s.Checking());
    s.Resumed();
    EXPECT_EQ(s.SecondsLeft(), 1);
    s.Timer()->stop();
}

TEST_F(ServiceTest, TheStatusTellsTheMailboxAfterEachCheckAndEachChange) {
    ScriptedServer server({"+OK POP3 ready", "+OK", "+OK", "+OK 3 1234", "+OK bye"});
    Mailbox(server.HostPort());
    TCheckService& s = Create();
    // With the clock fixed, LastCheck can be compared exactly, and NextCheck is the same time plus
    // the 600 seconds of a full countdown.
    const TStatusTime now{1798985848, 3600};
    s.Clock = [now] { return now; };
    std::vector<TServiceState> told;
    QObject::connect(&s, &TCheckService::StatusChanged,
                     [&s, &told] { told.push_back(s.Status().State); });

    TServiceStatus status = s.Status();
    EXPECT_EQ(status.State, TServiceState::Stopped);
    ASSERT_EQ(status.Mailboxes.size(), 1u);
    // A mailbox given alone, without a name, is known by its settings group.
    EXPECT_EQ(status.Mailboxes[0].Name, "Email");
    EXPECT_EQ(status.Mailboxes[0].Count, std::nullopt);
    EXPECT_EQ(status.Mailboxes[0].LastCheck, std::nullopt);

    s.Start();
    ASSERT_TRUE(WaitChecksDone());
    apptest::Settle();
    status = s.Status();
    EXPECT_EQ(status.State, TServiceState::Running);
    // Unread and Error are left unset, so comparing the whole structure also requires that a good
    // POP3 check reports neither of them.
    TMailboxStatus expected;
    expected.Name = "Email";
    expected.Imap = false;
    expected.Count = 3;
    expected.LastCheck = now;
    expected.NextCheck = TStatusTime{now.Utc + 600, 3600};
    EXPECT_EQ(status.Mailboxes, std::vector<TMailboxStatus>{expected});
    // The start and the end of the check, each told once, after it happened.
    EXPECT_EQ(told, (std::vector<TServiceState>{TServiceState::Checking, TServiceState::Running}));

    s.Stop();
    apptest::Settle();
    EXPECT_EQ(told.back(), TServiceState::Stopped);
    // Stopping takes away the time of the next check but not the last count, which stays true
    // until another check replaces it.
    EXPECT_EQ(s.Status().Mailboxes[0].NextCheck, std::nullopt);
    EXPECT_EQ(s.Status().Mailboxes[0].Count, 3);

    // A failure: no count, the error as the log has it.
    ScriptedServer refusing({"-ERR \x1b[2Jgone"});
    Registry->SetServer(refusing.HostPort());
    s.CheckNow();
    ASSERT_TRUE(WaitChecksDone());
    apptest::Settle();
    status = s.Status();
    // The 3 of the earlier check must not survive a failure: an empty count says that the number
    // is not known, which 0 would not.
    EXPECT_EQ(status.Mailboxes[0].Count, std::nullopt);
    EXPECT_EQ(status.Mailboxes[0].Error, std::optional<std::string>("-ERR \\x1B[2Jgone"));
    EXPECT_EQ(Messages.at(Messages.size() - 2), "Error checking mail: -ERR \\x1B[2Jgone");
    const std::string json = ServiceStatus::Json(status);
    EXPECT_EQ(json.find("secret"), std::string::npos) << json;
    EXPECT_EQ(json.find("user"), std::string::npos) << json;

    // Sleep and the network are told as well.
    told.clear();
    s.PrepareForSleep();
    apptest::Settle();
    // Two changes happen here before events are handled, and they are told as one: the slot runs
    // later, reads the state as it is by then, and adds a single Running after Sleeping.
    s.Resumed();
    s.SetNetworkAvailable(false);
    apptest::Settle();
    EXPECT_EQ(told, (std::vector<TServiceState>{TServiceState::Sleeping, TServiceState::Running}));
    s.Timer()->stop();
}

// The status keeps both numbers of an IMAP mailbox, 9 messages and 2 unread, whereas LastResult
// gives the unread count for the same server reply.
TEST_F(ServiceTest, TheStatusOfAnIMAPMailboxHasItsMessagesAndUnreadCounts) {
    ScriptedServer server(
        {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] ready", "A1 OK in",
         "<raw>* STATUS INBOX (MESSAGES 9 UNSEEN 2 UIDNEXT 10 UIDVALIDITY 1)\r\nA2 OK done\r\n",
         "A3 OK bye"});
    Mailbox(server.HostPort());
    Registry->SetProtocol(ms::TmsMailProtocol::Imap);
    TCheckService& s = Create();
    s.StartCheck();
    ASSERT_TRUE(WaitChecksDone());
    const TMailboxStatus box = s.Status().Mailboxes.at(0);
    EXPECT_EQ(box.Imap, std::optional<bool>(true));
    EXPECT_EQ(box.Count, 9);
    EXPECT_EQ(box.Unread, 2);
    EXPECT_EQ(box.Error, std::nullopt);
    s.Timer()->stop();
}
