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
#include <sys/inotify.h>
#include <sys/stat.h>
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
// How long a client still holding "request" after its answer has to read that answer's end
// before the loop may open "response" for a client that has not written yet. Generous: a
// writer opened too soon hides the end from the reader, and both would wait for good.
constexpr auto answerEndGrace = std::chrono::seconds(1);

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

// Puts a fresh FIFO in the place of the one at `path` in one step; whoever holds the old one
// keeps it to themselves, and every later open reaches the fresh one. False when it cannot.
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

    // A reader still reading when the next client opens "response" would share the pipe with
    // it and never see its own answer end: an answer given up for a reader that stopped
    // reading stays in the pipe for as long as that reader holds it open, and an answer given
    // while new clients wait (`othersWaiting`) may not have been read to its end when they are
    // let in. A fresh pipe then takes the name; the reader keeps the old one to itself and
    // finds its end once it reads on.
    void close(bool othersWaiting = false) {
        if (handle_ && (othersWaiting || handle_->writesAbandoned()))
            replacePipe(path_);
        handle_.reset();
    }

  private:
    std::filesystem::path path_;
    std::chrono::milliseconds writeIdleLimit_{};
    std::unique_ptr<FileHandle> handle_;
};

// Swaps the FIFOs at `a` and `b` in one step: whoever holds either keeps it, and every later
// open of a name reaches the other's. False when the file system cannot swap.
bool swapPipes(const std::filesystem::path &a, const std::filesystem::path &b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool isPipe(const std::filesystem::path &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// The loop's end of "request", over two FIFOs that take turns at the name: "request" and a
// hidden one beside it that the name led to before. Bytes are never lost with a pipe the loop
// lets go of: the loop reads every pipe a client can reach, opens a fresh end of a pipe before
// the old one goes, and lets go of a pipe's last reader only once a writer of its own keeps the
// bytes a client may write in that instant.
//
// New clients are held back once a whole request waits for its reader, and is answered, after
// its client has closed "request": the next client must not write behind it nor open "response"
// beside it. The two pipes then swap names, so that "request" leads to a pipe nobody reads and
// new clients wait in its open, while the pipe of the request being answered is still read. A
// client whose open of "request" the kernel had begun before the swap reaches that pipe all the
// same. So that it never waits for good, the loop goes on reading that pipe after the answer,
// until the next swap; and then lets go of it only when no client has it open, so that one that
// comes later waits in its open with the clients held back, and is let in with them. Only a
// client whose open ends between that last look and the close, and that writes after the close,
// is refused: its write fails (EPIPE), as nobody reads the pipe any more.
class RequestPipe {
  public:
    enum class Wait { writer, stopped, failed };

    explicit RequestPipe(std::filesystem::path path)
        : path_(std::move(path)), heldPath_(path_),
          opens_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        heldPath_.replace_filename("." + path_.filename().string() + "-held");
        ::mkfifo(heldPath_.c_str(), 0666);
    }
    ~RequestPipe() {
        if (opens_ != -1)
            ::close(opens_);
    }
    RequestPipe(const RequestPipe &) = delete;
    RequestPipe &operator=(const RequestPipe &) = delete;

    bool isOpen() const { return active() != nullptr; }
    FileHandle &handle() { return *active(); }
    void setEndOfInputHook(std::function<void()> hook) { endOfInputHook_ = std::move(hook); }
    // Lets go of both pipes, as after a failure: nothing is known of their clients any more.
    void close() {
        named_ = {};
        held_ = {};
        keeper_.reset();
        active_ = Which::none;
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
    // Whether new clients wait in their open of "request".
    bool holdingBack() const { return !named_.reader && active_ != Which::none; }
    // Bytes have come after the end of input: their writer is the client now.
    void newClient() { endOfInput_ = false; }

    // Whether another client has written to the pipe the request being served did not come
    // through; if so, its bytes go to `bytes` and its pipe is the one read from here on, as for
    // a client that is new.
    bool takeOtherClient(std::string &bytes) {
        const Which other = active_ == Which::named ? Which::held : Which::named;
        End &end = endOf(other);
        if (!end.reader || active_ == Which::none)
            return false;
        if (end.waiting.empty())
            readNow(*end.reader, end.waiting);
        if (end.waiting.empty())
            return false;
        bytes += std::exchange(end.waiting, {});
        active_ = other;
        endOfInput_ = true;
        return true;
    }

    // At the end of input of a request still to be answered: later clients wait in their open
    // of "request" until the loop next awaits a writer. They are let in when the pipes cannot
    // swap, or a client is on the other pipe already.
    void holdBackNewClients() {
        if (!endOfInput_ || active_ != Which::named)
            return;
        if (!isPipe(heldPath_) && (::mkfifo(heldPath_.c_str(), 0666) != 0 || !isPipe(heldPath_)))
            return;
        if (held_.reader) {
            if (!held_.waiting.empty() || readNow(*held_.reader, held_.waiting) != Read::end)
                return;
            // Opens at once, as the loop reads the pipe; from here on it keeps what a client that
            // came after that read writes, should the client close it before anyone reads.
            keeper_ = openPipe(heldPath_, O_WRONLY | O_NONBLOCK);
            if (!keeper_)
                return;
            held_.reader.reset();
        }
        if (!swapPipes(heldPath_, path_)) {
            held_.reader = openPipe(heldPath_, O_RDONLY | O_NONBLOCK);
            keeper_.reset();
            return;
        }
        held_.reader = std::move(named_.reader);
        active_ = Which::held;
    }

    // Waits, holding no client up, until a client has opened either pipe (or written to it);
    // what it has written so far goes to `bytes`. Clients held back are let in first.
    Wait awaitWriter(const std::function<bool()> &stopping, std::string &bytes) {
        endOfInput_ = false;
        active_ = Which::none;
        bool namedHungUp = false, heldHungUp = false;
        for (;;) {
            if (stopping())
                return Wait::stopped;
            for (const Which pipe : {Which::held, Which::named})
                if (auto &waiting = endOf(pipe).waiting; !waiting.empty()) {
                    active_ = pipe;
                    bytes += std::exchange(waiting, {});
                    return Wait::writer;
                }
            // A writer that came and went without a byte leaves the end hung up; a fresh end of
            // the same pipe, opened before the old one goes, waits for the next.
            if ((!named_.reader || namedHungUp) && !openReader(named_.reader, path_))
                return stopping() ? Wait::stopped : Wait::failed;
            // "request" has a reader again: the keeper is no longer its pipe's last hold.
            keeper_.reset();
            if (held_.reader && heldHungUp && !openReader(held_.reader, heldPath_))
                held_.reader.reset();
            // The pipe "request" led to before is looked at first: its client came earlier.
            if (held_.reader && readNow(*held_.reader, bytes) != Read::end) {
                active_ = Which::held;
                return Wait::writer;
            }
            if (readNow(*named_.reader, bytes) != Read::end) {
                active_ = Which::named;
                return Wait::writer;
            }
            pollfd ready[] = {{named_.reader->fileDescriptor(), POLLIN, 0},
                              {held_.reader ? held_.reader->fileDescriptor() : -1, POLLIN, 0},
                              {opens_, POLLIN, 0}};
            ::poll(ready, opens_ != -1 ? 3 : 2, opens_ != -1 ? -1 : idleRetryMilliseconds);
            namedHungUp = (ready[0].revents & (POLLHUP | POLLERR)) != 0;
            heldHungUp = (ready[1].revents & (POLLHUP | POLLERR)) != 0;
            char events[4096];
            while (opens_ != -1 && ::read(opens_, events, sizeof events) > 0) {
            }
        }
    }

  private:
    enum class Which { none, named, held };
    enum class Read { bytes, writer, end };

    // The loop's end of one of the two pipes.
    struct End {
        std::unique_ptr<FileHandle> reader;
        std::string waiting; // read while a request that came through the other was served
    };

    End &endOf(Which pipe) { return pipe == Which::held ? held_ : named_; }
    FileHandle *active() const {
        return active_ == Which::named  ? named_.reader.get()
               : active_ == Which::held ? held_.reader.get()
                                        : nullptr;
    }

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

    // A reader of the pipe `path` leads to, without waiting, in place of `end`; and the loop
    // hears of that pipe's opens.
    bool openReader(std::unique_ptr<FileHandle> &end, const std::filesystem::path &path) {
        auto fresh = openPipe(path, O_RDONLY | O_NONBLOCK);
        if (!fresh)
            return false;
        end = std::move(fresh);
        if (opens_ != -1)
            ::inotify_add_watch(opens_, path.c_str(), IN_OPEN);
        return true;
    }

    std::filesystem::path path_, heldPath_;
    int opens_; // tells of every open of the pipes watched; -1: looked for at intervals instead
    std::function<void()> endOfInputHook_;
    End named_; // reads the pipe "request" leads to, but while new clients are held back
    End held_;  // reads the pipe "request" led to before, if any
    // While new clients are held back: a writer of the pipe "request" leads to, where the loop
    // let go of a reader of it, which keeps what a client wrote in that instant.
    std::unique_ptr<FileHandle> keeper_;
    Which active_ = Which::none; // the pipe of the request being served
    bool endOfInput_ = false;    // every writer of the active pipe has closed it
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
// A client may open "response" before it writes, so the response pipe is tried before the
// first byte, from `responseFrom` on. Right after an answer that is later: a client still
// reading that answer must see it end before any writer opens "response" again.
// `afterTerminator`: this opening has had a request already, whose blank tail may still come.
PipeRequest readRequest(FileHandle &request, ResponsePipe &response,
                        std::chrono::steady_clock::time_point responseFrom,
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
        const bool wantResponse =
            !response.isOpen() && (any || std::chrono::steady_clock::now() >= responseFrom);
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
// that opened it first is there already), watching "request" meanwhile. No client writes its
// next request before it has read its answer, so bytes behind a request that is not being
// answered yet, but for its blank tail, are another client's: its own client has gone, and a
// reader that came is theirs (one that writes and then opens "response" has its bytes there
// before its reader).
ReaderWait awaitReader(RequestPipe &request, ResponsePipe &response,
                       std::chrono::milliseconds grace, const std::function<bool()> &stopping,
                       std::string &after) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (stopping())
            return ReaderWait::stopped;
        const auto anotherRequest = [&] {
            return !after.empty() || (request.isOpen() && takeWaitingBytes(request, after)) ||
                   request.takeOtherClient(after);
        };
        if (anotherRequest())
            return ReaderWait::superseded;
        request.holdBackNewClients();
        switch (response.tryOpen()) {
        case ResponsePipe::Open::opened:
            return anotherRequest() ? ReaderWait::superseded : ReaderWait::came;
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

} // namespace

namespace detail {

void wakePipeLoop(const std::filesystem::path &supportFolder) {
    // Never waits: a writer open fails at once (ENXIO) while nobody reads, and a reader open
    // of a FIFO always succeeds. An opened end counts as a client for a loop waiting for one
    // even after it is closed again.
    for (const auto &[name, flags] :
         {std::pair{"request", O_WRONLY}, std::pair{"response", O_RDONLY}}) {
        const int fd = ::open((supportFolder / name).c_str(), flags | O_NONBLOCK | O_CLOEXEC);
        if (fd != -1)
            ::close(fd);
    }
}

} // namespace detail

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
    struct EndMark {
        Services &state;
        ~EndMark() { state.pipeLoopEnds(); }
    } endMark{state};
    if (state.isStopping())
        return;

    log("IPC listener started", successColor());
    const auto requestPath = paths_.supportFolder / "request";
    const auto responsePath = paths_.supportFolder / "response";
    ::mkfifo(requestPath.c_str(), 0666);
    ::mkfifo(responsePath.c_str(), 0666);
    const auto stopping = [&state] { return state.isStopping(); };

    // The request pipe stays open while a client still holds its writing end after the
    // answer: what it writes next is its next request, and its end of input is no request.
    RequestPipe request(requestPath);
    ResponsePipe response(responsePath);
    auto responseFrom = std::chrono::steady_clock::now();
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
        if (newClient) {
            request.newClient();
            responseFrom = std::chrono::steady_clock::now();
        }
        const bool afterTerminator = !newClient;
        const auto limits = state.currentPipeLimits();
        response.setWriteIdleLimit(limits.writeIdleLimit);
        bool claimed = false;
        try {
            auto got = readRequest(request.handle(), response, responseFrom, stopping,
                                   std::exchange(next, {}), afterTerminator);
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
                // A reader that came with the next request's bytes stays open for it.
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
        response.close(request.holdingBack());
        if (request.isOpen())
            responseFrom = std::chrono::steady_clock::now() + answerEndGrace;
    }
    failedOutsideRequests("Failed to create named pipe for interprocess communication");
}

} // namespace quintarvel
