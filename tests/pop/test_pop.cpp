/*
 * Runs the POP3 client TmsPOPClient against scripted servers on the loopback interface and
 * compares the outcome, the error text and the exact lines sent, in blocking and in non-blocking
 * mode. Check plays a whole session and folds whatever was raised into an Outcome, so that tests
 * compare plain values instead of catching exceptions. A script starts with the greeting and its
 * later entries answer the client's lines in turn, which is why an expected transcript stops where
 * the script fails. Tests that reuse a client, or need a single call of it, drive it directly.
 */
#include "pop/mspop.h"

#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <functional>
#include <optional>
#include <ostream>
#include <tuple>

using namespace ms;
using testsupport::ScriptedServer;

namespace {

using Lines = std::vector<std::string>;

enum class Mode { Blocking, NonBlocking };

// What a check sends when it gets as far as QUIT. It is the expected transcript even where the
// answer to QUIT is a refusal, a reset or a time-out, because the command has left by then.
const Lines FullCheck{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"};

struct Outcome {
    // An empty optional tells a failed Login from a mailbox with 0 messages.
    std::optional<std::int32_t> Count; // set when Login returned
    std::int64_t Size = 0;
    std::string Error; // message of what was raised, empty when nothing was
    // Names the handler in Check that took the exception, not its exact type: an EmsLoginError is
    // recorded as "EmsServerError", and LoginRefused tells the two apart.
    std::string ErrorClass;
    bool LoginRefused = false; // what was raised is an EmsLoginError
};

// The checker's sequence: SetHost, Login, MessageCount, Logout (only after Login returned).
Outcome Check(const std::string& host, Mode mode, std::int32_t timeOut = 60,
              const std::function<void(TmsPOPClient&)>& prepare = {}) {
    Outcome o;
    TmsPOPClient client;
    client.SetBlocking(mode == Mode::Blocking);
    client.SetTimeOut(timeOut);
    client.SetHost(host);
    client.SetUserName("u");
    client.SetPassword("p");
    // Runs after the defaults and before Login, so a test can replace the password or hook the
    // events. The client is destroyed before Check returns, so callbacks may hold references to
    // the test's locals.
    if (prepare)
        prepare(client);
    // Handlers are tried from top to bottom. The one for Exception has to stay last, as it would
    // also take the server and socket errors and their class would be lost.
    try {
        client.Login();
        // Stored before Logout, so that the numbers survive an error there: after "+OK 1 1" and a
        // refused QUIT the outcome holds Count 1 together with the error.
        o.Count = client.MessageCount();
        o.Size = client.MailboxSize();
        client.Logout();
    } catch (const EmsServerError& e) {
        o.Error = e.Message(), o.ErrorClass = "EmsServerError";
        // The pointer form of the cast gives null for another type, where the reference form would
        // throw inside the handler.
        o.LoginRefused = dynamic_cast<const EmsLoginError*>(&e) != nullptr;
    } catch (const EWinsockError& e) {
        o.Error = e.Message(), o.ErrorClass = "EWinsockError";
    } catch (const EConvertError& e) {
        o.Error = e.Message(), o.ErrorClass = "EConvertError";
    } catch (const EmsTimedOutError& e) {
        o.Error = e.Message(), o.ErrorClass = "EmsTimedOutError";
    } catch (const EmsTooMuchDataError& e) {
        o.Error = e.Message(), o.ErrorClass = "EmsTooMuchDataError";
    } catch (const Exception& e) {
        o.Error = e.Message(), o.ErrorClass = "Exception";
    }
    return o;
}

class POPTest : public testing::TestWithParam<Mode> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }
};

std::string ModeName(const testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Blocking ? "Blocking" : "NonBlocking";
}

// Descriptors this process holds open.
int OpenDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    // The caller asserts that its first count is above 0, so a failure here ends that test instead
    // of passing as a number.
    if (d == nullptr)
        return -1;
    // The count takes in the entries "." and ".." and the descriptor opened for the listing
    // itself, so it is three too high. Only the difference between two calls means something.
    int n = 0;
    while (::readdir(d) != nullptr)
        ++n;
    ::closedir(d);
    return n;
}

