#include "app/SolverDelegate.h"

#include "app/AppGlobals.h"
#include "platform/Dispatch.h"
#include "platform/Pipe.h"
#include "platform/Process.h"
#include "service/PipeClient.h"
#include "support/SolverFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

namespace quintarvel {
namespace {

using Lines = std::vector<std::string>;

// The loop over the fake engine programs, which follow "--fake-..." directives.
class SolverDelegatePipes : public ::testing::Test, protected test::SolverFixture {
  protected:
    SolverDelegatePipes() : SolverFixture(QUINTARVEL_TEST_FIXTURES "/engine") {}
    ~SolverDelegatePipes() override {
        // A program that a failing test left running would hold the loop, and the stop, for
        // good.
        solver->abort();
        stop();
        // A run that failed leaves its task, and the task its output pipe, with the solver.
        solver->setTask(nullptr);
        EXPECT_EQ(test::openDescriptors(), descriptorsBefore);
    }

    std::filesystem::path support() const { return solver->paths().supportFolder; }
    // The pipes are made here unless asked not to, so that a client never comes before
    // them; the loop reuses them as it would pipes of an earlier run.
    void start(bool makePipes = true) {
        if (makePipes) {
            ::mkfifo((support() / "request").c_str(), 0666);
            ::mkfifo((support() / "response").c_str(), 0666);
        }
        startLoop();
        // Once the loop has begun, stopServices waits for it.
        while (!logged("IPC listener started", successColor()))
            ASSERT_GT(mainQueue().drainFor(std::chrono::seconds(60)), 0u);
        logView->lines.clear();
    }
    void startLoop() {
        ended = loopEnded.get_future();
        globalQueue().async([this, solver = solver] {
            solver->listenForIPCRequests();
            loopEnded.set_value();
        });
    }
    void stop() {
        solver->stopServices();
        if (ended.valid()) {
            EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
        drainMainQueue();
    }
    std::optional<Lines> exchange(const Lines &lines) {
        test::PipeClient client(support());
        auto answer = client.exchange(lines);
        drainMainQueue();
        return answer;
    }
    // The answer of a client that writes `nextText` right after another, which wrote
    // `goneText`, has gone away without reading.
    std::optional<Lines> nextAfterOneGoneAway(const std::string &goneText,
                                              const std::string &nextText) {
        {
            test::PipeClient gone(support());
            if (!gone.openRequest() || !gone.write(goneText))
                return std::nullopt;
        }
        test::PipeClient next(support());
        if (!next.openRequest() || !next.write(nextText))
            return std::nullopt;
        next.closeRequest();
        if (!next.openResponse())
            return std::nullopt;
        return next.readLines();
    }
    bool logged(const std::string &text, const Color &color) const {
        return timesLogged(text, color) > 0;
    }
    int timesLogged(const std::string &text, const Color &color) const {
        int times = 0;
        for (const auto &[line, c] : logView->lines)
            times += line == text + "\n" && c == color;
        return times;
    }

    const std::size_t descriptorsBefore = test::openDescriptors();
    std::promise<void> loopEnded;
    std::future<void> ended;
};

TEST_F(SolverDelegatePipes, EveryAnswerEndsWithTheTerminatorWhateverTheProgramDoes) {
    start();
    EXPECT_EQ(
        exchange({"solve-field", "--fake-line", "one", "--fake-line", "", "--fake-line", "two\r"}),
        (Lines{"one", "", "two\r", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "done");
    EXPECT_TRUE(solver->message().starts_with("Done in ")) << solver->message();
    EXPECT_TRUE(logged("\nProcessing IPC request", warningColor()));

    EXPECT_EQ(exchange({"solve-field", "--fake-line", "so far", "--fake-exit", "3"}),
              (Lines{"so far", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "failed");
    EXPECT_EQ(solver->message(), "Failed to execute solve-field");
    EXPECT_EQ(exchange({"../../bin/sh", "-c", "echo no"}), Lines{"<<<EOF>>>"});
    EXPECT_EQ(solver->message(), "Failed to execute ../../bin/sh");
}

TEST_F(SolverDelegatePipes, RequestCutShortEmptyOrWhileBusyLeavesTheLoopServing) {
    start();
    {
        test::PipeClient client(support());
        ASSERT_TRUE(client.openRequest());
        client.write("solve-field\n--fake-line\n");
        ASSERT_TRUE(client.openResponse());
        client.closeRequest();
        EXPECT_EQ(client.readLines(), Lines{});
    }
    drainMainQueue();
    EXPECT_EQ(solver->status(), "failed");
    EXPECT_EQ(solver->message(), "Processing IPC request");
    EXPECT_EQ(exchange({}), (Lines{"message: Invalid request", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "failed");
    EXPECT_EQ(solver->message(), "Invalid request");
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "served"}), (Lines{"served", "<<<EOF>>>"}));

    // A busy solver answers two lines and is left as it was.
    solver->setStatus("busy");
    solver->setMessage("Processing HTTP request");
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "never"}),
              (Lines{"message: Solver is busy", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "busy");
    EXPECT_EQ(solver->message(), "Processing HTTP request");
}

TEST_F(SolverDelegatePipes, LeftoverFilesAreReplacedAndOnlyAMissingFolderEndsTheLoop) {
    // What a client's shell leaves while no instance runs, and whatever else took the names.
    test::writeFile(support() / "request", "solve-field\n<<<EOF>>>\n");
    std::filesystem::create_directories(support() / "response" / "inside");
    startLoop();
    ASSERT_TRUE(drainUntil([&] {
        return logged("Replaced request, which was not a named pipe", warningColor()) &&
               logged("Replaced response, which was not a named pipe", warningColor());
    })) << logView->text();
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "served"}), (Lines{"served", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "done");
    stop();

    std::filesystem::remove_all(support());
    solver->listenForIPCRequests();
    drainMainQueue();
    EXPECT_EQ(solver->status(), "failed");
    EXPECT_EQ(solver->message(), "Failed to create named pipe for interprocess communication");
}

TEST_F(SolverDelegatePipes, LoopThatEndsLeavesTheStatusToARequestHoldingTheSolver) {
    std::filesystem::remove_all(support());
    ASSERT_TRUE(solver->claimSolver("\nProcessing HTTP request"));
    solver->listenForIPCRequests();
    drainMainQueue();
    EXPECT_TRUE(logged("Failed to create named pipe for interprocess communication", errorColor()));
    EXPECT_EQ(solver->status(), "busy");
    EXPECT_EQ(solver->message(), "Processing HTTP request");
    // The request still holds the solver until it ends.
    EXPECT_FALSE(solver->claimSolver("\nProcessing manual request"));
    solver->done("\nDone in 2.0 seconds");
    EXPECT_EQ(solver->status(), "done");
}

TEST_F(SolverDelegatePipes, StopEndsALoopWaitingForEitherPipe) {
    start(false); // the loop makes its pipes
    ASSERT_TRUE(drainUntil([&] {
        return std::filesystem::is_fifo(support() / "request") &&
               std::filesystem::is_fifo(support() / "response");
    }));
    stop(); // waiting for a writer of "request"
    for (const char *name : {"request", "response"}) {
        struct stat info {};
        ASSERT_EQ(::stat((support() / name).c_str(), &info), 0) << name;
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
    }

    loopEnded = {};
    start();
    test::PipeClient client(support());
    ASSERT_TRUE(client.openRequest());
    stop(); // waiting for a reader of "response"
    EXPECT_EQ(solver->status(), "ready");
}

TEST_F(SolverDelegatePipes, SecondInstanceServesThePipesOnlyOnceTheFirstHasQuit) {
    start();
    // A second instance of the application, started by the same user: the same folders.
    const auto secondLog = std::make_shared<test::FakeTextView>();
    const auto second = std::make_shared<SolverDelegate>(solver->paths());
    second->setLogText(secondLog);
    const auto secondLogged = [&](const std::string &text) {
        int times = 0;
        for (const auto &[line, color] : secondLog->lines)
            times += line == text + "\n";
        return times;
    };
    const auto startSecond = [&] {
        auto ended = std::make_shared<std::promise<void>>();
        globalQueue().async([second, ended] {
            second->listenForIPCRequests();
            ended->set_value();
        });
        return ended->get_future();
    };
    auto secondEnded = startSecond();
    ASSERT_TRUE(drainUntil(
        [&] { return secondLogged("Another instance of Quintarvel serves the named pipes"); }));
    // Its quit removes nothing.
    second->removeNamedPipes();
    ASSERT_EQ(secondEnded.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    second->stopServices();
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "first"}), (Lines{"first", "<<<EOF>>>"}));
    EXPECT_EQ(timesLogged("\nProcessing IPC request", warningColor()), 1);

