// Checks against a real POP3 server (a private Dovecot started for this test suite).

#include "pop/mspop.h"

#include "support/dovecot.h"
#include "support/process.h"
#include "support/qtapp.h"
#include "support/scriptedserver.h"

#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <tuple>
#include <unistd.h>

using namespace ms;
using testsupport::DovecotServer;

namespace {

// Created in SetUpTestSuite and shared by all the tests of DovecotTest. It stays empty when the
// DovecotServer constructor throws, which is the state SetUp checks for.
std::unique_ptr<DovecotServer> Server;
// What AddMessage returned for the single message of user "one". CountsAndSizes compares it with
// the size the client reports.
std::int64_t OneSize = 0;
std::int64_t ThreeSize = 0;

std::string Message(int n, std::size_t bodyLines) {
    std::string m = "From: sender@example.org\nTo: user@example.org\nSubject: test " +
                    std::to_string(n) + "\n\n";
    for (std::size_t i = 0; i < bodyLines; ++i)
        m += "line " + std::to_string(i) + " of message " + std::to_string(n) + "\n";
    return m;
}

// Runs each check in both client modes against one server, started once for the suite. The
// parameter is what SetBlocking receives: true for blocking.
class DovecotTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        testsupport::EnsureApp();
        // "empty" never gets a message, so it stands for a mailbox of zero. The password of
        // "three" contains a space and is accepted only if PASS carries it whole.
        Server = std::make_unique<DovecotServer>(std::vector<std::pair<std::string, std::string>>{
            {"empty", "pw-empty"}, {"one", "pw-one"}, {"three", "pw three"}});
        OneSize = Server->AddMessage("one", Message(1, 3));
        // The bodies have 10, 60 and 110 lines, so the three sizes differ and ThreeSize is right
        // only as their sum.
        for (int i = 0; i < 3; ++i)
            ThreeSize += Server->AddMessage("three", Message(i, 10 + 50 * i));
    }
    static void TearDownTestSuite() { Server.reset(); }
    // A fatal failure in SetUp keeps the test body from running, where Server would be
    // dereferenced.
    void SetUp() override { ASSERT_TRUE(Server) << "Dovecot did not start"; }

    // The -1 values mean "never assigned", which keeps a failed check apart from an empty mailbox,
    // whose count and size are 0. Error stays empty on success.
    struct Result {
        std::int32_t Count = -1;
        std::int64_t Size = -1;
        std::string Error;
    };

    // Runs one whole session with a new client. The host text carries the port too, as SetPort is
    // never called. Nothing is asserted in here; callers judge the Result, which also lets
    // OnAWorkerThread call it off the main thread.
    Result Check(const std::string& host, const std::string& user, const std::string& password) {
        Result r;
        TmsPOPClient client;
        client.SetBlocking(GetParam());
        client.SetTimeOut(10);
        client.SetHost(host);
        client.SetUserName(user);
        client.SetPassword(password);
        try {
            client.Login();
            // The fields are filled as the session goes on, so a failure in Logout would leave
            // Count and Size set beside the Error.
            r.Count = client.MessageCount();
            r.Size = client.MailboxSize();
            client.Logout();
        } catch (const Exception& e) {
            r.Error = e.Message();
        }
        return r;
    }
};

// Gives the suffix of the test name, as in Modes/DovecotTest.CountsAndSizes/Blocking. GoogleTest
// accepts only letters, digits and underscores here, and the names must differ.
std::string ModeName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Blocking" : "NonBlocking";
}

using testsupport::ProcessResult;

// Runs popstat with the arguments, the password in its environment (or none there) and the
// standard input given.
ProcessResult RunPopstat(const std::vector<std::string>& args, const std::string& password,
                         bool passwordInEnv, const std::string& input = "") {
    std::vector<std::string> argv{POSTWATCH_POPSTAT};
    argv.insert(argv.end(), args.begin(), args.end());
    // The bare name, without "=", is the form for no password in the environment; the password
    // argument is then ignored and input has to supply it.
    const std::string env = passwordInEnv ? "POPSTAT_PASSWORD=" + password : "POPSTAT_PASSWORD";
    return testsupport::RunProcess(argv, {env}, input);
}

} // namespace