// Accepts Count connections one after another and refuses each with a -ERR greeting.
class RefusingServer {
public:
    explicit RefusingServer(int Count) {
        // The socket listens and FPort is set before the thread starts, so the thread finds a
        // valid FListen and HostPort can be used as soon as the constructor returns.
        FListen = testsupport::ListenOnLoopback(4, FPort);
        FThread = std::thread([this, Count] {
            for (int i = 0; i < Count; ++i) {
                // Each wait is limited to 10 s, so the thread ends, and Join returns, even when
                // fewer than Count connections arrive.
                pollfd p{FListen, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                    return;
                // Each connection is closed before the next is accepted, so this side holds at
                // most one at a time. The greeting is 11 bytes with its CR LF, and MSG_NOSIGNAL
                // keeps a client that has already gone from killing the process with SIGPIPE.
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                ::send(fd, "-ERR busy\r\n", 11, MSG_NOSIGNAL);
                ::close(fd);
            }
        });
    }
    // The thread still polls FListen, so it must have ended before the descriptor is closed and
    // its number can be reused.
    ~RefusingServer() {
        Join();
        ::close(FListen);
    }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(FPort); }
    // Can be called more than once: a test joins early to know that the last connection is closed,
    // and the destructor then finds nothing to join.
    void Join() {
        if (FThread.joinable())
            FThread.join();
    }

private:
    int FListen = -1;
    std::uint16_t FPort = 0;
    std::thread FThread;
};

} // namespace

TEST_P(POPTest, CompleteCheckTranscript) {
    // The same dialogue under three feeds. How the replies are cut up or which line end they use
    // must change neither the result nor what the client sends.
    const ScriptedServer::Options feeds[] = {{}, {.OneByte = true}, {.LfOnly = true}};
    for (const auto& feed : feeds) {
        ScriptedServer server({"+OK ready", "+OK", "+OK Logged in.", "+OK 3 1234", "+OK bye"},
                              feed);
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.Error, "");
        // Comparing the optional with a number also fails when it is empty, so this proves that
        // Login returned.
        EXPECT_EQ(o.Count, 3);
        EXPECT_EQ(o.Size, 1234);
        EXPECT_EQ(server.Transcript(), FullCheck) << feed.OneByte << feed.LfOnly;
    }
}

TEST_P(POPTest, MultiLineGreeting) {
    // A hyphen after the code marks a line that has a successor. The client must read all three
    // lines before USER; a line left over would be taken for the reply to a later command, and the
    // numbers would come from the wrong one.
    ScriptedServer server(
        {"<raw>+OK-first\r\n+OK-second\r\n+OK last\r\n", "+OK", "+OK", "+OK 0 0", "+OK"});
    const Outcome o = Check(server.HostPort(), GetParam());
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(o.Count, 0);
    EXPECT_EQ(server.Transcript(), FullCheck);
}

TEST_P(POPTest, FailureTable) {
    // Each row stops the dialogue one step later or in another way. Sent shows that after a failed
    // login nothing more goes out, not even QUIT. Replies count as refused when they do not begin
    // with "+", so "OK ready" fails like "-ERR busy". In the last row 5000 bytes arrive without a
    // line end, more than the client is willing to buffer.
    const struct {
        Lines Script;
        const char* ErrorClass;
        const char* Error;
        Lines Sent;
    } cases[] = {
        {{"-ERR busy"}, "EmsServerError", "-ERR busy", {}},
        {{"OK ready"}, "EmsServerError", "OK ready", {}},
        {{"+OK", "-ERR no such user"}, "EmsServerError", "-ERR no such user", {"USER u\r\n"}},
        {{"+OK", "+OK", "-ERR invalid password"},
         "EmsServerError",
         "-ERR invalid password",
         {"USER u\r\n", "PASS p\r\n"}},
        {{"+OK", "+OK", "+OK", "-ERR locked"},
         "EmsServerError",
         "-ERR locked",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n"}},
        {{"+OK", "+OK", "+OK", "+OK 1 1", "-ERR not bye"},
         "EmsServerError",
         "-ERR not bye",
         FullCheck},
        // Closed before answering: the message says so.
        {{"<now><close>"},
         "EmsServerError",
         "The server closed the connection before its greeting",
         {}},
        {{"+OK", "<close>"}, "EmsServerError", "The server closed the connection", {"USER u\r\n"}},
        {{"+OK", "<reset>"}, "EWinsockError", "[10054] Connection reset by peer", {"USER u\r\n"}},
        {{"+OK", "+OK", "+OK", "+OK x 1"},
         "EConvertError",
         "'x' is not a valid integer value",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n"}},
        {{"<raw>" + std::string(5000, 'a')},
         "EmsTooMuchDataError",
         "Buffer is full. Will disconnect.",
         {}},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.Script);
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.ErrorClass, c.ErrorClass) << c.Script.back();
        EXPECT_EQ(o.Error, c.Error) << c.Script.back();
        // Compared after Check has returned, when the client has sent all it is going to send.
        EXPECT_EQ(server.Transcript(), c.Sent) << c.Script.back();
    }
}

