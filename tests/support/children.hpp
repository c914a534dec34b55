#pragma once
// Processes of a test's own, for what needs an owner that still runs.
#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace th {

// A child of our own that waits until its pipe closes, that is until it is destroyed; it is
// reaped then, and its pid is never signalled.
struct LiveChild {
    LiveChild() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            char c;
            (void)!::read(fds[0], &c, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        write_end = fds[1];
    }
    ~LiveChild() {
        ::close(write_end);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    pid_t pid = -1;
    int write_end = -1;
};

}  // namespace th
