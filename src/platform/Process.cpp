#include "platform/Process.h"

#include "platform/Dispatch.h"
#include "platform/Pipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace quintarvel {
namespace {

[[noreturn]] void fail(int error, const std::string &what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool holdsZeroByte(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Descriptors launch opened for itself, closed however it ends.
struct OwnDescriptors {
    OwnDescriptors() = default;
    OwnDescriptors(const OwnDescriptors &) = delete;
    OwnDescriptors &operator=(const OwnDescriptors &) = delete;
    ~OwnDescriptors() {
        for (int fd : descriptors)
            ::close(fd);
    }
    void close(int fd) {
        std::erase(descriptors, fd);
        ::close(fd);
    }
    std::vector<int> descriptors;
};

// `fd`, or a close-on-exec copy above the standard descriptors when it is one of them (this
// process started with one closed): the child's dup2 onto 0, 1 and 2 must never meet it.
int aboveStandardStreams(int fd, OwnDescriptors &own) {
    if (fd > STDERR_FILENO)
        return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0)
        fail(errno, "fcntl");
    own.descriptors.push_back(copy);
    return copy;
}

int writingEnd(Pipe &pipe, OwnDescriptors &own) {
    const int fd = pipe.fileHandleForWriting().fileDescriptor();
    if (fd < 0)
        fail(EBADF, "pipe already closed");
    return aboveStandardStreams(fd, own);
}

// Everything the child does between vfork and exec, worked out beforehand: the child shares
// this process's memory, so it may neither allocate nor take a lock, only make
// async-signal-safe calls.
struct ChildPlan {
    const char *path = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
    const char *folder = nullptr; // none: stay in this process's
    int input = -1;               // to become descriptor 0
    int output = -1, error = -1;  // to become descriptors 1 and 2; -1: keep this process's
    bool limitsAddressSpace = false, limitsCpuTime = false;
    rlimit addressSpace{}, cpuTime{};
    sigset_t defaults{}; // the signals whose handling is reset
    sigset_t none{};
    int report = -1; // close-on-exec: the errno of a failed step goes here, exec closes it
    int highestDescriptor = 0; // for a kernel without close_range
};

// `value` as soft and hard limit of `resource`, never above the hard limit this process runs
// under. Equal, so that a program past it ends at once (for CPU time by SIGKILL, which leaves no
// core file behind) instead of being warned first.
rlimit limitWithin(int resource, std::uint64_t value) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0)
        fail(errno, "getrlimit");
    rlim_t limit = value >= RLIM_INFINITY ? RLIM_INFINITY : rlim_t(value);
    if (current.rlim_max != RLIM_INFINITY)
        limit = std::min(limit, current.rlim_max);
    return {limit, limit};
}

// Descriptors first..last of the child, where the kernel has no close_range.
void closeEach(int first, int last) {
    for (int fd = first; fd <= last; ++fd)
        ::close(fd);
}