TEST_P(POPTest, OnlyARefusedUserOrPasswordIsALoginError) {
    // The first entry spells out its type so that the list's element type can be deduced; the
    // others can then be bare braces. Only "-ERR" in answer to USER or PASS speaks about the
    // credentials. A busy greeting, a lost connection and a refused STAT do not, so a caller must
    // not take them for a wrong password.
    for (auto [script, login] : {std::pair<Lines, bool>{{"-ERR busy"}, false},
                                 {{"+OK", "-ERR no such user"}, true},
                                 {{"+OK", "+OK", "-ERR invalid password"}, true},
                                 {{"+OK", "+OK", "<close>"}, false},
                                 {{"+OK", "+OK", "+OK", "-ERR locked"}, false}}) {
        ScriptedServer server(script);
        const Outcome o = Check(server.HostPort(), GetParam());
        EXPECT_EQ(o.ErrorClass, "EmsServerError") << script.back();
        EXPECT_EQ(o.LoginRefused, login) << script.back();
    }
}

TEST_P(POPTest, ResetInsteadOfQuitReplyIsTolerated) {
    // The same reset in answer to USER is an EWinsockError in FailureTable. Here the numbers are
    // already in, so Logout swallows it and still has to run the disconnect once.
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 2 20", "<reset>"});
    int disconnected = 0;
    const Outcome o = Check(server.HostPort(), GetParam(), 60, [&](TmsPOPClient& c) {
        c.OnDisconnected = [&](QObject*) { ++disconnected; };
    });
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(o.Count, 2);
    EXPECT_EQ(disconnected, 1); // Disconnect ran
    EXPECT_EQ(server.Transcript(), FullCheck);
}

TEST_P(POPTest, PasswordNeverTraced) {
    ScriptedServer server({"+OK", "+OK", "-ERR [AUTH] bad"});
    Lines trace;
    const Outcome o = Check(server.HostPort(), GetParam(), 60, [&](TmsPOPClient& c) {
        // Replaces the "p" that Check has set, which would be too short to look for in a trace.
        c.SetPassword("hunter2-secret");
        c.OnTrace = [&](QObject*, bool out, const std::string& line) {
            trace.push_back((out ? "C: " : "S: ") + line);
        };
    });
    EXPECT_EQ(o.Error, "-ERR [AUTH] bad");
    EXPECT_EQ(trace,
              (Lines{"S: +OK", "C: USER u", "S: +OK", "C: PASS ****", "S: -ERR [AUTH] bad"}));
    // The mask is for the trace alone; the server must still get the real password.
    EXPECT_EQ(server.Transcript(), (Lines{"USER u\r\n", "PASS hunter2-secret\r\n"}));
}

TEST_P(POPTest, RunsOnAWorkerThread) {
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 7 700", "+OK"}, {.OneByte = true});
    Outcome o;
    const std::string host = server.HostPort();
    // The worker writes to o and the test reads it only after wait has returned, so the two do not
    // touch it at once. The QThread may be deleted only after it has finished.
    QThread* worker = QThread::create([&] { o = Check(host, GetParam()); });
    worker->start();
    ASSERT_TRUE(worker->wait(10000));
    delete worker;
    EXPECT_EQ(o.Error, "");
    EXPECT_EQ(o.Count, 7);
    EXPECT_EQ(server.Transcript(), FullCheck);
}

