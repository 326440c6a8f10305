// The named-pipe request loop: SolverDelegate::listenForIPCRequests.
#include "app/SolverDelegate.h"

#include "app/AppGlobals.h"
#include "app/LineIO.h"
#include "app/SolvePipeline.h"
#include "http/HttpServerIO.h"
#include "platform/FileHandle.h"
#include "platform/Utf8.h"
#include "service/SolverServices.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quintarvel {
namespace {

constexpr std::string_view terminator = "<<<EOF>>>";

// What one request may hold before its terminator. The rest of a larger one is read and
// dropped, so memory stays bounded whatever a client sends.
constexpr std::size_t requestByteLimit = std::size_t(1) << 20;
constexpr std::size_t requestLineLimit = 4096;
constexpr const char *tooLargeAnswer = "message: Request too large (at most 1 MiB and 4096 lines)";

// How often the loop looks again while a client is connected but sends nothing, or a whole
// request waits for its reader: a reader of "response" needs the loop's writer, which the
// loop can only try for; and a stop must be seen. Also how often it looks for a client that
// has opened "request" without writing, should the system not tell it of opens.
constexpr int responseRetryMilliseconds = 10;
constexpr int idleRetryMilliseconds = 50;
// How often an instance whose pipes another instance serves looks whether that one has quit.
constexpr int lockRetryMilliseconds = 1000;

// Opens a pipe, waiting for its other end as FIFOs do. None, with errno set, when it cannot
// be opened or is no FIFO: a plain file in its place would answer every open at once and read
// as an empty request, and the loop would spin on it.
std::unique_ptr<FileHandle> openPipe(const std::filesystem::path &path, int flags) {
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    while (fd == -1 && errno == EINTR);
    if (fd == -1)
        return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    return std::make_unique<FileHandle>(fd);
}

// Puts a fresh FIFO in the place of whatever is at `path` in one step; whoever holds the old
// one keeps it to themselves, and every later open reaches the fresh one. False when it cannot.
bool replacePipe(const std::filesystem::path &path) {
    auto fresh = path;
    fresh.replace_filename("." + path.filename().string() + "-fresh");
    ::unlink(fresh.c_str());
    if (::mkfifo(fresh.c_str(), 0666) != 0)
        return false;
    if (::rename(fresh.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(fresh.c_str());
    return false;
}

// Makes `path` a FIFO: one from an earlier run is reused; anything else under the name (a file
// that a client's shell made while no instance ran, say) is replaced, as the name is the
// service's own, in its private folder. True when something was replaced.
bool preparePipe(const std::filesystem::path &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        ::mkfifo(path.c_str(), 0666); // a failure shows when the pipe is opened
        return false;
    }
    if (S_ISFIFO(info.st_mode))
        return false;
    if (!S_ISDIR(info.st_mode))
        return replacePipe(path);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    return ::mkfifo(path.c_str(), 0666) == 0;
}

// Opens both ends of the FIFO at `path` and closes them again, which never waits: a client
// waiting in its open of the pipe gets in, and a reader then finds the end of input.
void letWaitingClientsGo(const std::filesystem::path &path) {
    openPipe(path, O_RDWR | O_NONBLOCK);
}

// The lock that the instance serving the pipes holds, on a file beside them, so that a second
// instance neither serves them nor removes them under the first. None while another instance
// holds it (`heldElsewhere`), or when the file cannot be opened.
std::unique_ptr<FileHandle> takePipeLock(const std::filesystem::path &folder, bool &heldElsewhere) {
    heldElsewhere = false;
    const int fd =
        ::open((folder / ".pipes.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        return nullptr;
    auto lock = std::make_unique<FileHandle>(fd);
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) == -1 && errno == EINTR) {
    }
    if (rc == 0)
        return lock;
    heldElsewhere = errno == EWOULDBLOCK;
    return nullptr;
}

// The loop's end of "response". A client may open it before or after it writes its request,
// so the loop never waits in its open: it takes it while it reads the request, or, once the
// request is whole, looks for it until the reader's grace has passed.
class ResponsePipe {
  public:
    enum class Open { opened, noReader, failed };

    explicit ResponsePipe(std::filesystem::path path) : path_(std::move(path)) {}

    bool isOpen() const { return handle_ != nullptr; }
    FileHandle &handle() { return *handle_; }
    // Every write to the pipe opened next gives up after `limit` without progress.
    void setWriteIdleLimit(std::chrono::milliseconds limit) { writeIdleLimit_ = limit; }

    // Succeeds only when a reader is there, or waits in its own open.
    Open tryOpen() {
        if (handle_)
            return Open::opened;
        auto handle = openPipe(path_, O_WRONLY | O_NONBLOCK);
        if (!handle)
            return errno == ENXIO ? Open::noReader : Open::failed;
        handle->setWriteIdleLimit(writeIdleLimit_);
        handle_ = std::move(handle);
        return Open::opened;
    }

    // A fresh pipe takes the name before the loop lets go of the one its reader had: that reader
    // keeps it to itself and finds its end once it has read what is left, however slowly, and
    // the loop, which looks for the next client's reader at once, never takes it for that one.
    void close() {
        if (handle_)
            replacePipe(path_);
        handle_.reset();
    }

  private:
    std::filesystem::path path_;
    std::chrono::milliseconds writeIdleLimit_{};
    std::unique_ptr<FileHandle> handle_;
};

// The loop's end of "request", kept open between clients, so that a client's open never waits
// and a request is read as soon as it is written. Bytes are never lost: a fresh end of the pipe
// is opened before an old one goes.
class RequestPipe {
  public:
    enum class Wait { writer, stopped, failed };

    // `stopSignal` is readable once the loop is to stop.
    RequestPipe(std::filesystem::path path, int stopSignal)
        : path_(std::move(path)), stopSignal_(stopSignal),
          opens_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~RequestPipe() {
        if (opens_ != -1)
            ::close(opens_);
    }
    RequestPipe(const RequestPipe &) = delete;
    RequestPipe &operator=(const RequestPipe &) = delete;

    bool isOpen() const { return reader_ != nullptr; }
    FileHandle &handle() { return *reader_; }
    void setEndOfInputHook(std::function<void()> hook) { endOfInputHook_ = std::move(hook); }
    // Lets go of the pipe, as after a failure: nothing is known of its client any more.
    void close() {
        reader_.reset();
        endOfInput_ = false;
    }

    // Once a read has found the end of input (every writer has closed the pipe): whatever
    // comes next is a new client's.
    void endOfInput() {
        if (!endOfInput_ && endOfInputHook_)
            endOfInputHook_();
        endOfInput_ = true;
    }
    bool atEndOfInput() const { return endOfInput_; }
    // Bytes have come after the end of input: their writer is the client now.
    void newClient() { endOfInput_ = false; }

    // Waits, holding no client up, until a client has opened the pipe (or written to it); what
    // it has written so far goes to `bytes`.
    Wait awaitWriter(const std::function<bool()> &stopping, std::string &bytes) {
        endOfInput_ = false;
        bool hungUp = false;
        for (;;) {
            if (stopping())
                return Wait::stopped;
            // A writer that came and went without a byte leaves the end hung up; a fresh end of
            // the same pipe, opened before the old one goes, waits for the next.
            if ((!reader_ || hungUp) && !openReader())
                return stopping() ? Wait::stopped : Wait::failed;
            if (readNow(*reader_, bytes) != Read::end)
                return Wait::writer;
            pollfd ready[] = {{reader_->fileDescriptor(), POLLIN, 0},
                              {opens_, POLLIN, 0},
                              {stopSignal_, POLLIN, 0}};
            const bool told = opens_ != -1 && stopSignal_ != -1;
            ::poll(ready, 3, told ? -1 : idleRetryMilliseconds);
            hungUp = (ready[0].revents & (POLLHUP | POLLERR)) != 0;
            char events[4096];
            while (opens_ != -1 && ::read(opens_, events, sizeof events) > 0) {
            }
        }
    }

  private:
    enum class Read { bytes, writer, end };

    // What the pipe holds now, without waiting; `end`: no writer has it open.
    static Read readNow(FileHandle &pipe, std::string &bytes) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(pipe.fileDescriptor(), buffer, sizeof buffer);
            if (n > 0) {
                bytes.append(buffer, std::size_t(n));
                return Read::bytes;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 && errno == EAGAIN ? Read::writer : Read::end;
        }
    }

    // A reader of the pipe, without waiting, in place of the one held; and the loop hears of
    // the pipe's opens.
    bool openReader() {
        auto fresh = openPipe(path_, O_RDONLY | O_NONBLOCK);
        if (!fresh)
            return false;
        reader_ = std::move(fresh);
        if (opens_ != -1)
            ::inotify_add_watch(opens_, path_.c_str(), IN_OPEN);
        return true;
    }

    std::filesystem::path path_;
    int stopSignal_;
    int opens_; // tells of every open of the pipe; -1: looked for at intervals instead
    std::function<void()> endOfInputHook_;
    std::unique_ptr<FileHandle> reader_;
    bool endOfInput_ = false; // every writer has closed the pipe
};

// One opening's worth of request text, as far as the terminator.
struct PipeRequest {
    enum class End { nothing, cutShort, whole, stopped };
    End end = End::nothing;
    std::vector<std::string> lines; // without the terminator
    bool tooLarge = false;
    std::string after; // bytes read past the terminator: the start of the next request
};

// Line feeds right after a terminator end the request it closed, as `echo`, a here-document
// or a second `printf` leave them: they never begin another client's request.
std::string_view withoutBlankTail(std::string_view bytes) {
    return bytes.substr(std::min(bytes.find_first_not_of('\n'), bytes.size()));
}

// Reads a request from `request` (non-blocking) up to its terminator or the end of input.
// A client may open "response" before it writes, so the response pipe is tried meanwhile.
// `afterTerminator`: this opening has had a request already, whose blank tail may still come.
PipeRequest readRequest(FileHandle &request, ResponsePipe &response,
                        const std::function<bool()> &stopping, std::string_view already,
                        bool afterTerminator) {
    PipeRequest got;
    std::string line;
    std::size_t bytes = 0;
    bool any = false;
    char buffer[65536];
    // Takes the bytes in; true once the terminator has come.
    const auto take = [&](std::string_view rest) {
        if (afterTerminator && !any)
            rest = withoutBlankTail(rest);
        any = any || !rest.empty();
        while (!rest.empty()) {
            const auto feed = rest.find('\n');
            const auto piece = rest.substr(0, feed);
            bytes += piece.size() + (feed == std::string_view::npos ? 0 : 1);
            if (bytes > requestByteLimit && !got.tooLarge) {
                got.tooLarge = true;
                got.lines = {};
            }
            // Past the limit only enough of a line is kept to tell the terminator.
            if (!got.tooLarge || line.size() + piece.size() <= terminator.size())
                line.append(piece);
            else
                line.assign(terminator.size() + 1, ' ');
            if (feed == std::string_view::npos)
                return false;
            rest.remove_prefix(feed + 1);
            if (line == terminator) {
                got.after.assign(withoutBlankTail(rest));
                return true;
            }
            if (!got.tooLarge) {
                got.lines.push_back(std::move(line));
                if (got.lines.size() > requestLineLimit) {
                    got.tooLarge = true;
                    got.lines = {};
                }
            }
            line.clear();
        }
        return false;
    };
    if (take(already)) {
        got.end = PipeRequest::End::whole;
        return got;
    }
    for (;;) {
        if (stopping()) {
            got.end = PipeRequest::End::stopped;
            return got;
        }
        const bool wantResponse = !response.isOpen();
        if (wantResponse)
            response.tryOpen();
        const ssize_t n = ::read(request.fileDescriptor(), buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            got.end = any ? PipeRequest::End::cutShort : PipeRequest::End::nothing;
            return got;
        }
        if (n < 0) {
            if (errno == EAGAIN) {
                pollfd ready{request.fileDescriptor(), POLLIN, 0};
                ::poll(&ready, 1, wantResponse ? responseRetryMilliseconds : idleRetryMilliseconds);
            }
            continue;
        }
        if (take(std::string_view(buffer, std::size_t(n)))) {
            got.end = PipeRequest::End::whole;
            return got;
        }
    }
}

void answer(FileHandle &response, std::string_view line) {
    writeLine(response, line);
    writeLine(response, terminator);
}

// A request cut short, or holding a line that is not UTF-8 text, gets nothing back and ends
// "failed" without a message, unless another request holds the solver.
void failUnanswered(SolverDelegate &solver) {
    if (solver.claimSolver("\nProcessing IPC request"))
        solver.failed();
}

// One whole request, the response pipe open. `claimed` is set while the request holds the
// solver, so that the caller can end it should this throw.
void serveRequest(SolverDelegate &solver, const PipeRequest &request, FileHandle &response,
                  bool &claimed) {
    if (request.tooLarge) {
        answer(response, tooLargeAnswer);
        return;
    }
    for (const auto &line : request.lines)
        if (!isValidUtf8(line)) {
            failUnanswered(solver);
            return;
        }
    if (!solver.claimSolver("\nProcessing IPC request")) {
        answer(response, "message: Solver is busy");
        return;
    }
    claimed = true;
    if (request.lines.empty()) {
        answer(response, "message: Invalid request");
        solver.failed("Invalid request");
        claimed = false;
        return;
    }

    const std::string &program = request.lines.front();
    const std::vector<std::string> arguments(request.lines.begin() + 1, request.lines.end());
    const auto start = std::chrono::steady_clock::now();
    try {
        solver.run(program, arguments, &response);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        solver.done(pipeline::doneMessage(elapsed.count()));
    } catch (...) {
        // The runner has logged its own red line.
        solver.failed("Failed to execute " + program);
    }
    claimed = false;
    writeLine(response, terminator);
}

// Reads what "request" holds now behind a whole request, without waiting: the bytes of another
// request are kept in `after`, and true is returned; the blank tail of the request before goes,
// unless its client has closed "request" already.
bool takeWaitingBytes(RequestPipe &request, std::string &after) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(request.handle().fileDescriptor(), buffer, sizeof buffer);
        if (n > 0) {
            const std::string_view bytes(buffer, std::size_t(n));
            after.append(after.empty() && !request.atEndOfInput() ? withoutBlankTail(bytes)
                                                                  : bytes);
            if (!after.empty())
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            request.endOfInput();
        return false;
    }
}