    // Started again, it takes the pipes over once the first has quit.
    secondEnded = startSecond();
    ASSERT_TRUE(drainUntil([&] {
        return secondLogged("Another instance of Quintarvel serves the named pipes") == 2;
    }));
    solver->removeNamedPipes();
    stop();
    ASSERT_TRUE(drainUntil([&] {
        return secondLogged("The other instance has quit: the named pipes are served here");
    }));
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "second"}), (Lines{"second", "<<<EOF>>>"}));
    drainMainQueue();
    EXPECT_EQ(secondLogged("\nProcessing IPC request"), 1);
    second->removeNamedPipes();
    second->stopServices();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(support() / "request")));
}

TEST_F(SolverDelegatePipes, RequestHasEndedOnceItsAnswerHas) {
    start();
    // The main queue is not run here: the status must not wait for the window.
    const auto answer = [&](const Lines &request) {
        return test::PipeClient(support()).exchange(request);
    };
    EXPECT_EQ(answer({"solve-field", "--fake-line", "one"}), (Lines{"one", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "done");
    EXPECT_TRUE(solver->message().starts_with("Done in ")) << solver->message();
    EXPECT_EQ(answer({"solve-field", "--fake-exit", "3"}), Lines{"<<<EOF>>>"});
    EXPECT_EQ(solver->status(), "failed");
    EXPECT_EQ(solver->message(), "Failed to execute solve-field");
    // The next client is served, not told that the solver is busy.
    EXPECT_EQ(answer({"solve-field", "--fake-line", "two"}), (Lines{"two", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "done");
}

TEST_F(SolverDelegatePipes, ClientHoldingRequestOpenWhileItReadsIsServedOnce) {
    start();
    {
        test::PipeClient client(support());
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.openResponse());
        ASSERT_TRUE(
            client.write(test::PipeClient::requestText({"solve-field", "--fake-line", "x"})));
        EXPECT_EQ(client.readLines(), (Lines{"x", "<<<EOF>>>"}));
        drainMainQueue();
        // Its closing of "request" is no request: nothing more comes back, nothing changes.
        client.closeRequest();
        EXPECT_EQ(client.readLines(), Lines{});
    }
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "next"}), (Lines{"next", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "done");
    EXPECT_TRUE(solver->message().starts_with("Done in ")) << solver->message();
    int requests = 0;
    for (const auto &[line, color] : logView->lines)
        requests += line == "\nProcessing IPC request\n";
    EXPECT_EQ(requests, 2) << logView->text();
}

TEST_F(SolverDelegatePipes, ClientThatGoesAwayAfterWritingNeverShiftsLaterAnswers) {
    // Long enough for the next client to come whatever the machine's load; read at each request.
    const SolverDelegate::PipeLimits patient{.readerGrace = std::chrono::minutes(10)};
    solver->setPipeLimits(patient);
    start();
    const auto request = [](const std::string &line) {
        return test::PipeClient::requestText({"solve-field", "--fake-line", line});
    };
    // The next client writes while the answer waits for the reader of the one that went away.
    EXPECT_EQ(nextAfterOneGoneAway(request("gone"), request("first")),
              (Lines{"first", "<<<EOF>>>"}));
    solver->setPipeLimits({.readerGrace = std::chrono::milliseconds(100)});
    {
        test::PipeClient gone(support());
        ASSERT_TRUE(gone.openRequest());
        ASSERT_TRUE(gone.write(request("gone again")));
    }
    ASSERT_TRUE(drainUntil([&] {
        return logged("Dropped IPC request for solve-field: nobody opened response", errorColor());
    }));
    solver->setPipeLimits(patient);
    for (const std::string line : {"second", "third", "fourth"})
        EXPECT_EQ(exchange({"solve-field", "--fake-line", line}), (Lines{line, "<<<EOF>>>"}));
    for (const bool keepRequestOpen : {false, true}) {
        // Opens both, then writes.
        test::PipeClient client(support());
        const std::string line = keepRequestOpen ? "held" : "response first";
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.openResponse());
        ASSERT_TRUE(client.write(request(line)));
        if (!keepRequestOpen)
            client.closeRequest();
        EXPECT_EQ(client.readLines(), (Lines{line, "<<<EOF>>>"}));
    }
    drainMainQueue();
    // The answers nobody came for: never run, the solver never claimed for them.
    EXPECT_EQ(timesLogged("Dropped IPC request for solve-field: another request came before its "
                          "reader",
                          errorColor()),
              1)
        << logView->text();
    EXPECT_EQ(
        timesLogged("Dropped IPC request for solve-field: nobody opened response", errorColor()), 1)
        << logView->text();
    EXPECT_EQ(logView->text().find("gone"), std::string::npos) << logView->text();
    int requests = 0;
    for (const auto &[line, color] : logView->lines)
        requests += line == "\nProcessing IPC request\n";
    EXPECT_EQ(requests, 6) << logView->text();
    EXPECT_EQ(solver->status(), "done");
}

TEST_F(SolverDelegatePipes, RequestWrittenRightAfterTheEndOfInputIsServed) {
    const auto request = [](const std::string &line) {
        return test::PipeClient::requestText({"solve-field", "--fake-line", line});
    };
    // Once armed, the next end of input the loop reads is followed, before the loop does
    // anything about it, by a client that opens "request", writes a whole request and closes
    // it. Shared: the loop may still call the hook once this test has ended.
    struct InBetween {
        std::atomic<bool> armed = false;
        std::optional<test::PipeClient> client;
        std::promise<bool> written;
    };
    const auto inBetween = std::make_shared<InBetween>();
    solver->setPipeEndOfInputHook([inBetween, request] {
        if (!inBetween->armed.exchange(false))
            return;
        auto &client = *inBetween->client;
        const bool written = client.openRequest() && client.write(request("in between"));
        client.closeRequest();
        inBetween->written.set_value(written);
    });
    const auto arm = [&] {
        inBetween->client.emplace(support());
        inBetween->written = {};
        inBetween->armed = true;
        return inBetween->written.get_future();
    };
    // The answer that the second one comes instead of must still wait, whatever the load.
    solver->setPipeLimits({.readerGrace = std::chrono::minutes(10)});
    start();

    // After the answer to a client that held "request" while it read, as it closes it.
    std::future<bool> written;
    {
        test::PipeClient held(support());
        ASSERT_TRUE(held.openRequest());
        ASSERT_TRUE(held.openResponse());
        ASSERT_TRUE(held.write(request("held")));
        EXPECT_EQ(held.readLines(), (Lines{"held", "<<<EOF>>>"}));
        written = arm();
    }
    ASSERT_TRUE(written.get());
    ASSERT_TRUE(inBetween->client->openResponse());
    EXPECT_EQ(inBetween->client->readLines(), (Lines{"in between", "<<<EOF>>>"}));
    inBetween->client.reset();

    // While a whole request waits for its reader, as its client closes "request" and goes
    // away: the request that came in between is answered instead.
    {
        test::PipeClient gone(support());
        ASSERT_TRUE(gone.openRequest());
        ASSERT_TRUE(gone.write(request("gone")));
        written = arm();
    }
    ASSERT_TRUE(written.get());
    ASSERT_TRUE(inBetween->client->openResponse());
    EXPECT_EQ(inBetween->client->readLines(), (Lines{"in between", "<<<EOF>>>"}));
    inBetween->client.reset();

    EXPECT_EQ(exchange({"solve-field", "--fake-line", "after"}), (Lines{"after", "<<<EOF>>>"}));
    EXPECT_EQ(timesLogged("Dropped IPC request for solve-field: another request came before its "
                          "reader",
                          errorColor()),
              1)
        << logView->text();
    EXPECT_EQ(timesLogged("\nProcessing IPC request", warningColor()), 4) << logView->text();
}

TEST_F(SolverDelegatePipes, OneClientSendingRequestsBackToBackInBothWaysHasEveryOneAnswered) {
    start();
    for (int i = 0; i < 1000; ++i) {
        const Lines request{"solve-field", "--fake-line", std::to_string(i)};
        test::PipeClient client(support());
        std::optional<Lines> answer;
        if (i % 2 == 0) {
            // Writes "request" and closes it, then reads "response".
            answer = client.exchange(request);
        } else if (client.openRequest() && client.openResponse() &&
                   client.write(test::PipeClient::requestText(request))) {
            // Holds "request" open while it reads; both close as the client goes.
            answer = client.readLines();
        }
        ASSERT_EQ(answer, (Lines{request.back(), "<<<EOF>>>"})) << "request " << i;
        if (i % 100 == 99)
            drainMainQueue();
    }
    drainMainQueue();
    EXPECT_EQ(logView->text().find("Dropped"), std::string::npos) << logView->text();
    EXPECT_EQ(timesLogged("\nProcessing IPC request", warningColor()), 1000);
}

// Programs that may run at the same time take turns by the clients' lock.
TEST_F(SolverDelegatePipes, SixteenClientsAtOnceAreEachAnsweredTheirOwnRequest) {
    start();
    constexpr int clients = 16, requests = 25;
    std::atomic<int> right = 0;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < requests; ++i) {
                const std::string line = std::to_string(c) + "." + std::to_string(i);
                test::PipeClient client(support());
                std::optional<Lines> answer;
                if (i % 2 == 0) {
                    answer = client.exchange({"solve-field", "--fake-line", line});
                } else if (client.openRequest() && client.openResponse() &&
                           client.write(test::PipeClient::requestText(
                               {"solve-field", "--fake-line", line}))) {
                    answer = client.readLines();
                }
                right += answer == Lines{line, "<<<EOF>>>"};
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(right, clients * requests);
    drainMainQueue();
    EXPECT_EQ(logView->text().find("Dropped"), std::string::npos) << logView->text();
}

TEST_F(SolverDelegatePipes, BlankLinesAfterTheTerminatorEndTheRequestTheyFollow) {
    solver->setPipeLimits({.readerGrace = std::chrono::minutes(10)});
    start();
    const auto request = [](const std::string &line) {
        return test::PipeClient::requestText({"solve-field", "--fake-line", line});
    };
    const auto requestsBegun = [&] {
        return timesLogged("\nProcessing IPC request", warningColor());
    };
    // As `echo`, a here-document or a second printf end a request: the empty lines come in its
    // own write, or in later ones once the loop has read the terminator; the client then closes
    // "request" and reads "response".
    for (const bool laterWrite : {false, true}) {
        const std::string line = laterWrite ? "later write" : "same write";
        test::PipeClient client(support());
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.write(request(line) + (laterWrite ? "" : "\n")));
        if (laterWrite) {
            ASSERT_TRUE(drainUntil([&] { return client.requestBytesWaiting() == 0; }));
            ASSERT_TRUE(client.write("\n"));
            ASSERT_TRUE(client.write("\n\n"));
        }
        client.closeRequest();
        ASSERT_TRUE(client.openResponse());
        EXPECT_EQ(client.readLines(), (Lines{line, "<<<EOF>>>"}));
        drainMainQueue();
        EXPECT_EQ(solver->status(), "done") << line;
        EXPECT_TRUE(solver->message().starts_with("Done in ")) << solver->message();
    }
    for (const std::string line : {"next", "after that"})
        EXPECT_EQ(exchange({"solve-field", "--fake-line", line}), (Lines{line, "<<<EOF>>>"}));
    EXPECT_EQ(logView->text().find("Dropped"), std::string::npos) << logView->text();
    EXPECT_EQ(requestsBegun(), 4);

    // One that goes away after its request and blank line: the next one, writing right after,
    // gets its own request answered.
    EXPECT_EQ(nextAfterOneGoneAway(request("gone") + "\n", request("first")),
              (Lines{"first", "<<<EOF>>>"}));
    drainMainQueue();
    EXPECT_EQ(timesLogged("Dropped IPC request for solve-field: another request came before its "
                          "reader",
                          errorColor()),
              1)
        << logView->text();
    EXPECT_EQ(logView->text().find("nobody opened response"), std::string::npos);
    EXPECT_EQ(solver->status(), "done");
    EXPECT_EQ(requestsBegun(), 5) << logView->text();
}