TEST_P(POPTest, ConnectFailures) {
    // Relies on nothing listening on port 1 of the loopback interface.
    const Outcome refused = Check("127.0.0.1:1", GetParam());
    EXPECT_EQ(refused.Error, "[10061] Connection refused");
    // The top-level name "invalid" is reserved and does not resolve.
    const Outcome unknown = Check("no-such-host.invalid", GetParam());
    EXPECT_EQ(unknown.ErrorClass, "EWinsockError");
    // A test for the prefix: it accepts 11001 (host not found) as well as 11002 (try again), since
    // the resolver's answer depends on the machine's network.
    EXPECT_EQ(unknown.Error.rfind("[1100", 0), 0u) << unknown.Error;
}

TEST_P(POPTest, TheNextCheckOfTheSameClientRunsAsUsual) {
    TmsPOPClient client;
    client.SetBlocking(GetParam() == Mode::Blocking);
    client.SetTimeOut(2);
    client.SetUserName("u");
    client.SetPassword("p");
    // With DripMs at 200, far below the time-out of 2 s, data keeps coming and only the deadline
    // for the connection as a whole can end this login.
    ScriptedServer slow({"+OK", "+OK", "<drip>+OK slow"}, {.DripMs = 200});
    client.SetHost(slow.HostPort());
    EXPECT_THROW(client.Login(), EmsTimedOutError);
    // Each connection has a deadline of its own (and the next Connect ends the slow one).
    ScriptedServer server({"+OK", "+OK", "+OK", "+OK 6 60", "+OK"});
    // No Logout or Disconnect comes before this, so the client still has the timed-out connection
    // when it is given the new host.
    client.SetHost(server.HostPort());
    client.Login();
    EXPECT_EQ(client.MessageCount(), 6);
    client.Logout();
    EXPECT_EQ(server.Transcript(), FullCheck);
}

