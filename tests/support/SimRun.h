// Runs the tarvik-sim program as a child process for system tests.
#pragma once
#include "Launch.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct SimProcess {
    mutable pid_t pid = -1;
    mutable int endStatus = -1;  // the wait status once reaped
    std::string stderrPath;
    std::string program = TARVIK_SIM;  // another program of the build may be run instead
    // tarvik-sim ends its start-up countdown once the simulated amplifier answers
    // (--fast-start); a test that checks the countdown itself sets this false.
    bool fastStart = true;
    // Environment variables set for the program (NOTIFY_SOCKET, WATCHDOG_USEC, ...).
    std::vector<std::pair<std::string, std::string>> env;
    // The controller's diagnostics on standard error (the tests read them there); false
    // runs it as a user does, with them in <root>/log/console.txt.
    bool verbose = true;

    // Starts tarvik-sim with the arguments; its standard error goes to stderrPath.
    bool start(const std::vector<std::string>& args, const std::string& errPath)
    {
        stderrPath = errPath;
        endStatus = -1;
        pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            FILE* f = std::fopen(errPath.c_str(), "w");
            if (f) {
                ::dup2(fileno(f), 2);
                ::dup2(fileno(f), 1);
            }
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<std::string> all{program};
            if (fastStart && program == TARVIK_SIM) all.push_back("--fast-start");
            if (verbose && program == TARVIK_SIM) all.push_back("--verbose");
            all.insert(all.end(), args.begin(), args.end());
            execProgram(all);
            ::_exit(127);
        }
        return true;
    }
    void signal(int sig) const
    {
        if (pid > 0) ::kill(pid, sig);
    }
    // False once the program has ended (its status is kept for wait()).
    bool alive() const
    {
        if (pid <= 0) return false;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == 0) return true;
        if (r != pid) return false;
        pid = -1;
        endStatus = st;
        return false;
    }
    // Waits for the end; returns the exit status, or -1 when killed after timeoutS.
    int wait(int timeoutS)
    {
        auto status = [](int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0); };
        if (pid <= 0) return endStatus >= 0 ? status(endStatus) : -1;
        for (int i = 0; i < timeoutS * 10; ++i) {
            int st = 0;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                endStatus = st;
                return status(st);
            }
            ::usleep(100000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
    }
    ~SimProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};