TEST_F(SolverDelegatePipes, ReaderThatStopsReadingNeverHoldsTheSolver) {
    start();
    // Far more than "response" and the program's own pipe hold together, then no end of its
    // own.
    const std::string flood =
        test::PipeClient::requestText({"solve-field", "--fake-flood", "4000000", "--fake-sleep"});
    const auto stallingClient = [&](test::PipeClient &client) {
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.write(flood));
        client.closeRequest();
        ASSERT_TRUE(client.openResponse());
    };
    const auto ended = [&](int times) {
        return drainUntil(
            [&] { return timesLogged("Failed to execute solve-field", errorColor()) == times; });
    };
    {
        // Abort, while the write waits for the reader, ends the request long before the limit.
        solver->setPipeLimits({.writeIdleLimit = std::chrono::minutes(10)});
        test::PipeClient stalled(support());
        stallingClient(stalled);
        ASSERT_TRUE(drainUntil(
            [&] { return stalled.responseBytesWaiting() + 64 >= stalled.responseCapacity(); }));
        solver->abort();
        ASSERT_TRUE(ended(1));
        EXPECT_EQ(solver->status(), "failed");
        EXPECT_EQ(solver->message(), "Failed to execute solve-field");
    }
    {
        solver->setPipeLimits({.writeIdleLimit = std::chrono::milliseconds(300)});
        test::PipeClient stalled(support());
        stallingClient(stalled);
        // The request ends while the stalled reader is still there, the solver free.
        EXPECT_TRUE(ended(2));
        EXPECT_EQ(solver->status(), "failed");
        // The stalled reader gets what the pipe held, cut short, and its end.
        const auto rest = stalled.readLines();
        ASSERT_TRUE(rest && !rest->empty());
        EXPECT_NE(rest->back(), "<<<EOF>>>");
    }
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "next"}), (Lines{"next", "<<<EOF>>>"}));
    EXPECT_EQ(solver->status(), "done");
    drainMainQueue();
    EXPECT_EQ(timesLogged("solve-field aborted", errorColor()), 2) << logView->text().size();
}

