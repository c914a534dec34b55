#pragma once
// A child process of the test's own that lives until the object goes: the owner of files that a
// sweep must leave alone. Its pid comes from its own fork, so it is the only one ever waited for.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace th {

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
        EXPECT_GT(pid, 0) << "fork failed";
        ::close(fds[0]);
        write_end = fds[1];
    }
    ~LiveChild() {
        ::close(write_end);
        th::reap_child(pid, nullptr, 0);
    }
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    pid_t pid = -1;
    int write_end = -1;
};

}  // namespace th
