#pragma once
// Hostile inputs run in a child whose memory is capped, so that a runaway allocation ends the
// child instead of the machine.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace th {

// Runs `body` in a child process whose address space may grow by at most `room` bytes beyond
// what it holds at the fork. Answers the child's exit code, or -1 when a signal ended it.
inline int under_memory_limit(std::uint64_t room, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -2;
    if (pid == 0) {
        unsigned long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
        const rlimit rl{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(100);
        std::_Exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace th
