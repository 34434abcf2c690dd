/*
 * Controls a test mail server by running a script once for each action: start, add, seen and stop.
 * The constructors all lead to Start, which makes a temporary folder, passes the script its
 * options and users, and reads the ports from its output. FDir then identifies the server in every
 * later command, so the folder must outlive the stop command in the destructor. Run does the
 * spawning for all of them and turns a failed script into an exception.
 */
#include "dovecot.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#ifndef POSTWATCH_DOVECOT_FIXTURE
#error "POSTWATCH_DOVECOT_FIXTURE must name dovecot-fixture.sh"
#endif

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

std::string DovecotServer::Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{POSTWATCH_DOVECOT_FIXTURE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is captured; the script's error messages go wherever the test's own do.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns an error number, and on failure there is no child to wait for.
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot run " + all[0]);
    }
    std::string output;
    char buf[512];
    ssize_t n;
    // Reading ends when the last copy of the write end closes, so a process the script leaves
    // running must not hold on to its standard output.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        output.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(all[0] + " " + args.at(0) + " failed");
    return output;
}

DovecotServer::DovecotServer(const std::vector<std::pair<std::string, std::string>>& users) {
    Start(users, nullptr);
}

DovecotServer::DovecotServer(const std::vector<std::pair<std::string, std::string>>& users,
                             const TlsFiles& tls) {
    Start(users, &tls);
}

DovecotServer::DovecotServer(const std::vector<std::pair<std::string, std::string>>& users,
                             const TlsFiles* tls, TProtocol protocol, bool proxied) {
    Start(users, tls, protocol, proxied);
}

void DovecotServer::Start(const std::vector<std::pair<std::string, std::string>>& users,
                          const TlsFiles* tls, TProtocol protocol, bool proxied) {
    std::string templ = (fs::temp_directory_path() / "pw-dovecot-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    FDir = templ;
    std::vector<std::string> args{"start", FDir};
    if (protocol == TProtocol::IMAP)
        args.push_back("--imap");
    if (proxied)
        args.push_back("--proxied");
    if (tls != nullptr)
        args.insert(args.end(), {"--tls", tls->Cert, tls->Key});
    // Users follow the options: user u with password p over IMAP with TLS gives start, folder,
    // --imap, --tls, cert, key, u:p.
    for (auto& [name, password] : users)
        args.push_back(name + ":" + password);
    try {
        std::istringstream ports(Run(args));
        int port = 0, tlsPort = 0;
        ports >> port;
        if (tls != nullptr)
            ports >> tlsPort;
        // A failed extraction leaves 0, so missing or unreadable output is refused here along with
        // negative numbers.
        if (port <= 0 || (tls != nullptr && tlsPort <= 0))
            throw std::runtime_error("dovecot-fixture.sh printed no port");
        FPort = static_cast<std::uint16_t>(port);
        FTlsPort = static_cast<std::uint16_t>(tlsPort);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the folder is removed here.
        // The error_code overload keeps a failed removal from replacing the first exception.
        std::error_code ec;
        fs::remove_all(FDir, ec);
        throw;
    }
}

DovecotServer::~DovecotServer() {
    // An exception leaving a destructor would end the test process, so a failed stop is swallowed
    // and the folder still removed.
    try {
        Run({"stop", FDir});
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(FDir, ec);
}

std::int64_t DovecotServer::AddMessage(const std::string& user, std::string_view text) {
    std::string crlf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a bare LF gains a CR: the 5 bytes "a\nb\r\n" become the 6 bytes "a\r\nb\r\n", and 6
        // is returned.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            crlf += '\r';
        crlf += text[i];
    }
    const std::string file = FDir + "/incoming.eml";
    {
        // The block closes the stream, which flushes the text before the script opens the file.
        std::ofstream f(file, std::ios::binary | std::ios::trunc);
        f << crlf;
    }
    Run({"add", FDir, user, file});
    fs::remove(file);
    return static_cast<std::int64_t>(crlf.size());
}

void DovecotServer::MarkSeen(const std::string& user) {
    Run({"seen", FDir, user});
}

} // namespace testsupport
