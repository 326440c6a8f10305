/*
 * Tests SolverDelegate::run, which starts a named program, logs its command line, its output lines
 * and an ending line, and reports failure by throwing EngineRunError. Each test calls run and then
 * drainMainQueue, and only then checks the lines and fields that reached logView and the solver.
 * The helpers search logView->lines, whose entries pair a text ending in a newline with its
 * colour. The programs take --fake-* options that, as the expectations show, make them print given
 * lines, exit with a status, sleep, flood their output or report their limits, environment and
 * input.
 */
#include "app/SolverDelegate.h"

#include "app/AppGlobals.h"
#include "app/EngineRunError.h"
#include "app/ImageConverter.h"
#include "app/LineIO.h"
#include "platform/Pipe.h"
#include "platform/Process.h"
#include "support/SolverFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <tuple>

namespace quintarvel {
namespace {

using Case = EngineRunError::Case;

class SolverDelegateRunTest : public ::testing::Test, protected test::SolverFixture {
  protected:
    // The fixture is given the engine fixtures folder, where the programs the tests name are
    // looked up.
    SolverDelegateRunTest() : SolverFixture(QUINTARVEL_TEST_FIXTURES "/engine") {}

    // Runs the fake wcsinfo, which prints the lines as its output, then shows the log.
    void runWcsinfo(const std::string &output) {
        // The solution file goes in the fixture's temporary dir, and wcsinfo gets its path as its
        // only argument.
        const auto path = dir / "solution.wcs";
        test::writeFile(path, output);
        solver->run("wcsinfo", {path.string()});
        // The results are checked only after draining the main queue, so the logged lines and
        // field changes are in place by then.
        drainMainQueue();
    }

    // The colour of the logged line, or nothing when it was not logged.
    std::optional<Color> colorOf(const std::string &line) const {
        // Logged lines keep their trailing newline, so the match adds one. When a line was logged
        // twice, the first match's colour is returned.
        for (const auto &[text, color] : logView->lines)
            if (text == line + "\n")
                return color;
        return std::nullopt;
    }

    // Where a line lies in the log; -1 when it is not there.
    long positionOf(const std::string &line) const {
        const auto &lines = logView->lines;
        // The index counts every logged entry, including the command line, which begins with a
        // newline.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].first == line + "\n")
                return static_cast<long>(i);
        return -1;
    }