enum class ReaderWait { came, superseded, gone, failed, stopped };

// Waits, for at most `grace`, for the client of a whole request to open "response" (a client
// that opened it first is there already), watching "request" meanwhile. Clients take turns, and
// none writes its next request before it has read its answer; so bytes behind a request not
// answered yet, but for its blank tail, are another client's: its own client has gone, and a
// reader that came is the other's (one that writes and then opens "response" has its bytes
// there before its reader).
ReaderWait awaitReader(RequestPipe &request, ResponsePipe &response,
                       std::chrono::milliseconds grace, const std::function<bool()> &stopping,
                       std::string &after) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const auto anotherClient = [&] {
        return !after.empty() || (request.isOpen() && takeWaitingBytes(request, after));
    };
    for (;;) {
        if (stopping())
            return ReaderWait::stopped;
        if (anotherClient())
            return ReaderWait::superseded;
        switch (response.tryOpen()) {
        case ResponsePipe::Open::opened:
            return anotherClient() ? ReaderWait::superseded : ReaderWait::came;
        case ResponsePipe::Open::failed:
            return ReaderWait::failed;
        case ResponsePipe::Open::noReader:
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return ReaderWait::gone;
        // An end whose writers have all gone reads as ready at once: it is looked at each time.
        pollfd ready{request.isOpen() && !request.atEndOfInput() ? request.handle().fileDescriptor()
                                                                 : -1,
                     POLLIN, 0};
        ::poll(&ready, 1, responseRetryMilliseconds);
    }
}

