// popstat around the shared mailbox check: its output and exit codes, the trace, and what it
// sends.

#include "support/loopback.h"
#include "support/process.h"
#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using testsupport::ScriptedServer;
using Lines = std::vector<std::string>;

// popstat around the same check: its output and exit codes, and what a hostile server's text
// looks like on its standard error.
TEST(Popstat, OutputExitCodesAndEscapedServerText) {
    struct Case {
        const char* Name;
        Lines Script;
        std::vector<std::string> Args; // before HOST USER
        std::string Password;
        int Exit;
        std::string Out;
        std::string Err;
        Lines Sent;
    };
    const Case cases[] = {
        {"success",
         {"+OK ready", "+OK", "+OK", "+OK 3 1234", "+OK"},
         {},
         "p",
         0,
         "3 1234\n",
         "",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}},
        {"log-out refused: the count, then the error",
         {"+OK", "+OK", "+OK", "+OK 2 20", "-ERR no"},
         {},
         "p",
         1,
         "2 20\n",
         "-ERR no\n",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}},
        {"an empty password is sent",
         {"+OK", "+OK", "-ERR empty"},
         {},
         "",
         1,
         "",
         "-ERR empty\n",
         {"USER u\r\n", "PASS \r\n"}},
        {"escapes in a refusal",
         {"-ERR \x1b]52;c;aGk=\x07\x1b[2Jgone"},
         {},
         "p",
         1,
         "",
         "-ERR \\x1B]52;c;aGk=\\x07\\x1B[2Jgone\n",
         {}},
        {"C1 controls in a refusal, UTF-8 text kept",
         {"-ERR \x9B"
          "2J \xC2\x9B"
          "31m gr\xC3\xBC\xC3\x9F"},
         {},
         "p",
         1,
         "",
         "-ERR \\x9B2J \\xC2\\x9B31m gr\xC3\xBC\xC3\x9F\n",
         {}},
        {"escapes in the trace",
         {"+OK \x1b[2Jhi\x7f", "+OK", "+OK", "+OK 0 0", "+OK"},
         {"-v"},
         "p",
         0,
         "0 0\n",
         "S: +OK \\x1B[2Jhi\\x7F\nC: USER u\nS: +OK\nC: PASS ****\nS: +OK\nC: STAT\nS: +OK 0 "
         "0\nC: QUIT\nS: +OK\n",
         {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}},
        // What is read is the access token; its message never reaches the trace.
        {"--oauth2: the login with the token",
         {"+OK ready", "<raw>+OK\r\nSASL XOAUTH2\r\n.\r\n", "+OK", "+OK 3 1234", "+OK"},
         {"--oauth2", "-v"},
         "tok",
         0,
         "3 1234\n",
         "S: +OK ready\nC: CAPA\nS: +OK\nS: SASL XOAUTH2\nS: .\nC: AUTH XOAUTH2 ****\nS: "
         "+OK\nC: STAT\nS: +OK 3 1234\nC: QUIT\nS: +OK\n",
         {"CAPA\r\n", "AUTH XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHRvawEB\r\n", "STAT\r\n", "QUIT\r\n"}},
        {"--oauth2: a refused token",
         {"+OK ready", "<raw>+OK\r\nSASL XOAUTH2\r\n.\r\n",
          "+ eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=", "-ERR [AUTH] no"},
         {"--oauth2"},
         "tok",
         1,
         "",
         "The server refused the access token (invalid_token): -ERR [AUTH] no\n",
         {"CAPA\r\n", "AUTH XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHRvawEB\r\n", "\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedServer server(c.Script);
        std::vector<std::string> argv{POSTWATCH_POPSTAT, "--timeout", "10"};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        argv.push_back(server.HostPort());
        argv.push_back("u");
        const auto r = testsupport::RunProcess(argv, {"POPSTAT_PASSWORD"}, c.Password + "\n");
        EXPECT_EQ(r.ExitCode, c.Exit);
        EXPECT_EQ(r.Out, c.Out);
        EXPECT_EQ(r.Err, c.Err);
        EXPECT_EQ(server.Transcript(), c.Sent);
    }
}

// --oauth2 with an empty token tries nothing at all: no connection, not even the one the tool
// starts before it loads its check, and no fall-back to a password login.
TEST(Popstat, OAuth2WithoutATokenTriesNothing) {
    std::uint16_t port = 0;
    const int listener = testsupport::ListenOn(AF_INET, 4, port);
    const auto r = testsupport::RunProcess(
        {POSTWATCH_POPSTAT, "--oauth2", "127.0.0.1:" + std::to_string(port), "u"},
        {"POPSTAT_PASSWORD"}, "\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Access token is not specified\n");
    EXPECT_FALSE(testsupport::TookConnection(listener));
    ::close(listener);
}

// The tool connects first and loads its check after: alone, away from its check module, it has
// connected to the server (on the port its text names, in each form of it) by the time it says
// it cannot load the check.
TEST(Popstat, ConnectsBeforeItLoadsItsCheck) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("popstat-alone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path alone = dir / "popstat";
    std::filesystem::copy_file(POSTWATCH_POPSTAT, alone,
                               std::filesystem::copy_options::overwrite_existing);
    const struct {
        int Family;
        const char* Host; // the port follows
    } cases[] = {{AF_INET, "127.0.0.1:"}, {AF_INET, "localhost:"}, {AF_INET6, "[::1]:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host);
        std::uint16_t port = 0;
        int listener = -1;
        try {
            listener = testsupport::ListenOn(c.Family, 4, port);
        } catch (const std::runtime_error&) {
            continue; // no IPv6 loopback here
        }
        const auto r = testsupport::RunProcess({alone.string(), c.Host + std::to_string(port), "u"},
                                               {"POPSTAT_PASSWORD=p"});
        EXPECT_EQ(r.ExitCode, 1);
        EXPECT_EQ(r.Err.rfind("popstat: cannot load its check: ", 0), 0u) << r.Err;
        EXPECT_TRUE(testsupport::TookConnection(listener));
        ::close(listener);
    }
    std::filesystem::remove_all(dir);
}

// dual.test resolves to ::1 and then 127.0.0.1 when dualstack.sh runs this program.
TEST(Popstat, DualStackNameSkipsABlackHoledAddress) {
    using namespace std::chrono_literals;
    const char* host = std::getenv("POSTWATCH_DUAL_HOST");
    if (host == nullptr)
        GTEST_SKIP() << "needs POSTWATCH_DUAL_HOST (run through tests/net/dualstack.sh)";
    ScriptedServer server({"+OK ready", "+OK", "+OK", "+OK 3 1234", "+OK"});
    testsupport::FullListener hole(AF_INET6, server.Port());
    const auto start = std::chrono::steady_clock::now();
    const auto r =
        testsupport::RunProcess({POSTWATCH_POPSTAT, "--timeout", "20",
                                 std::string(host) + ":" + std::to_string(server.Port()), "u"},
                                {"POPSTAT_PASSWORD=p"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "3 1234\n");
    EXPECT_EQ(server.Transcript(), (Lines{"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"}));
    // The head start and a round trip, plus the start of a process: far from the time-out.
    EXPECT_LT(took, 5s);
}
