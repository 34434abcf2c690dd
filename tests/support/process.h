/*
 * Spawns a child with its three standard streams on pipes, writes and closes its input, then
 * gathers both outputs until they close or time runs out. RunProcess throws nothing of its own
 * when a start fails: ExitCode stays -1, and Err names the program if the spawn was what failed.
 * The first call that gets as far as spawning makes the whole calling process ignore SIGPIPE from
 * then on.
 */
#pragma once

// Runs a program with extra environment entries and a standard input, bounded in time, and
// collects its exit code and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct ProcessResult {
    int ExitCode = -1; // -1 when it did not exit by itself
    std::string Out, Err;
};

// Env entries are "NAME=value" (replacing the inherited ones) or "NAME" (removing it).
inline ProcessResult RunProcess(std::vector<std::string> argv, const std::vector<std::string>& env,
                                const std::string& input = "", int timeoutMs = 20000) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& x : env) {
            // Without "=" find gives npos, and substr then takes the whole entry as the name.
            const std::string name = x.substr(0, x.find('='));
            // Comparing the "=" too keeps longer names apart: for PATH, "PATH=/bin" matches and
            // "PATHX=1" does not.
            if (entry.compare(0, name.size() + 1, name + "=") == 0)
                replaced = true;
        }
        if (!replaced)
            environment.push_back(entry);
    }
    // "NAME=" sets an empty value, while a bare "NAME" was dropped above and is not added back.
    for (const auto& x : env)
        if (x.find('=') != std::string::npos)
            environment.push_back(x);
    std::vector<char*> args, envp;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    ProcessResult r;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies on 0, 1 and 2 survive exec and the O_CLOEXEC originals do not. A child that kept
    // in[1] would never see the end of its own input.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // A child that ends before it reads its input (a usage error, say) must not end the test
    // with SIGPIPE; the child itself gets the default back.
    static const bool pipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipeIgnored;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]), ::close(out[1]), ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        r.Err = "cannot start " + argv[0];
        return r;
    }
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0)
        r.Err = "cannot write the input";
    ::close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The time left is worked out anew each round, so steady output cannot extend the
        // deadline.
        if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN; it still has to be read to get the
            // 0 that marks its end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[512];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.Out : r.Err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    // Streams still open mean the loop broke off early; the kill lets the wait below return.
    // Output read so far is kept.
    if (open > 0)
        ::kill(pid, SIGKILL); // out of time
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace testsupport
