#pragma once

// Helpers for tests that must not share a process's state with the rest:
// standard error captured for a while, and a body run in a child process
// with a time limit (POSIX only).

#include <iostream>
#include <sstream>
#include <string>

namespace varnquery::test_support {

// Collects what is written to std::cerr while it lives.
class StderrCapture {
public:
    StderrCapture() : saved_(std::cerr.rdbuf(captured_.rdbuf())) {}
    ~StderrCapture() { std::cerr.rdbuf(saved_); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    [[nodiscard]] std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* saved_;
};

#ifndef _WIN32

// How a child ended: its exit status, or the signal that ended it.
struct ChildOutcome {
    bool exited = false;
    int status = -1;
    int signal = 0;
    [[nodiscard]] bool succeeded() const { return exited && status == 0; }
    [[nodiscard]] std::string describe() const;
};

// Runs `body` in a forked child that is killed (SIGALRM) after `seconds`;
// its return value is the exit status. For tests that limit the process's
// resources, or that would hang on the fault they look for.
template <typename Body> ChildOutcome run_in_child(Body body, unsigned seconds = 60);

#endif

} // namespace varnquery::test_support

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

namespace varnquery::test_support {

inline std::string ChildOutcome::describe() const
{
    return exited ? "exit status " + std::to_string(status)
                  : "killed by signal " + std::to_string(signal);
}

template <typename Body> ChildOutcome run_in_child(Body body, unsigned seconds)
{
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = fork();
    if (child == 0) {
        alarm(seconds);
        _exit(body());
    }
    ChildOutcome outcome;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return outcome;
    }
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
}

} // namespace varnquery::test_support
#endif
