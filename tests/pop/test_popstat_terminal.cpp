// popstat asked for its password at a terminal: a pseudo-terminal plays the person typing.

#include "support/scriptedserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using testsupport::ScriptedServer;

namespace {

// popstat on the slave side of a pseudo-terminal (its controlling terminal, standard input and
// standard error); its standard output goes to a pipe of its own.
class TerminalSession {
public:
    // If the pipe cannot be made, the constructor returns with FPid and FMaster still -1, and
    // Started() reports false.
    explicit TerminalSession(const std::vector<std::string>& Args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> argv{POSTWATCH_POPSTAT};
        argv.insert(argv.end(), Args.begin(), Args.end());
        // The pointers borrow the strings of argv, and the array ends with the null that execv
        // requires. Both are built before the fork, which leaves the child little to do before it
        // turns into popstat.
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // forkpty makes the slave side the child's controlling terminal and its streams 0, 1 and
        // 2; the child then points stream 1 at the pipe. The dup2 copy survives execv, while the
        // O_CLOEXEC originals close.
        FPid = ::forkpty(&FMaster, nullptr, nullptr, nullptr);
        if (FPid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::unsetenv("POPSTAT_PASSWORD");
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's copy of the write end closed, reading FOut can reach end of file once
        // the child is gone.
        FOut = out[0];
    }
    ~TerminalSession() {
        // A set FStatus means the child was already reaped. Its pid may belong to another process
        // by then, so it must be neither killed nor waited for again.
        if (FPid > 0 && !FStatus) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FMaster >= 0)
            ::close(FMaster);
        if (FOut >= 0)
            ::close(FOut);
    }

    bool Started() const { return FPid > 0 && FMaster >= 0; }

    // Everything the terminal showed so far.
    const std::string& Screen() const { return FScreen; }

    // Reads the terminal until Text shows, at most 10 s.
    bool WaitForScreen(const std::string& Text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (FScreen.find(Text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !ReadScreen(100))
                return FScreen.find(Text) != std::string::npos;
        }
        return true;
    }

    // Bytes written to the master reach the program as keyboard input. A failed assertion leaves
    // only this helper, not the calling test.
    void Type(const std::string& Keys) {
        ASSERT_EQ(::write(FMaster, Keys.data(), Keys.size()), static_cast<ssize_t>(Keys.size()));
    }

    // The terminal's local modes as the program left them (the master sees the slave's).
    tcflag_t LocalModes() const {
        termios t{};
        return ::tcgetattr(FMaster, &t) == 0 ? t.c_lflag : 0;
    }

    // Waits at most 10 s for the end, taking in the screen and standard output meanwhile.
    std::optional<int> WaitForExit() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!FStatus && std::chrono::steady_clock::now() < end) {
            // Reading the screen between the checks keeps popstat from blocking on a terminal
            // nobody empties.
            ReadScreen(20);
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended.
            // The raw status is kept, so callers need WIFEXITED and the like to read it.
            if (::waitpid(FPid, &status, WNOHANG) == FPid)
                FStatus = status;
        }
        // Text written just before the end may still sit in the terminal, so it is drained without
        // waiting.
        while (ReadScreen(0)) {
        }
        char buf[256];
        ssize_t n;
        while ((n = ::read(FOut, buf, sizeof buf)) > 0)
            FStdout.append(buf, static_cast<std::size_t>(n));
        return FStatus;
    }
    const std::string& Stdout() const { return FStdout; }

private:
    // False means that nothing came within Ms or that the terminal gave an end or an error;
    // callers cannot tell which.
    bool ReadScreen(int Ms) {
        pollfd p{FMaster, POLLIN, 0};
        if (::poll(&p, 1, Ms) <= 0)
            return false;
        char buf[256];
        const ssize_t n = ::read(FMaster, buf, sizeof buf);
        if (n <= 0)
            return false;
        FScreen.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t FPid = -1;
    int FMaster = -1;
    int FOut = -1;
    // Empty until WaitForExit has reaped the child.
    std::optional<int> FStatus;
    std::string FScreen;
    std::string FStdout;
};

TEST(PopstatAtATerminal, PromptsOnTheTerminalAndNeverShowsThePassword) {
    // The greeting goes out on accept, and each later entry answers one client line. The fourth,
    // "+OK 2 345", supplies the "2 345" expected on standard output.
    ScriptedServer server({"+OK ready", "+OK", "+OK Logged in.", "+OK 2 345", "+OK bye"});
    TerminalSession session({server.HostPort(), "alice"});
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitForScreen("Password: ")) << session.Screen();
    // This relies on popstat turning echo off before it writes the prompt.
    EXPECT_FALSE(session.LocalModes() & ECHO);
    session.Type("s3cret pass\n");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << session.Screen();
    EXPECT_EQ(session.Stdout(), "2 345\n");
    // An echoing terminal would send the typed keys back to the master, so they would turn up in
    // Screen().
    EXPECT_EQ(session.Screen().find("s3cret"), std::string::npos) << session.Screen();
    // The line the person typed is the password the server got, whole.
    const std::vector<std::string>& sent = server.Transcript();
    // Transcript() waits for the session to end, so the list is complete. The size check guards
    // the index below.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "PASS s3cret pass\r\n");
    // The terminal echoes again afterwards.
    EXPECT_TRUE(session.LocalModes() & ECHO);
}

TEST(PopstatAtATerminal, WithOAuth2ItAsksForTheAccessToken) {
    // The raw entry packs a reply of several lines into one script step, so it uses up just one
    // client line and the AUTH line lands in sent[1].
    ScriptedServer server(
        {"+OK ready", "<raw>+OK\r\nSASL XOAUTH2\r\n.\r\n", "+OK", "+OK 2 345", "+OK bye"});
    TerminalSession session({"--oauth2", server.HostPort(), "u"});
    ASSERT_TRUE(session.Started());
    ASSERT_TRUE(session.WaitForScreen("Access token: ")) << session.Screen();
    EXPECT_FALSE(session.LocalModes() & ECHO);
    session.Type("tok\n");
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << session.Screen();
    EXPECT_EQ(session.Stdout(), "2 345\n");
    const std::vector<std::string>& sent = server.Transcript();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "AUTH XOAUTH2 dXNlcj11AWF1dGg9QmVhcmVyIHRvawEB\r\n"); // user=u, Bearer tok
}

TEST(PopstatAtATerminal, CtrlCAtThePromptPutsTheTerminalBack) {
    // No scripted server runs here: the session has to reach the prompt without one.
    TerminalSession session({"127.0.0.1:1", "alice"});
    ASSERT_TRUE(session.Started());
    const tcflag_t before = session.LocalModes();
    // The snapshot serves as the reference for the end of the test, so it must show echo still on.
    ASSERT_TRUE(before & ECHO);
    ASSERT_TRUE(session.WaitForScreen("Password: ")) << session.Screen();
    EXPECT_FALSE(session.LocalModes() & ECHO);
    session.Type("half");
    session.Type("\x03"); // the terminal turns it into SIGINT
    const std::optional<int> status = session.WaitForExit();
    ASSERT_TRUE(status.has_value());
    // Popstat has to die of the signal itself; catching it and exiting with a code would fail
    // here.
    ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    // All local modes are compared, not just ECHO.
    EXPECT_EQ(session.LocalModes(), before);
    EXPECT_EQ(session.Screen().find("half"), std::string::npos) << session.Screen();
    EXPECT_EQ(session.Stdout(), "");
}

} // namespace
