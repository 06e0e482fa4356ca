// Device backend of Shell: commands go to /bin/sh exactly as written.
#include "platform/device/ShellDevice.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

int exitStatus(int raw)
{
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
}

// Starts /bin/sh -c command. The controller blocks SIGTERM in its threads (the start-up
// routine takes it); a command starts with no signal blocked and SIGTERM at its default,
// so that a stop of the service ends it too. outFd >= 0 becomes its standard output.
// The child's pid, or -1.
pid_t startShell(const std::string& command, int outFd)
{
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGTERM);
    sigaddset(&deflt, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    char sh[] = "/bin/sh", dashC[] = "-c";
    std::string text = command;
    char* argv[] = {sh, dashC, text.data(), nullptr};
    pid_t pid = -1;
    int r = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return r == 0 ? pid : -1;
}

int reap(pid_t pid)
{
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exitStatus(raw);
}

}  // namespace

int ShellDevice::run(const std::string& command)
{
    pid_t pid = startShell(command, -1);
    return pid < 0 ? -1 : reportIfMissing(command, reap(pid));
}

int ShellDevice::capture(const std::string& command, std::string& output)
{
    output.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = startShell(command, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            output.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fds[0]);
    return reportIfMissing(command, reap(pid));
}