    // Runs and hands back what it threw.
    std::optional<EngineRunError> runFailing(const std::string &program,
                                             const std::vector<std::string> &arguments) {
        // The optional stays empty when run returns normally, so a caller can tell that a run did
        // not throw.
        std::optional<EngineRunError> error;
        try {
            solver->run(program, arguments);
        } catch (const EngineRunError &e) {
            error = e;
        }
        // The queue is drained even after a throw, so the failure line and the failed status reach
        // the log before the caller checks them.
        drainMainQueue();
        return error;
    }
};

TEST_F(SolverDelegateRunTest, ResultLinesShowGreenAndSetTheirFieldOrClearItWhenNoNumber) {
    using Field = std::optional<double> (SolverDelegate::*)() const;
    const Field ra = &SolverDelegate::raCenter, dec = &SolverDelegate::decCenter,
                turn = &SolverDelegate::orientation, scale = &SolverDelegate::pixelScale;
    // Each case gives the line, the getter to check, that field's expected value and whether the
    // line is logged green. The number is the second piece of the line, after a run of spaces, and
    // it must parse as a whole. So "0x1p3" gives 8 and "+1.5e1" gives 15, while "12,5", "123.5x"
    // and a trailing \r or \v clear the field.
    const std::tuple<const char *, Field, std::optional<double>, bool> cases[] = {
        {"ra_center   123.5", ra, 123.5, true},
        {"dec_center -45.25 7", dec, -45.25, true}, // the second piece; later ones ignored
        {"orientation 0x1p3", turn, 8, true},
        {"pixscale +1.5e1", scale, 15, true},
        {"pixscale -INFINITY", scale, -INFINITY, true},
        {"ra_center 12,5", ra, std::nullopt, true},
        {"dec_center 123.5x", dec, std::nullopt, true},
        {"orientation ", turn, std::nullopt, true}, // no second piece
        {"ra_center 5\r", ra, std::nullopt, true},  // white space inside the piece
        {"dec_center 5\v", dec, std::nullopt, true},
        {"pixscale\t2", scale, 1, false}, // a tab matches no prefix
        {"ra_center_note 9", ra, 1, false},
        {"Field size: 3 x 2 degrees", ra, 1, true},
        {"Field center: (RA,Dec) = (1, 2) deg.", ra, 1, true},
    };
    for (const auto &[line, field, value, green] : cases) {
        // Every field is reset to 1 first. An expected 1 therefore shows the line changed nothing,
        // and nullopt shows the line cleared the field.
        solver->setRaCenter(1);
        solver->setDecCenter(1);
        solver->setOrientation(1);
        solver->setPixelScale(1);
        logView->lines.clear();
        runWcsinfo(std::string(line) + "\n");
        // The pointer to member calls the getter chosen by the case.
        EXPECT_EQ((solver.get()->*field)(), value) << line;
        // Lines matching no result prefix are still logged, in the plain control text colour. The
        // two "Field" lines set no field but are still green.
        EXPECT_EQ(colorOf(line), green ? successColor() : Color::controlText()) << line;
    }
    // NaN parses as a number, so orientation holds NaN. If the field were cleared, value_or(0)
    // would give 0 and the check would fail.
    runWcsinfo("orientation NaN\n");
    EXPECT_TRUE(std::isnan(solver->orientation().value_or(0)));

    // Parity is 1 for zero or more, 0 below or for nan; no number leaves it.
    const std::tuple<const char *, std::optional<long>, std::optional<long>> parities[] = {
        {"parity 0", 0, 1},
        {"parity 0.5", 0, 1},
        {"parity -1", 1, 0},
        {"parity nan", 1, 0},
        {"parity word", 0, 0},
        {"parity ", 1, 1},
        {"parity 2", std::nullopt, 1},
        {"parity x", std::nullopt, std::nullopt}};
    for (const auto &[line, before, after] : parities) {
        solver->setParity(before);
        runWcsinfo(std::string(line) + "\n");
        EXPECT_EQ(solver->parity(), after) << line;
        EXPECT_EQ(colorOf(line), successColor()) << line;
    }
}

TEST_F(SolverDelegateRunTest, SuccessLogsCommandLineAndDoneAndForwardsEveryLine) {
    const auto forwardPath = dir / "forwarded";
    // Each output line is copied to this write-only file, empty lines included.
    FileHandle forward(::open(forwardPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    solver->run("wcsinfo", {"--fake-line", "a", "--fake-line", "", "--fake-stderr", "b"}, &forward);
    drainMainQueue();
    // The empty --fake-line arrives as a blank line, and the line from standard error follows
    // standard output's lines.
    EXPECT_EQ(test::readFile(forwardPath), "a\n\nb\n");
    // Empty lines are forwarded, never logged; standard error is read like standard output.
    const std::string commandLine = "\nwcsinfo --fake-line a --fake-line  --fake-stderr b";
    const std::vector<std::pair<std::string, Color>> expected{{commandLine + "\n", warningColor()},
                                                              {"a\n", Color::controlText()},
                                                              {"b\n", Color::controlText()},
                                                              {"wcsinfo done\n", warningColor()}};
    EXPECT_EQ(logView->lines, expected);
    // After a successful run on its own, the status stays "busy" and no task is kept. A failed run
    // keeps its task.
    EXPECT_EQ(solver->status(), "busy");
    EXPECT_FALSE(solver->task());

    // A forward handle whose reader went away loses the lines quietly.
    Pipe gone;
    // With the read end closed, writes to the forward pipe fail. The run must still log every line
    // and end with "done".
    gone.fileHandleForReading().closeFile();
    solver->run("wcsinfo", {"--fake-line", "one", "--fake-line", "two"},
                &gone.fileHandleForWriting());
    drainMainQueue();
    EXPECT_EQ(solver->message(), "wcsinfo done");
    EXPECT_GE(positionOf("two"), 0);
}

TEST_F(SolverDelegateRunTest, BareNameWithoutArgumentsAndAnEnvironmentOfOnlyTmpAndNoInput) {
    solver->run("solve-field", {});
    drainMainQueue();
    // With no arguments, the command line is just a newline followed by the name.
    EXPECT_EQ(colorOf("\nsolve-field"), warningColor());
    logView->lines.clear();
    solver->run("wcsinfo", {"--fake-environment"});
    drainMainQueue();
    // Only TMP is in the started program's environment, and its working folder is the canonical
    // support folder.
    EXPECT_EQ(logView->lines.size(), 4u); // command line, TMP, working folder, done
    EXPECT_GE(positionOf("TMP=" + solver->paths().temporaryFolder), 0);
    EXPECT_GE(positionOf(std::filesystem::canonical(solver->paths().supportFolder).string()), 0);

    // This process's input, as a terminal might give it: the program reads none of it.
    int typed[2];
    // With O_CLOEXEC, neither end of the pipe is passed to the started program.
    ASSERT_EQ(::pipe2(typed, O_CLOEXEC), 0);
    ASSERT_EQ(::write(typed[1], "typed\n", 6), 6);
    ::close(typed[1]);
    // The test's own standard input is saved on a descriptor numbered 3 or more, also
    // close-on-exec, so it can be put back after the run.
    const int ownInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(typed[0], STDIN_FILENO);
    ::close(typed[0]);
    // run returns only when the program has ended, so standard input is swapped just around this
    // call.
    solver->run("wcsinfo", {"--fake-stdin"});
    // When there was no input to save, the pipe's copy on standard input is closed instead.
    if (ownInput != -1) {
        ::dup2(ownInput, STDIN_FILENO);
        ::close(ownInput);
    } else {
        ::close(STDIN_FILENO);
    }
    drainMainQueue();
    EXPECT_GE(positionOf("stdin 0"), 0) << logView->text();
}

TEST_F(SolverDelegateRunTest,
       Image2xyRunsUnderTheMemoryCeilingAndCpuLimitAndSolveFieldUnderNeither) {
    // The default ceiling comes from this machine's physical memory through ImageConverter's rule.
    EXPECT_EQ(solver->engineMemoryCeiling(),
              ImageConverter::memoryCeilingFor(ProcessInfo().physicalMemory()));
    // 3 << 30 is 3221225472 bytes. image2xy reports this as both its soft and hard address-space
    // limit.
    solver->setEngineMemoryCeiling(std::uint64_t{3} << 30);
    solver->run("image2xy", {"--fake-address-space", "--fake-cpu-time"});
    drainMainQueue();
    EXPECT_GE(positionOf("address space 3221225472 3221225472"), 0);
    // The CPU time solve-field's configuration allows it.
    EXPECT_GE(positionOf("cpu time 300 300"), 0) << logView->text();

    // solve-field keeps the limits of this process, whatever the test runs under.
    rlimit own{}, ownCpu{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
    ASSERT_EQ(::getrlimit(RLIMIT_CPU, &ownCpu), 0);
    // Formats a limit the way the program prints it, with RLIM_INFINITY shown as "unlimited".
    auto shown = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    logView->lines.clear();
    solver->run("solve-field", {"--fake-address-space", "--fake-cpu-time"});
    drainMainQueue();
    EXPECT_GE(positionOf("address space " + shown(own.rlim_cur) + " " + shown(own.rlim_max)), 0);
    EXPECT_GE(positionOf("cpu time " + shown(ownCpu.rlim_cur) + " " + shown(ownCpu.rlim_max)), 0);
}

TEST_F(SolverDelegateRunTest, NonZeroStatusIsTerminatedAndFifteenIsAborted) {
    auto error = runFailing("image2xy", {"--fake-exit", "2"});
    ASSERT_TRUE(error);
    // Exit status 2 becomes terminated, with domain "terminated" and the status in the message.
    // Status 15 becomes aborted, and the logged line has no status.
    EXPECT_EQ(error->errorCase(), Case::terminated);
    EXPECT_STREQ(error->domain(), "terminated");
    EXPECT_EQ(colorOf("image2xy terminated (status 2)"), errorColor());
    EXPECT_EQ(solver->status(), "failed");
    EXPECT_EQ(solver->message(), "image2xy terminated (status 2)");
    ASSERT_TRUE(solver->task()); // the ended program stays
    // The kept task still reports the program's exit status.
    EXPECT_EQ(solver->task()->terminationStatus(), 2);

    error = runFailing("wcsinfo", {"--fake-exit", "15"});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::aborted);
    EXPECT_EQ(colorOf("wcsinfo aborted"), errorColor());
}

TEST_F(SolverDelegateRunTest, AbortWhileRunningEndsTheRunAsAborted) {
    Pipe forward;
    // run blocks until the program ends. It runs on another thread so this one can read the
    // forwarded line and end the program.
    auto running = std::async(std::launch::async, [&] {
        solver->run("solve-field", {"--fake-line", "sleeping", "--fake-sleep"},
                    &forward.fileHandleForWriting());
    });
    // The line arrives while the program runs.
    EXPECT_EQ(readLine(forward.fileHandleForReading()), "sleeping");
    // Reading the forwarded line proves the program started, so task() already returns it.
    auto task = solver->task();
    ASSERT_TRUE(task);
    // Ending the program from outside makes run throw aborted, the same case as an exit status of
    // 15.
    task->terminate();
    try {
        running.get();
        ADD_FAILURE() << "the run did not throw";
    } catch (const EngineRunError &e) {
        EXPECT_EQ(e.errorCase(), Case::aborted);
        EXPECT_STREQ(e.what(), "solve-field aborted");
    }
    drainMainQueue();
    EXPECT_EQ(colorOf("solve-field aborted"), errorColor());
    EXPECT_EQ(solver->status(), "failed");
    // After the failure, the solver keeps the very same task object.
    EXPECT_EQ(solver->task(), task);
    task->terminate(); // nothing left to end
}

TEST_F(SolverDelegateRunTest, OutputThatIsNotUtf8EndsTheLinesButIsReadToTheEnd) {
    const auto forwardPath = dir / "forwarded";
    FileHandle forward(::open(forwardPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // A megabyte after the bad line: far more than a pipe holds, so the program only ends
    // when the runner keeps reading.
    solver->run("wcsinfo",
                {"--fake-line", "before", "--fake-printf", "bad \\xff byte\\n", "--fake-flood",
                 "1048576", "--fake-line", "after"},
                &forward);
    drainMainQueue();
    EXPECT_EQ(test::readFile(forwardPath), "before\n");
    EXPECT_EQ(logView->lines.size(), 3u); // command line, before, done
    EXPECT_EQ(solver->message(), "wcsinfo done");
}

TEST_F(SolverDelegateRunTest, RefusedProgramsStartNothingAndFailLikeARun) {
    const std::string folder = solver->paths().enginesFolder.string();
    const std::string plain = "\": not a plain program name";
    // Each refusal gives the program, its arguments and the expected message. Empty names, names
    // with a slash and ".." are refused before lookup. An argument holding a NUL ("a\0b", three
    // bytes) fails as Invalid argument.
    const std::tuple<std::string, std::vector<std::string>, std::string> refusals[] = {
        {"", {}, "Cannot run \"\": no program name"},
        {"../fake-engine.sh", {}, "Cannot run \"../fake-engine.sh" + plain},
        {"/bin/sh", {"-c", "true"}, "Cannot run \"/bin/sh" + plain},
        {"..", {}, "Cannot run \".." + plain},
        {"no-such-program", {}, "Cannot run \"no-such-program\": no such program in " + folder},
        {"wcsinfo", {std::string("a\0b", 3)}, "Cannot run \"wcsinfo\": Invalid argument"},
    };
    // Every refusal is notStarted, logged in the error colour, sets the status to failed and
    // leaves no task.
    for (const auto &[program, arguments, line] : refusals) {
        auto error = runFailing(program, arguments);
        ASSERT_TRUE(error) << program;
        EXPECT_EQ(error->errorCase(), Case::notStarted);
        EXPECT_EQ(error->what(), line);
        EXPECT_EQ(colorOf(line), errorColor()) << line;
        EXPECT_EQ(solver->status(), "failed");
        EXPECT_EQ(solver->message(), line);
        EXPECT_FALSE(solver->task());
    }
    const auto support = solver->paths().supportFolder;
    // The support folder is the working folder, so removing it makes even a known program refuse
    // to start.
    std::filesystem::remove(support);
    auto error = runFailing("wcsinfo", {});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), "Cannot run \"wcsinfo\": no working folder " + support.string());
    // Recreating the folder lets the next run start and log normally.
    std::filesystem::create_directory(support);
    // The solver goes on serving.
    solver->run("wcsinfo", {"--fake-line", "still here"});
    drainMainQueue();
    EXPECT_GE(positionOf("still here"), 0);
}

} // namespace
} // namespace quintarvel