// An answer nobody came for: its program is not run and the solver is not claimed.
void logDropped(SolverDelegate &solver, const PipeRequest &request, std::string_view why) {
    std::string text = "Dropped IPC request";
    // The name is the client's text: shown only when it is text.
    if (!request.lines.empty() && !request.lines.front().empty() &&
        isValidUtf8(request.lines.front()))
        text += " for " + request.lines.front();
    solver.log(text + ": " + std::string(why), errorColor());
}

enum class LockWait { taken, takenOver, stopped, failed };

// Takes the pipes' lock for this instance and keeps it in `state`, waiting while another
// instance holds it: that one serves the pipes until it quits (`takenOver` then).
LockWait awaitPipeLock(SolverDelegate &solver, auto &state, const std::filesystem::path &folder,
                       int stopSignal) {
    for (bool waited = false;; waited = true) {
        bool heldElsewhere = false;
        auto lock = takePipeLock(folder, heldElsewhere);
        if (lock) {
            std::lock_guard guard(state.mutex);
            if (state.stopping)
                return LockWait::stopped;
            state.pipeLock = std::move(lock);
            return waited ? LockWait::takenOver : LockWait::taken;
        }
        if (!heldElsewhere)
            return LockWait::failed;
        if (!waited)
            solver.log("Another instance of Quintarvel serves the named pipes", warningColor());
        pollfd stop{stopSignal, POLLIN, 0};
        ::poll(&stop, 1, lockRetryMilliseconds);
        if (state.isStopping())
            return LockWait::stopped;
    }
}

} // namespace

