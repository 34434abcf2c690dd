#pragma once

// A child process for the tests, started with posix_spawn; its standard output (and, when asked,
// its standard error) comes through a pipe. Qt's process class starts children with vfork
// semantics and runs the parent's interceptors in the child: ThreadSanitizer's state of the test
// process is left damaged, and every report after it is wrong.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace apptest {

class TChildProcess {
public:
    enum class TStdErr { Inherit, IntoOutput };

    // Env entries are "NAME=value" and replace the inherited ones.
    TChildProcess(const std::string& Program, const std::vector<std::string>& Args,
                  const std::vector<std::string>& Env = {}, TStdErr StdErr = TStdErr::Inherit) {
        std::vector<std::string> argv{Program};
        argv.insert(argv.end(), Args.begin(), Args.end());
        std::vector<std::string> envs;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& x : Env) {
                const std::size_t eq = x.find('=');
                if (eq != std::string::npos && entry.compare(0, eq + 1, x, 0, eq + 1) == 0)
                    replaced = true;
            }
            if (!replaced)
                envs.push_back(entry);
        }
        envs.insert(envs.end(), Env.begin(), Env.end());
        std::vector<char*> args, envp;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (StdErr == TStdErr::IntoOutput)
            posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const int rc = posix_spawn(&FPid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            FPid = -1;
            return;
        }
        FOut = out[0];
    }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    ~TChildProcess() {
        if (Running()) {
            ::kill(FPid, SIGKILL);
            int status = 0;
            ::waitpid(FPid, &status, 0);
        }
        if (FOut >= 0)
            ::close(FOut);
    }

    bool Started() const { return FPid > 0; }
    pid_t Pid() const { return FPid; }

    // Everything read from the child so far.
    const std::string& Output() const { return FOutput; }

    // Reads what the child writes within Ms milliseconds (returns early once something came).
    void Read(int Ms) {
        if (FOut < 0)
            return;
        pollfd fd{FOut, POLLIN, 0};
        if (::poll(&fd, 1, Ms) <= 0)
            return;
        char buf[512];
        const ssize_t n = ::read(FOut, buf, sizeof buf);
        if (n > 0) {
            FOutput.append(buf, static_cast<std::size_t>(n));
        } else {
            ::close(FOut);
            FOut = -1;
        }
    }

    bool Running() {
        if (!Started() || FStatus)
            return false;
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid)
            FStatus = status;
        return !FStatus;
    }

    // Waits at most Ms milliseconds for the end, reading the output meanwhile; the exit code when
    // the child ended by itself (-1 when a signal ended it), nothing when it is still running.
    std::optional<int> WaitForExit(int Ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
        while (Running()) {
            if (std::chrono::steady_clock::now() > end)
                return std::nullopt;
            if (FOut >= 0)
                Read(10);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!FStatus)
            return std::nullopt;
        // What is still in the pipe; bounded, in case the child left a process holding it.
        const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (FOut >= 0 && std::chrono::steady_clock::now() < drained)
            Read(10);
        return WIFEXITED(*FStatus) ? WEXITSTATUS(*FStatus) : -1;
    }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::optional<int> FStatus;
    std::string FOutput;
};

} // namespace apptest