[[noreturn]] void childFailed(const ChildPlan &plan, int error) {
    [[maybe_unused]] const auto written = ::write(plan.report, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void startChild(const ChildPlan &plan) {
    // Until exec the child holds a copy of every descriptor of this process, which keeps pipes
    // that other threads close here open (a FIFO's reader among them): the copies go first.
    // Close-on-exec everywhere is the rule; this also covers a library that broke it. The
    // report stays open until exec closes it.
    if (::dup2(plan.input, STDIN_FILENO) < 0)
        childFailed(plan, errno);
    if (plan.output >= 0 && ::dup2(plan.output, STDOUT_FILENO) < 0)
        childFailed(plan, errno);
    if (plan.error >= 0 && ::dup2(plan.error, STDERR_FILENO) < 0)
        childFailed(plan, errno);
    const unsigned first = STDERR_FILENO + 1, report = static_cast<unsigned>(plan.report);
    if ((report > first && ::close_range(first, report - 1, 0) != 0) ||
        ::close_range(report + 1, ~0u, 0) != 0) {
        if (errno != ENOSYS)
            childFailed(plan, errno);
        closeEach(STDERR_FILENO + 1, plan.report - 1);
        closeEach(plan.report + 1, plan.highestDescriptor);
    }
    // Every signal stays blocked until the mask below: a handler of this process run here
    // would work on its memory.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&plan.defaults, signal) == 1)
            ::sigaction(signal, &standard, nullptr);
    if (::setpgid(0, 0) != 0)
        childFailed(plan, errno);
    if (plan.folder && ::chdir(plan.folder) != 0)
        childFailed(plan, errno);
    if (plan.limitsAddressSpace && ::setrlimit(RLIMIT_AS, &plan.addressSpace) != 0)
        childFailed(plan, errno);
    if (plan.limitsCpuTime && ::setrlimit(RLIMIT_CPU, &plan.cpuTime) != 0)
        childFailed(plan, errno);
    ::sigprocmask(SIG_SETMASK, &plan.none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    childFailed(plan, errno);
}

// The child's pid, or -1 with errno. Apart from the launch, so that nothing of launch's own
// frame lives across the fork.
[[gnu::noinline]] pid_t forkChild(const ChildPlan &plan) {
    const pid_t pid = ::vfork();
    if (pid == 0)
        startChild(plan);
    return pid;
}

} // namespace

Process::Process() = default;

Process::~Process() {
    if (state_ != State::running)
        return;
    // A zombie left behind would stay until this process ends.
    if (::waitpid(pid_, nullptr, WNOHANG) != 0)
        return;
    globalQueue(DispatchPriority::background).async([pid = pid_] {
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    });
}

void Process::launch() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::ready)
            throw std::logic_error("process already launched");
    }
    const std::string path = launchPath_.string();
    if (path.empty() || holdsZeroByte(path))
        fail(EINVAL, "launch path");
    std::vector<std::string> argumentTexts{path};
    for (const auto &argument : arguments_) {
        if (holdsZeroByte(argument))
            fail(EINVAL, "argument holds a zero byte");
        argumentTexts.push_back(argument);
    }
    std::vector<std::string> environmentTexts;
    if (environment_) {
        for (const auto &[name, value] : *environment_) {
            if (name.empty() || name.find('=') != std::string::npos || holdsZeroByte(name) ||
                holdsZeroByte(value))
                fail(EINVAL, "environment variable " + name);
            environmentTexts.push_back(name + "=" + value);
        }
    }

    OwnDescriptors own;
    ChildPlan plan;
    const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullInput < 0)
        fail(errno, "/dev/null");
    own.descriptors.push_back(nullInput);
    plan.input = aboveStandardStreams(nullInput, own);
    if (standardOutput_)
        plan.output = writingEnd(*standardOutput_, own);
    if (standardError_)
        plan.error = writingEnd(*standardError_, own);
    std::string folder;
    if (currentDirectory_) {
        folder = currentDirectory_->string();
        if (holdsZeroByte(folder))
            fail(EINVAL, "working folder");
        plan.folder = folder.c_str();
    }
    if (addressSpaceLimit_) {
        plan.limitsAddressSpace = true;
        plan.addressSpace = limitWithin(RLIMIT_AS, *addressSpaceLimit_);
    }
    if (cpuTimeLimit_) {
        plan.limitsCpuTime = true;
        plan.cpuTime = limitWithin(
            RLIMIT_CPU, std::uint64_t(std::max<std::int64_t>(1, cpuTimeLimit_->count())));
    }
    rlimit descriptors{};
    plan.highestDescriptor =
        ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
            ? static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, INT_MAX))
            : 65536;

    // Every signal the program can see gets its default action; the C library's own
    // signals (between the classic ones and SIGRTMIN) are left to it.
    sigemptyset(&plan.defaults);
    for (int signal = 1; signal < NSIG; ++signal)
        if ((signal < 32 || signal >= SIGRTMIN) && signal != SIGKILL && signal != SIGSTOP)
            sigaddset(&plan.defaults, signal);
    sigemptyset(&plan.none);

    std::vector<char *> argv;
    for (auto &text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &text : environmentTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    plan.path = path.c_str();
    plan.argv = argv.data();
    plan.envp = environment_ ? envp.data() : environ;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        fail(errno, "pipe2");
    own.descriptors.insert(own.descriptors.end(), {report[0], report[1]});
    plan.report = aboveStandardStreams(report[1], own);

    // Blocked across the fork: a handler must not run in the child before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = forkChild(plan);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        fail(forkError, "cannot start " + path);

    // The end of input when exec succeeds; the errno of the failed step otherwise. vfork
    // returns only then, fork (as sanitizers make it) at once: reading to the end serves both.
    own.close(report[1]);
    if (plan.report != report[1])
        own.close(plan.report);
    int error = 0;
    ssize_t got;
    while ((got = ::read(report[0], &error, sizeof error)) == -1 && errno == EINTR) {
    }
    if (got == ssize_t(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        fail(error, "cannot start " + path);
    }
    {
        std::lock_guard lock(mutex_);
        pid_ = pid;
        state_ = State::running;
    }
    for (const auto &pipe : {standardOutput_, standardError_})
        if (pipe)
            pipe->fileHandleForWriting().closeFile();
}

void Process::terminate() {
    signalGroup(SIGTERM);
}

void Process::kill() {
    signalGroup(SIGKILL);
}

void Process::signalGroup(int signal) {
    std::lock_guard lock(mutex_);
    // While the child is not reaped, its pid and group id cannot name anyone else.
    if (state_ != State::running)
        return;
    if (::kill(-pid_, signal) != 0)
        ::kill(pid_, signal);
}

bool Process::waitUntilExit(std::chrono::milliseconds timeout) {
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::ready)
            throw std::logic_error("process not launched");
        if (state_ == State::ended)
            return true;
        pid = pid_;
    }
    // The child is not reaped before `waitUntilExit` below, so the pid still names it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto remaining = [&] {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    // Through syscall: this C library's header declares pidfd_open without C linkage for C++.
    if (const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        int rc;
        while ((rc = ::poll(&ended, 1, remaining())) == -1 && errno == EINTR) {
        }
        ::close(fd);
        if (rc == 0)
            return false;
    } else if (errno != ESRCH) {
        // A kernel without process descriptors: look now and then.
        for (;;) {
            siginfo_t info{};
            const int rc =
                ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (rc == -1 && errno == EINTR)
                continue;
            if (rc == -1 || info.si_pid != 0)
                break;
            if (remaining() == 0)
                return false;
            ::usleep(10000);
        }
    }
    waitUntilExit();
    return true;
}

int Process::waitUntilExit() {
    pid_t pid;
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::ready)
            throw std::logic_error("process not launched");
        if (state_ == State::ended)
            return status_;
        pid = pid_;
    }
    // Wait without reaping, so `terminate` can never signal a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    if (state_ == State::ended)
        return status_;
    int wstatus = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid, &wstatus, 0)) == -1 && errno == EINTR) {
    }
    if (reaped == pid && WIFEXITED(wstatus)) {
        reason_ = TerminationReason::exit;
        status_ = WEXITSTATUS(wstatus);
    } else if (reaped == pid && WIFSIGNALED(wstatus)) {
        reason_ = TerminationReason::uncaughtSignal;
        status_ = WTERMSIG(wstatus);
    } else {
        reason_ = TerminationReason::unknown;
        status_ = -1;
    }
    state_ = State::ended;
    return status_;
}

int Process::terminationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

Process::TerminationReason Process::terminationReason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

pid_t Process::processIdentifier() const {
    std::lock_guard lock(mutex_);
    return pid_;
}

} // namespace quintarvel
