#include "secretinput.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace tools {

namespace {

constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs; written before the handlers are installed.
struct termios Saved {};
volatile sig_atomic_t InputFd = -1;

extern "C" void RestoreAndResend(int Signal) {
    if (InputFd >= 0)
        ::tcsetattr(InputFd, TCSANOW, &Saved);
    ::signal(Signal, SIG_DFL);
    ::raise(Signal);
}

void WriteAll(int Fd, const char* Data, std::size_t Size) {
    while (Size > 0) {
        const ssize_t n = ::write(Fd, Data, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
}

// The terminal standard input is, opened for writing; -1 when it cannot be.
int OpenTerminalForWriting() {
    char name[256];
    if (::ttyname_r(STDIN_FILENO, name, sizeof name) != 0)
        return -1;
    return ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

} // namespace

std::optional<std::string> ReadSecretFromTerminal(const std::string& Prompt) {
    if (::isatty(STDIN_FILENO) != 1)
        return std::nullopt;
    struct termios saved {};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0)
        return std::nullopt;

    Saved = saved;
    InputFd = STDIN_FILENO;
    struct sigaction action {};
    action.sa_handler = RestoreAndResend;
    sigemptyset(&action.sa_mask);
    struct sigaction previous[std::size(Signals)]{};
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &action, &previous[i]);

    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    quiet.c_lflag |= ICANON;
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);

    const int out = OpenTerminalForWriting();
    const int promptFd = out >= 0 ? out : STDERR_FILENO;
    WriteAll(promptFd, Prompt.data(), Prompt.size());

    std::string line;
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 1;
        if (n <= 0 || c == '\n')
            break;
        line.push_back(c);
    }
    // The terminal echoed the end of the line itself; after Ctrl+D the next output needs one.
    if (!ended)
        WriteAll(promptFd, "\n", 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();

    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        ::sigaction(Signals[i], &previous[i], nullptr);
    InputFd = -1;
    if (out >= 0)
        ::close(out);
    return line;
}

std::string ReadToolPassword(const char* EnvName, const std::string& Prompt) {
    if (const char* env = std::getenv(EnvName)) {
        std::string p = env;
        ::unsetenv(EnvName);
        return p;
    }
    // Typed at a terminal: prompted for and never shown.
    if (std::optional<std::string> typed = ReadSecretFromTerminal(Prompt))
        return *typed;
    // Through C's standard input: the C++ streams would set up their locales for this one line.
    std::string line;
    for (int c = std::getc(stdin); c != EOF && c != '\n'; c = std::getc(stdin))
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace tools
