/*
 * Tests for Process: launching programs, the state each child starts with, and how they end. The
 * runToEnd helper sets up a process, puts standard output and error on one shared pipe, launches
 * it, reads that pipe to its end and only then waits for the exit status. The tests cover several
 * things: an exit code versus a killing signal, arguments, environment and working folder passed
 * verbatim, the descriptors and signal state a child inherits, the address-space limit, terminate
 * before, during and after a run, and launch errors.
 */
#include "platform/Process.h"

#include "platform/Pipe.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace quintarvel {
namespace {

using Reason = Process::TerminationReason;

// Everything the program writes until the end of its output.
std::string readAll(FileHandle &handle) {
    // Reads in 4096-byte pieces; an empty read marks the end, which comes only once every write
    // end of the pipe is closed.
    std::string text;
    for (auto bytes = handle.readDataOfLength(4096); !bytes.empty();
         bytes = handle.readDataOfLength(4096))
        text.append(bytes.begin(), bytes.end());
    return text;
}

// status holds the exit code when reason is exit, and the signal number when reason is
// uncaughtSignal.
struct Run {
    std::string output;
    int status;
    Reason reason;
};

// Runs a program with standard output and error on one pipe, to its end.
Run runToEnd(std::string path, std::vector<std::string> arguments,
             std::function<void(Process &)> setUp = nullptr) {
    Process process;
    process.setLaunchPath(std::move(path));
    process.setArguments(std::move(arguments));
    if (setUp)
        setUp(process);
    // Both streams share one pipe, so the output keeps the order the program wrote it in, e.g.
    // "one\ntwo\nthree\n" across stdout and stderr.
    auto pipe = std::make_shared<Pipe>();
    process.setStandardOutput(pipe);
    process.setStandardError(pipe);
    process.launch();
    // The output is read to its end before waiting: a program that fills the pipe would otherwise
    // block and never exit.
    std::string output = readAll(pipe->fileHandleForReading());
    const int status = process.waitUntilExit();
    return {output, status, process.terminationReason()};
}

TEST(Process, OutputOnOnePipeAndExitCodeOrSignalAsDistinctOutcomes) {
    auto exited = runToEnd("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
    EXPECT_EQ(exited.output, "one\ntwo\nthree\n");
    EXPECT_EQ(exited.status, 3);
    EXPECT_EQ(exited.reason, Reason::exit);

    // The shell kills itself, so status is 9 (SIGKILL) rather than an exit code.
    auto killed = runToEnd("/bin/sh", {"-c", "kill -KILL $$"});
    EXPECT_EQ(killed.status, SIGKILL);
    EXPECT_EQ(killed.reason, Reason::uncaughtSignal);
}

TEST(Process, ArgumentsEnvironmentAndWorkingFolderAreExactlyAsGiven) {
    // No shell: blanks, quotes, stars and dollars reach the program untouched.
    EXPECT_EQ(runToEnd("/usr/bin/printf", {"<%s>\\n", "a  b", "", "$HOME", "*", "'q'"}).output,
              "<a  b>\n<>\n<$HOME>\n<*>\n<'q'>\n");
    // With no arguments env prints its whole environment, so a single TMP line shows the
    // environment was replaced, not extended.
    EXPECT_EQ(runToEnd("/usr/bin/env", {},
                       [](Process &p) {
                           p.setEnvironment({{"TMP", "/some/where/"}});
                       })
                  .output,
              "TMP=/some/where/\n");
    test::TempDir dir;
    // pwd -P resolves symbolic links, so it is compared with the canonical form of the folder.
    EXPECT_EQ(
        runToEnd("/bin/pwd", {"-P"}, [&](Process &p) { p.setCurrentDirectory(dir.path()); }).output,
        std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Process, ChildGetsOnlyTheStandardStreamsWithDefaultSignalHandling) {
    // A descriptor someone opened without close-on-exec still stays out of the child.
    int leaky[2];
    // The pipe is made without O_CLOEXEC and stays open while ls runs.
    ASSERT_EQ(::pipe(leaky), 0);
    auto listing = runToEnd("/bin/ls", {"-1", "/proc/self/fd"});
    ::close(leaky[0]);
    ::close(leaky[1]);
    EXPECT_EQ(listing.output, "0\n1\n2\n3\n"); // 3 is the folder ls itself opened to list

    // The parent ignores SIGPIPE and blocks SIGTERM here; the child's status must show neither.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    auto run = runToEnd("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, previous);
    // Each line is "SigBlk:" or "SigIgn:", a tab, 16 hex digits and a line feed: 7+1+16+1 = 25
    // bytes, so 50 bytes for two lines. The SigIgn digits start at 25+8 = 33.
    ASSERT_EQ(run.output.size(), 50u) << run.output;
    EXPECT_EQ(run.output.substr(0, 25), "SigBlk:\t0000000000000000\n");
    // The C library itself ignores its two private signals (32, 33) in every spawned child.
    const auto ignored = std::stoull(run.output.substr(33, 16), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << run.output;
}

TEST(Process, AddressSpaceLimitReachesTheProgramCappedByTheHardLimit) {
    // The threadsafe style re-runs the test binary for the death test rather than only forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process: a hard limit once lowered stays.
    auto underALowerHardLimit = [] {
        // VmSize is given in kB, hence the multiplication by 1024.
        std::uint64_t mapped = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmSize:"))
                mapped = std::stoull(line.substr(7)) * 1024;
        // Far above what this process maps, a sanitizer's shadow included.
        const rlim_t hard = mapped + (rlim_t{1} << 40);
        // The soft limit is mapped plus 512 GiB and the hard limit is mapped plus 1 TiB.
        const rlimit own{mapped + (rlim_t{1} << 39), hard};
        if (::setrlimit(RLIMIT_AS, &own) != 0)
            std::exit(2);
        auto run = runToEnd("/bin/grep", {"^Max address space", "/proc/self/limits"},
                            [&](Process &p) { p.setAddressSpaceLimit(hard + (1 << 30)); });
        std::istringstream fields(run.output);
        std::string max, address, space;
        rlim_t soft = 0, given = 0;
        fields >> max >> address >> space >> soft >> given;
        std::fprintf(stderr, "%s", run.output.c_str());
        // Exit code 0 means both values matched, 1 means a mismatch, and 2 means setrlimit itself
        // failed; the grep line goes to stderr to help diagnose failures.
        std::exit(soft == hard && given == hard ? 0 : 1);
    };
    EXPECT_EXIT(underALowerHardLimit(), ::testing::ExitedWithCode(0), "");
}

TEST(Process, TerminateEndsTheProgramAndTheHelpersItStarted) {
    Process process;
    process.terminate(); // before launch: nothing
    process.setLaunchPath("/bin/sh");
    // The sleeping helper holds the pipe too: the output ends only when it is gone.
    process.setArguments({"-c", "sleep 3600 & echo started; wait"});
    auto pipe = std::make_shared<Pipe>();
    process.setStandardOutput(pipe);
    process.launch();
    EXPECT_GT(process.processIdentifier(), 0);
    auto &reading = pipe->fileHandleForReading();
    // Reading these 8 bytes ensures the shell has already started its background sleep before
    // terminate is called.
    EXPECT_EQ(reading.readDataOfLength(8).size(), 8u); // "started\n"
    process.terminate();
    // An empty read means every write end is closed, including the one held by the sleep, so the
    // helper has ended as well.
    EXPECT_EQ(readAll(reading), "");
    EXPECT_EQ(process.waitUntilExit(), SIGTERM);
    EXPECT_EQ(process.terminationReason(), Reason::uncaughtSignal);
    process.terminate(); // once ended: nothing
    EXPECT_EQ(process.waitUntilExit(), SIGTERM);
}

TEST(Process, LaunchFailuresThrowAndStartNothing) {
    test::TempDir dir;
    test::writeFile(dir / "plain", "#!/bin/sh\n");
    // The cases are a missing program, a file without execute permission, a missing working
    // folder, and an argument with an embedded NUL, which cannot pass as a C string.
    const struct {
        std::filesystem::path program, folder;
        std::string argument;
        int error;
    } cases[] = {
        {dir / "missing", "", "", ENOENT},
        {dir / "plain", "", "", EACCES},
        {"/bin/true", dir / "missing", "", ENOENT},
        {"/bin/true", "", std::string("a\0b", 3), EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program.string() + " " + c.folder.string());
        Process process;
        process.setLaunchPath(c.program);
        process.setArguments({c.argument});
        if (!c.folder.empty())
            process.setCurrentDirectory(c.folder);
        try {
            process.launch();
            ADD_FAILURE() << "launched";
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code().value(), c.error);
        }
        // After a failed launch there is no child: waiting throws, and terminate must do nothing.
        EXPECT_THROW(process.waitUntilExit(), std::logic_error);
        process.terminate();
    }
}

} // namespace
} // namespace quintarvel