TEST_P(POPTest, AReusedClientHoldsAtMostOneSocket) {
    // Failed logins leave the socket open (connected after a refused greeting, unconnected
    // after a refused connect); the next Connect must close it before it makes a new one.
    Check("127.0.0.1:1", GetParam()); // the thread's event machinery exists from here on
    // Created before the first count, so that its listening socket is part of both sides of the
    // comparison.
    RefusingServer server(100);
    const int before = OpenDescriptors();
    ASSERT_GT(before, 0);
    // Held by pointer so that the client can be destroyed before the last count, which must be
    // back at the starting value.
    auto client = std::make_unique<TmsPOPClient>();
    client->SetBlocking(GetParam() == Mode::Blocking);
    client->SetUserName("u");
    client->SetPassword("p");
    std::vector<std::string> errors;
    for (int i = 0; i < 200; ++i) {
        // The first 100 logins are refused by the greeting, the other 100 by the connect itself,
        // so both kinds of leftover socket are replaced many times.
        client->SetHost(i < 100 ? server.HostPort() : "127.0.0.1:1");
        try {
            client->Login();
        } catch (const Exception& e) {
            errors.push_back(e.Message());
        }
        // After the 100th login the server thread has nothing left to accept. Joining it makes
        // sure that its last accepted descriptor is closed and cannot disturb the count below.
        if (i == 99)
            server.Join();
    }
    // One error per login: a single attempt that succeeded, or was cut short, would show here.
    ASSERT_EQ(errors.size(), 200u);
    EXPECT_EQ(errors.front(), "-ERR busy");
    EXPECT_EQ(errors.back(), "[10061] Connection refused");
    EXPECT_LE(OpenDescriptors(), before + 1); // the last socket only
    client.reset();
    EXPECT_EQ(OpenDescriptors(), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, POPTest, testing::Values(Mode::Blocking, Mode::NonBlocking),
                         ModeName);

// The time-out tables: each row in each mode is a test of its own, so that their waits run side
// by side.
namespace {

// Row needs a Name, which becomes part of the test's name. GetParam is qualified because the base
// class depends on the template parameter, and an unqualified name would not be looked up there.
template <typename Row> class POPRowTest : public testing::TestWithParam<std::tuple<Mode, Row>> {
protected:
    void SetUp() override { testsupport::EnsureApp(); }
    static Mode ModeOf() { return std::get<0>(POPRowTest::GetParam()); }
    static const Row& RowOf() { return std::get<1>(POPRowTest::GetParam()); }
};

// Gives names such as "Blocking_AtTheGreeting". GoogleTest accepts only letters, digits and
// underscores and wants each name once per suite, so a new row's Name must keep to that.
template <typename Row>
std::string ModeAndRowName(const testing::TestParamInfo<std::tuple<Mode, Row>>& info) {
    return std::string(std::get<0>(info.param) == Mode::Blocking ? "Blocking" : "NonBlocking") +
           "_" + std::get<1>(info.param).Name;
}

// A server that stops answering, and where.
struct Silence {
    const char* Name;
    Lines Script;
};

// In the second row the two "+OK" answer the connection and USER, so the silence falls where the
// reply to PASS is due.
const Silence Silences[] = {
    {"AtTheGreeting", {"<silent>"}},
    {"AfterTheUserName", {"+OK", "+OK", "<silent>"}},
};

// With a time-out of 2 s no silence of these servers is long enough (the non-blocking count has
// one-second steps), but the check as a whole ends after four time-outs; a reply of endless
// continuation lines ends at the line bound.
struct Hostile {
    const char* Name;
    Lines Script;
    const char* Error;
    // Set only for DrippedQuitReply: its Login had returned with 5 messages before the reply to
    // QUIT began to drip.
    std::optional<std::int32_t> Count;
    Lines Sent;
};

const Hostile HostileServers[] = {
    {"DrippedGreeting", {"<drip>+OK slow"}, "Operation timed out", {}, {}},
    {"DrippedQuitReply",
     {"+OK", "+OK", "+OK", "+OK 5 50", "<drip>+OK bye"},
     "Operation timed out",
     5,
     FullCheck},
    {"EndlessGreetingLines",
     {"<endless>+OK-more"},
     "Error receiving data - server has misbehaved",
     {},
     {}},
};

// The row's name where a failure shows the parameter.
void PrintTo(const Silence& row, std::ostream* os) {
    *os << row.Name;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Hostile; otherwise a failure would show the row as raw bytes.
void PrintTo(const Hostile& row, std::ostream* os) {
    *os << row.Name;
}

} // namespace

using POPSilenceTest = POPRowTest<Silence>;

TEST_P(POPSilenceTest, SilentServerTimesOut) {
    ScriptedServer server(RowOf().Script);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Check(server.HostPort(), ModeOf(), 1);
    EXPECT_EQ(o.ErrorClass, "EmsTimedOutError");
    EXPECT_EQ(o.Error, "Operation timed out");
    // The time-out is 1 s. The rest is slack for a loaded machine and for the one-second steps of
    // the non-blocking count, yet too little for two further time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

INSTANTIATE_TEST_SUITE_P(Modes, POPSilenceTest,
                         testing::Combine(testing::Values(Mode::Blocking, Mode::NonBlocking),
                                          testing::ValuesIn(Silences)),
                         ModeAndRowName<Silence>);

using POPHostileTest = POPRowTest<Hostile>;

TEST_P(POPHostileTest, TheWholeCheckIsBounded) {
    using namespace std::chrono_literals;
    const Hostile& c = RowOf();
    // WaitMs is well above the 12 s allowed below, and DripMs well below the client's time-out of
    // 2 s.
    ScriptedServer server(c.Script, {.WaitMs = 30000, .DripMs = 200});
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Check(server.HostPort(), ModeOf(), 2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.Error, c.Error);
    EXPECT_EQ(o.Count, c.Count);
    // Four time-outs of 2 s make a deadline of 8 s, which leaves 4 s of slack here and half a
    // second in the lower bound below. The endless greeting has no lower bound, as it ends by the
    // number of lines and not by time.
    EXPECT_LT(took, 12s);
    if (c.Script.back().rfind("<drip>", 0) == 0) {
        EXPECT_GE(took, 7500ms); // the deadline, not a time-out of inactivity
    }
    EXPECT_EQ(server.Transcript(), c.Sent);
}

INSTANTIATE_TEST_SUITE_P(Modes, POPHostileTest,
                         testing::Combine(testing::Values(Mode::Blocking, Mode::NonBlocking),
                                          testing::ValuesIn(HostileServers)),
                         ModeAndRowName<Hostile>);

TEST(POPClient, StatReplies) {
    // After the first four characters the count runs to the next space and the size to the one
    // after it or to the end. "+OK 5 " thus gives 5 and then an empty size, while the second space
    // in "+OK  5 10" makes the count itself empty. Without a space after the count neither number
    // is set.
    const struct {
        const char* Reply;
        std::int32_t Count;
        std::int64_t Size;
        const char* Error;
    } cases[] = {
        {"+OK 3 1234", 3, 1234, ""},
        {"+OK 3 1234 extra words", 3, 1234, ""},
        {"+OK 0 0", 0, 0, ""},
        {"+OK 5", 0, 0, ""}, // no size: both stay
        {"+", 0, 0, ""},
        {"+OK 5 ", 5, 0, "'' is not a valid integer value"}, // the count is already set
        {"+OK  5 10", 0, 0, "'' is not a valid integer value"},
        {"+OK 2 5000000000", 2, 5000000000LL, ""}, // over 2 GiB
        {"+OK 1 x", 1, 0, "'x' is not a valid integer value"},
        {"+OK:9 9", 9, 9, ""}, // exactly four characters go, whatever they are
    };
    testsupport::EnsureApp();
    for (const auto& c : cases) {
        ScriptedServer server({"+OK", c.Reply});
        // A new client for each row, so that numbers left by an earlier reply cannot pass for
        // those of this one.
        TmsPOPClient client;
        client.SetBlocking(true);
        client.SetHost(server.HostPort());
        client.Connect();
        std::string greeting;
        // Takes the greeting off the connection by hand, since Login is not used here; otherwise
        // GetStatus would read it as the reply to STAT.
        client.ReadLine(greeting);
        std::string error;
        try {
            client.GetStatus();
        } catch (const EConvertError& e) {
            error = e.Message();
        }
        EXPECT_EQ(error, c.Error) << c.Reply;
        EXPECT_EQ(client.MessageCount(), c.Count) << c.Reply;
        EXPECT_EQ(client.MailboxSize(), c.Size) << c.Reply;
    }
}

TEST(POPClient, ReplyCodeAndDefaults) {
    TmsPOPClient c;
    // The first character decides: "+" gives 1, "-" gives -1, anything else and the empty string
    // 0.
    EXPECT_EQ(c.ReplyCode(""), 0);
    EXPECT_EQ(c.ReplyCode("+"), 1);
    EXPECT_EQ(c.ReplyCode("+OK ready"), 1);
    EXPECT_EQ(c.ReplyCode("-ERR"), -1);
    EXPECT_EQ(c.ReplyCode("OK"), 0);
    EXPECT_EQ(c.Port(), 110);
    EXPECT_EQ(c.DefaultPort(), 110);
    EXPECT_EQ(c.MessageCount(), 0);
    EXPECT_EQ(c.MailboxSize(), 0);
    c.SetHost("mail.example:1110");
    EXPECT_EQ(c.Port(), 1110);
    // A host without a port goes back to 110 and does not keep the 1110 of the call before.
    c.SetHost("mail.example");
    EXPECT_EQ(c.Port(), 110);
    c.SetHost("mail.example:abc");
    EXPECT_EQ(c.Port(), 110);
    // The part after the colon is cut off even when it is not a number.
    EXPECT_EQ(c.Host().str(), "mail.example");
}

TEST(POPClient, MailMessageIsClearedWhenTheMessageGoesAway) {
    TmsPOPClient client;
    EXPECT_EQ(client.MailMessage(), nullptr);
    auto* message = new TmsMessage;
    client.SetMailMessage(message);
    EXPECT_EQ(client.MailMessage(), message);
    // The test deletes the message itself: the client only refers to it and must notice that it is
    // gone.
    delete message;
    EXPECT_EQ(client.MailMessage(), nullptr);

    // A message owned by another component goes away with its owner.
    auto* owner = new QObject;
    client.SetMailMessage(new TmsMessage(owner));
    EXPECT_NE(client.MailMessage(), nullptr);
    delete owner;
    EXPECT_EQ(client.MailMessage(), nullptr);
}