TEST_F(SolverDelegatePipes, RequestLargerThanThePipeIsServedWhicheverPipeTheClientOpensFirst) {
    start();
    // Three lines of 60000 bytes (one argument may not exceed 128 KiB): more than a pipe holds.
    const std::string big(60000, 'x');
    const Lines request{"solve-field", "--fake-line", big, "--fake-line", big, "--fake-line", big};
    const Lines expected{big, big, big, "<<<EOF>>>"};
    const std::string text = test::PipeClient::requestText(request);
    {
        // Writes all of it, then opens "response".
        test::PipeClient client(support());
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.write(text));
        client.closeRequest();
        ASSERT_TRUE(client.openResponse());
        EXPECT_EQ(client.readLines(), expected);
    }
    for (const bool keepRequestOpen : {false, true}) {
        // Opens both, then writes.
        test::PipeClient client(support());
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.openResponse());
        ASSERT_TRUE(client.write(text));
        if (!keepRequestOpen)
            client.closeRequest();
        EXPECT_EQ(client.readLines(), expected) << keepRequestOpen;
    }
    EXPECT_EQ(exchange({"solve-field", "--fake-line", "small"}), (Lines{"small", "<<<EOF>>>"}));
}

// The shell client the README shows, exactly as written there.
std::string readmePipeClient() {
    std::ifstream file(QUINTARVEL_TEST_FIXTURES "/../../README.md");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    const auto marker = text.find("<!-- pipe client -->\n```sh\n");
    if (marker == std::string::npos)
        return {};
    const auto start = text.find('\n', text.find("```sh", marker)) + 1;
    return text.substr(start, text.find("```\n", start) - start);
}