static_assert(SolverDelegate::PipeLimits{}.writeIdleLimit == HttpServerIO::defaultIdleTimeout,
              "a pipe reader is given as long as an HTTP client");

void SolverDelegate::setPipeLimits(const PipeLimits &limits) {
    auto &state = services();
    std::lock_guard lock(state.mutex);
    state.pipeLimits = limits;
}

void SolverDelegate::setPipeEndOfInputHook(std::function<void()> hook) {
    auto &state = services();
    std::lock_guard lock(state.mutex);
    state.endOfInputHook = std::move(hook);
}

void SolverDelegate::listenForIPCRequests() {
    auto &state = services();
    state.pipeLoopBegins();
    // Readable once the loop is to stop; -1 when the system has none: the loop then looks for
    // the stop at intervals.
    const int stopSignal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct EndMark {
        Services &state;
        int stopSignal;
        ~EndMark() {
            {
                std::lock_guard lock(state.mutex);
                state.pipeLock.reset();
                std::erase(state.stopSignals, stopSignal);
            }
            if (stopSignal != -1)
                ::close(stopSignal);
            state.pipeLoopEnds();
        }
    } endMark{state, stopSignal};
    {
        std::lock_guard lock(state.mutex);
        if (state.stopping)
            return;
        if (stopSignal != -1)
            state.stopSignals.push_back(stopSignal);
    }

    log("IPC listener started", successColor());
    const auto lock = awaitPipeLock(*this, state, paths_.supportFolder, stopSignal);
    if (lock == LockWait::stopped)
        return;
    if (lock == LockWait::failed) {
        failedOutsideRequests("Failed to create named pipe for interprocess communication");
        return;
    }
    const auto requestPath = paths_.supportFolder / "request";
    const auto responsePath = paths_.supportFolder / "response";
    for (const auto &path : {requestPath, responsePath})
        if (preparePipe(path))
            log("Replaced " + path.filename().string() + ", which was not a named pipe",
                warningColor());
    if (lock == LockWait::takenOver)
        log("The other instance has quit: the named pipes are served here", successColor());
    // A client of an instance that ended without quitting may still wait for its answer, and
    // holds the clients' lock meanwhile.
    letWaitingClientsGo(responsePath);
    const auto stopping = [&state] { return state.isStopping(); };

    // The request pipe stays open while a client still holds its writing end after the
    // answer: what it writes next is its next request, and its end of input is no request.
    RequestPipe request(requestPath, stopSignal);
    ResponsePipe response(responsePath);
    std::string next; // bytes that came after the last request's terminator
    for (;;) {
        request.setEndOfInputHook(state.currentEndOfInputHook());
        if (!request.isOpen())
            next.clear(); // a writer that has gone never lends its bytes to the next one
        const bool newClient = !request.isOpen() || request.atEndOfInput();
        if (newClient && next.empty()) {
            const auto wait = request.awaitWriter(stopping, next);
            if (wait == RequestPipe::Wait::stopped)
                return;
            if (wait == RequestPipe::Wait::failed)
                break;
        }
        if (newClient)
            request.newClient();
        const bool afterTerminator = !newClient;
        const auto limits = state.currentPipeLimits();
        response.setWriteIdleLimit(limits.writeIdleLimit);
        bool claimed = false;
        try {
            auto got = readRequest(request.handle(), response, stopping, std::exchange(next, {}),
                                   afterTerminator);
            next = std::move(got.after);
            switch (got.end) {
            case PipeRequest::End::stopped:
                return;
            case PipeRequest::End::nothing:
                request.endOfInput();
                response.close();
                continue;
            case PipeRequest::End::cutShort:
                // The client went away before its terminator: it gets nothing back.
                failUnanswered(*this);
                request.endOfInput();
                response.close();
                continue;
            case PipeRequest::End::whole:
                break;
            }
            const auto wait = awaitReader(request, response, limits.readerGrace, stopping, next);
            if (wait == ReaderWait::stopped)
                return;
            if (wait == ReaderWait::failed)
                break;
            if (wait != ReaderWait::came) {
                // A reader that came with the next client stays open for its request.
                logDropped(*this, got,
                           wait == ReaderWait::superseded ? "another request came before its reader"
                                                          : "nobody opened response");
                continue;
            }
            if (state.isStopping())
                return;
            serveRequest(*this, got, response.handle(), claimed);
        } catch (const std::exception &error) {
            if (claimed)
                failed(std::string("Failed to process IPC request: ") + error.what());
            request.close();
            response.close();
            continue;
        }

        // A client that still holds "request" open is reading its answer: the answer ends for
        // it when "response" closes.
        if (request.isOpen() && next.empty())
            takeWaitingBytes(request, next);
        response.close();
    }
    failedOutsideRequests("Failed to create named pipe for interprocess communication");
}

void SolverDelegate::removeNamedPipes() {
    auto &state = services();
    state.beginStopping();
    std::lock_guard lock(state.mutex);
    // Held here, or by nobody: taken for the removal. Another instance's pipes stay.
    bool heldElsewhere = false;
    const auto taken = state.pipeLock ? nullptr : takePipeLock(paths_.supportFolder, heldElsewhere);
    if (heldElsewhere)
        return;
    for (const char *name : {"request", "response"}) {
        const auto path = paths_.supportFolder / name;
        // Both ends never wait: a client waiting in its open of the pipe gets in, and finds it
        // ends. Kept open until this process ends, for a client whose open had found the name
        // just before it went.
        if (auto ends = openPipe(path, O_RDWR | O_NONBLOCK))
            state.removedPipes.push_back(std::move(ends));
        ::unlink(path.c_str());
    }
}

} // namespace quintarvel