TEST_P(DovecotTest, CountsAndSizes) {
    const Result empty = Check(Server->HostPort(), "empty", "pw-empty");
    EXPECT_EQ(empty.Error, "");
    EXPECT_EQ(empty.Count, 0);
    EXPECT_EQ(empty.Size, 0);
    const Result one = Check(Server->HostPort(), "one", "pw-one");
    EXPECT_EQ(one.Error, "");
    EXPECT_EQ(one.Count, 1);
    EXPECT_EQ(one.Size, OneSize);
    const Result three = Check(Server->HostPort(), "three", "pw three");
    EXPECT_EQ(three.Error, "");
    EXPECT_EQ(three.Count, 3);
    EXPECT_EQ(three.Size, ThreeSize);
}

TEST_P(DovecotTest, WrongPasswordGivesTheServersRefusal) {
    const Result r = Check(Server->HostPort(), "one", "wrong");
    // Still the initial value: the exception came before the count was assigned.
    EXPECT_EQ(r.Count, -1);
    EXPECT_EQ(r.Error, "-ERR [AUTH] Authentication failed.");
}

TEST_P(DovecotTest, NamedHostWithPort) {
    const Result r = Check("localhost:" + std::to_string(Server->Port()), "one", "pw-one");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Count, 1);
}

TEST_P(DovecotTest, OnAWorkerThread) {
    Result r;
    // The lambda writes to r by reference, so r may be read only after the thread has finished.
    QThread* worker = QThread::create([&] { r = Check(Server->HostPort(), "three", "pw three"); });
    worker->start();
    // The 20000 ms are twice the 10 s time-out that Check gives the client, so an ordinary
    // time-out would end up in r.Error and not fail here.
    ASSERT_TRUE(worker->wait(20000));
    // QThread::create leaves the thread object to its caller, and it may be deleted only once it
    // has finished.
    delete worker;
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Count, 3);
    EXPECT_EQ(r.Size, ThreeSize);
}

TEST_P(DovecotTest, PopstatEndToEnd) {
    std::vector<std::string> mode;
    if (!GetParam())
        mode.push_back("--non-blocking");
    // Takes the arguments by value and puts the mode option in front, so each call starts from its
    // own list. In blocking mode nothing is added, as popstat needs no option for it.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), mode.begin(), mode.end());
        return args;
    };

    ProcessResult ok = RunPopstat(with({Server->HostPort(), "three"}), "pw three", true);
    EXPECT_EQ(ok.ExitCode, 0) << ok.Err;
    EXPECT_EQ(ok.Out, "3 " + std::to_string(ThreeSize) + "\n");
    EXPECT_EQ(ok.Err, "");

    // The password from the first line of standard input.
    ProcessResult stdinPw =
        RunPopstat(with({Server->HostPort(), "empty"}), "", false, "pw-empty\nrest\n");
    EXPECT_EQ(stdinPw.ExitCode, 0) << stdinPw.Err;
    EXPECT_EQ(stdinPw.Out, "0 0\n");

    ProcessResult bad = RunPopstat(with({Server->HostPort(), "one"}), "wrong", true);
    // A failed check exits with 1, while wrong arguments exit with 2, as the Usage test shows.
    EXPECT_EQ(bad.ExitCode, 1);
    EXPECT_EQ(bad.Out, "");
    EXPECT_EQ(bad.Err, "-ERR [AUTH] Authentication failed.\n");

    ProcessResult verbose =
        RunPopstat(with({"-v", "--timeout", "5", Server->HostPort(), "one"}), "pw-one", true);
    EXPECT_EQ(verbose.ExitCode, 0) << verbose.Err;
    EXPECT_EQ(verbose.Out, "1 " + std::to_string(OneSize) + "\n");
    EXPECT_NE(verbose.Err.find("C: USER one\n"), std::string::npos) << verbose.Err;
    EXPECT_NE(verbose.Err.find("C: PASS ****\n"), std::string::npos) << verbose.Err;
    // Ties the reply directly to its command and checks the count of 1; the size is left to the
    // check of standard output.
    EXPECT_NE(verbose.Err.find("C: STAT\nS: +OK 1 "), std::string::npos) << verbose.Err;
    EXPECT_NE(verbose.Err.find("C: QUIT\n"), std::string::npos) << verbose.Err;
    // Searches the whole trace, so the password may not turn up in any other line either.
    EXPECT_EQ(verbose.Err.find("pw-one"), std::string::npos) << verbose.Err;
}

