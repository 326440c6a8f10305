#pragma once

#include "app/SolverDelegate.h"
#include "http/HttpServer.h"
#include "platform/FileHandle.h"
#include "platform/NetService.h"

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quintarvel {

// What the remote solving service keeps inside the solver. Private to src/service.
struct SolverDelegate::Services {
    // Hands the announcement's outcome to the solver. It lives inside the solver, and the
    // announcement holds it through a weak pointer that shares the solver's ownership, so
    // the solver is alive for every callback and the announcement never keeps it alive.
    class BonjourDelegate final : public NetServiceDelegate {
      public:
        explicit BonjourDelegate(SolverDelegate &solver) : solver_(solver) {}
        void netServiceDidPublish(NetService &service) override {
            solver_.netServiceDidPublish(service);
        }
        void netServiceDidNotPublish(NetService &service, const ErrorDictionary &error) override {
            solver_.netServiceDidNotPublish(service, error);
        }

      private:
        SolverDelegate &solver_;
    };

    explicit Services(SolverDelegate &solver) : bonjour(solver) {}

    // Counts a pipe loop from the moment it is submitted, so that stopServices also waits
    // for one that has not begun yet.
    void pipeLoopBegins() {
        std::lock_guard lock(mutex);
        ++pipeLoops;
    }
    void pipeLoopEnds() {
        {
            std::lock_guard lock(mutex);
            --pipeLoops;
        }
        pipeLoopsChanged.notify_all();
    }
    // Records the path of a new upload; the path of the one before, if any.
    std::optional<std::string> replaceLastUpload(std::string path) {
        std::lock_guard lock(mutex);
        return std::exchange(lastUpload, std::optional<std::string>(std::move(path)));
    }
    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // Sets `stopping` and wakes every pipe loop that waits for a client or for the pipes' lock.
    void beginStopping();
    PipeLimits currentPipeLimits() const {
        std::lock_guard lock(mutex);
        return pipeLimits;
    }
    std::function<void()> currentEndOfInputHook() const {
        std::lock_guard lock(mutex);
        return endOfInputHook;
    }

    BonjourDelegate bonjour;

    mutable std::mutex mutex; // guards every field below
    std::condition_variable pipeLoopsChanged;
    std::shared_ptr<HttpServer> server;
    std::size_t pipeLoops = 0;             // submitted or running, not yet ended
    std::optional<std::string> lastUpload; // path of the latest upload, kept until the next
    // Set by stopServices until every pipe loop has ended, and by removeNamedPipes for good.
    bool stopping = false;
    PipeLimits pipeLimits;
    std::function<void()> endOfInputHook; // setPipeEndOfInputHook's
    // An eventfd of each running pipe loop, which it polls beside its pipes; beginStopping
    // makes them readable.
    std::vector<int> stopSignals;
    // The lock of the instance that serves the pipes, while this one's loop holds it.
    std::unique_ptr<FileHandle> pipeLock;
    // Both ends of each pipe removeNamedPipes took away: every client that reached them before
    // is let go, and kept so, until this process ends.
    std::vector<std::unique_ptr<FileHandle>> removedPipes;
};
} // namespace quintarvel