TEST_F(SolverDelegatePipes, ReadmeShellClientRunsAProgramAndFailsAtOnceWithoutPipes) {
    const std::string script = readmePipeClient();
    ASSERT_FALSE(script.empty());
    test::writeFile(dir / "quintarvel-pipe", script);
    ::chmod((dir / "quintarvel-pipe").c_str(), 0755);
    // Its exit status and what it printed, standard error included.
    const auto runClient = [&](const std::vector<std::string> &arguments) {
        Process client;
        auto output = std::make_shared<Pipe>();
        client.setLaunchPath(dir / "quintarvel-pipe");
        client.setArguments(arguments);
        client.setEnvironment(
            {{"QUINTARVEL_PIPES", support().string()}, {"PATH", "/usr/bin:/bin"}});
        client.setStandardOutput(output);
        client.setStandardError(output);
        client.launch();
        std::string text;
        for (;;) {
            pollfd ready{output->fileHandleForReading().fileDescriptor(), POLLIN, 0};
            if (::poll(&ready, 1, 60000) != 1)
                break;
            const auto bytes = output->fileHandleForReading().readDataOfLength(4096);
            if (bytes.empty())
                break;
            text.append(bytes.begin(), bytes.end());
        }
        return std::pair(client.waitUntilExit(), text);
    };
    // With Quintarvel closed it says so at once, and leaves no file in the pipe's place.
    const auto [refused, message] = runClient({"wcsinfo"});
    EXPECT_EQ(refused, 69);
    EXPECT_NE(message.find("Quintarvel is not running"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(support() / "request")));

    start();
    EXPECT_EQ(runClient({"solve-field", "--fake-line", "from the shell", "--fake-line", ""}),
              std::pair(0, std::string("from the shell\n\n<<<EOF>>>\n")));
    drainMainQueue();
    EXPECT_EQ(solver->status(), "done");
}