// Covers too few and too many operands, an unknown option, and a time-out that is zero, lacks its
// value or is not a number. A password is supplied each time, so its absence cannot be the cause
// of the failure.
TEST(Popstat, Usage) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"host"},
                                                 {"host", "user", "extra"},
                                                 {"--bogus", "h", "u"},
                                                 {"--timeout", "0", "h", "u"},
                                                 {"--timeout"},
                                                 {"h", "u", "--timeout", "x"}}) {
        const ProcessResult r = RunPopstat(args, "pw", true);
        EXPECT_EQ(r.ExitCode, 2) << testing::PrintToString(args);
        EXPECT_NE(r.Err.find("usage: popstat"), std::string::npos);
        EXPECT_EQ(r.Out, "");
    }
}

TEST(Popstat, RefusedConnection) {
    // Relies on nothing listening on port 1 of the loopback address.
    const ProcessResult r = RunPopstat({"127.0.0.1:1", "u"}, "pw", true);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "[10061] Connection refused\n");
}

TEST(Popstat, FailedLogoutStillPrintsTheCount) {
    // The replies answer, in order, the connection, USER, PASS, STAT and QUIT. The size 3000000000
    // is above 2147483647, so a signed 32-bit value could not hold it.
    testsupport::ScriptedServer server({"+OK", "+OK", "+OK", "+OK 2 3000000000", "-ERR not bye"});
    const ProcessResult r = RunPopstat({server.HostPort(), "u"}, "pw", true);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "2 3000000000\n"); // the full 64-bit size
    EXPECT_EQ(r.Err, "-ERR not bye\n");
}

namespace {

// A server that would hold popstat for longer than the runner lets it live (20 s), and what
// popstat says when it ends the check.
struct HostileServer {
    const char* Name;
    std::string Script;
    std::string Err;
};

// GoogleTest finds this through the namespace of HostileServer and prints the row's name instead
// of the raw bytes of the struct.
void PrintTo(const HostileServer& row, std::ostream* os) {
    *os << row.Name;
}

// The first row must end by the time-out although data keeps trickling in, so a limit that began
// again with each piece would not do. The second row must end with an error of its own, not the
// time-out.
const HostileServer HostileServers[] = {
    {"DrippedGreeting", "<drip>+OK slow", "Operation timed out\n"},
    {"EndlessGreetingLines", "<endless>+OK-more", "Error receiving data - server has misbehaved\n"},
};

// Each row in each mode (true: non-blocking) is a test of its own, so that their waits run side
// by side.
class PopstatHostileTest : public testing::TestWithParam<std::tuple<bool, HostileServer>> {};

// Joins mode and row, as in "Blocking_DrippedGreeting". True means non-blocking here, the reverse
// of DovecotTest's parameter.
std::string HostileName(const testing::TestParamInfo<PopstatHostileTest::ParamType>& info) {
    return std::string(std::get<0>(info.param) ? "NonBlocking" : "Blocking") + "_" +
           std::get<1>(info.param).Name;
}

} // namespace

TEST_P(PopstatHostileTest, AHostileServerCannotHoldTheCheck) {
    const auto& [nonBlocking, c] = GetParam();
    // The server's wait of 30000 ms is longer than the runner's 20 s, so popstat has to end the
    // check by itself; its own time-out is 2 s.
    testsupport::ScriptedServer server({c.Script}, {.WaitMs = 30000, .DripMs = 200});
    std::vector<std::string> args{"--timeout", "2", server.HostPort(), "u"};
    if (nonBlocking)
        args.insert(args.begin(), "--non-blocking");
    const ProcessResult r = RunPopstat(args, "pw", true);
    EXPECT_EQ(r.ExitCode, 1) << c.Script << nonBlocking;
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.Err) << nonBlocking;
}

// Two modes times two rows make four tests.
INSTANTIATE_TEST_SUITE_P(Popstat, PopstatHostileTest,
                         testing::Combine(testing::Bool(), testing::ValuesIn(HostileServers)),
                         HostileName);

INSTANTIATE_TEST_SUITE_P(Modes, DovecotTest, testing::Values(true, false), ModeName);