// The resident memory of this process, in bytes.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stoul(line.substr(6)) * 1024;
    return 0;
}

TEST_F(SolverDelegatePipes, RequestOverTheLimitIsRefusedAndNeverHeldInMemory) {
    start();
    const auto refused = [](const std::optional<Lines> &answer) {
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), 2u);
        EXPECT_TRUE(answer->front().starts_with("message: ")) << answer->front();
        EXPECT_NE(answer->front().find("too large"), std::string::npos) << answer->front();
        EXPECT_EQ(answer->back(), "<<<EOF>>>");
    };
    // More than 1 MiB, all written before "response" is opened.
    refused(exchange({"solve-field", "--fake-line", std::string(std::size_t(1) << 20, 'y')}));
    // More than 4,096 lines.
    refused(exchange(Lines(4097, "--fake-line")));
    EXPECT_EQ(solver->status(), "ready");

    // A client that sends far more than the limit: what the loop holds stays bounded.
    constexpr std::size_t sent = std::size_t(64) << 20;
    const std::size_t before = residentBytes();
    {
        test::PipeClient client(support());
        ASSERT_TRUE(client.openRequest());
        ASSERT_TRUE(client.openResponse());
        const std::string chunk(std::size_t(1) << 20, '\0');
        for (std::size_t written = 0; written < sent; written += chunk.size())
            ASSERT_TRUE(client.write(chunk));
        ASSERT_TRUE(client.write("\n<<<EOF>>>\n"));
        refused(client.readLines());
    }
    EXPECT_LT(residentBytes(), before + sent / 4);

    EXPECT_EQ(exchange({"solve-field", "--fake-line", "served"}), (Lines{"served", "<<<EOF>>>"}));
}

} // namespace
} // namespace quintarvel
