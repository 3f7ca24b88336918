#pragma once
// One client connection of the local server on a non-blocking socket: it reads what has
// arrived, frames requests with HTTPRequestParser, hands each whole request to the handler and
// writes the answer, and then says what it waits for next (more bytes, room to write the rest
// of an answer, or nothing: close it). It never blocks on the client, so a slow or silent
// client holds no thread; the server's event loop calls it when the socket is ready and when
// its deadline passes.
//
// A handler may leave its answer to be made in turn off the serving threads
// (HTTPResponse::deferred): the connection then waits for it, reading nothing more, until the
// event loop hands it back.
//
// A request that cannot be framed is answered with its refusal and an empty body at once, and
// the connection closes after the refusal. Every answer carries Server, Content-Length and, on
// a connection that stays open, a Keep-Alive time-out. Range headers are left to the handler:
// nothing here cuts an answer's body. A file body is read a bounded piece at a time, as the
// client takes the previous one, so what a connection holds does not grow with the file.
#include "kit/support/file_descriptor.hpp"
#include "server/http_request_parser.hpp"
#include "server/http_message.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// Bytes held by the connections of a server (what their requests have received, their heads
// for as long as the requests live, and the answers waiting to be sent) against a cap. Each
// connection may hold up to `allowance` bytes without counting them, so that an ordinary request
// never touches the shared count.
struct HTTPMemoryBudget {
    static constexpr std::size_t allowance = 16 * 1024;
    // Once connections have let go of this much, the memory is handed back to the system.
    static constexpr std::size_t trimAfter = 16u << 20;
    // Less, from this much on, is handed back once connections have stopped letting go a while.
    static constexpr std::size_t trimWhenQuiet = 1u << 20;
    std::size_t cap = 0;
    std::atomic<std::size_t> held{0};
    // Bytes connections have let go of since memory was last handed back.
    std::atomic<std::size_t> freed{0};
    // Called (on a serving thread) when `freed` passes trimWhenQuiet or trimAfter; the owner
    // hands the memory back soon after, on a thread of its own.
    std::function<void()> trimWanted;

    // Counts `bytes` a connection let go of.
    void letGo(std::size_t bytes);
};

// The answer the transport itself gives for a reason it states: `status` with
// {"error":{"message":MESSAGE}} as "application/json; charset=utf-8", the API's form of an error.
HTTPResponse transportError(int status, std::string_view message);

struct HTTPConnectionSettings {
    // The longest request body read; a longer one is answered 413 without being read.
    std::size_t maxBodyBytes = 0;
    // Looks at the head of a request that announces a body before any of the body is read and
    // before "100 Continue" is sent: an answer refuses the request (it is sent and the
    // connection closes, the body unread); nothing admits it, up to `bodyLimit`, which it may
    // lower. Unset: every body up to maxBodyBytes is read.
    HTTPAdmission admit;
    // Whether HEAD reaches the handler (its answer is then sent without the body); otherwise
    // HEAD is answered 404 with an empty body and the handler never sees it.
    bool answerHead = false;
    // How long an open connection may wait for its next request.
    std::chrono::milliseconds idleTimeout{5000};
    // How long a head may go without a byte arriving, and an answer without the client taking
    // any of it; a head that times out is answered 408.
    std::chrono::milliseconds readTimeout{5000};
    // How long a request's head may take from its first byte, however steadily it trickles in.
    std::chrono::milliseconds headTimeout{10000};
    // A body must keep up `minBodyRate` bytes a second, measured over `bodyWindow`: it may pause
    // for up to a window at once, and bytes sent ahead buy no more than a window. Its due time
    // starts a window after the body was admitted, moves on by n / rate for each n bytes
    // received, and never lies more than a window ahead.
    std::chrono::milliseconds bodyWindow{60000};
    std::size_t minBodyRate = 1024;
    // Shared by the server's connections; none: no cap on what connections hold.
    HTTPMemoryBudget* memory = nullptr;
    // After the last answer on a connection, how long what the client still sends is read and
    // dropped while waiting for it to close, so that the answer reaches it before the
    // connection is closed.
    std::chrono::milliseconds lingerTime{2000};
    // Set while the server stops: an answer finished from then on closes its connection.
    const std::atomic<bool>* stopping = nullptr;
};

class HTTPConnection {
public:
    using Clock = std::chrono::steady_clock;
    // What the connection waits for after a call: the socket to be readable, to be writable,
    // the answer its handler deferred (the caller takes the work with takeDeferred, runs it in
    // its turn and hands back what it made with deliver), or nothing (the caller closes it); or
    // its turn is over: it answered as many requests as one turn allows and has more to read
    // (a client that pipelines), which the caller has it go on with after others had theirs.
    enum class Wait { read, write, deferred, close, turnOver };
    // The requests one call of resume() answers at most before its turn is over.
    static constexpr std::size_t answersPerTurn = 8;
    // Where it stands, for choosing one to end when connections run out: between requests,
    // reading a request that has begun, answering (its handler, its deferred answer, or the
    // requests of a client that pipelines, left for its next turn), sending an answer that had
    // to wait for the client to take some, or waiting for the client to close after its last
    // answer.
    enum class Standing { idle, incomplete, answering, sending, lingering, closed };

    // `socket` is a connected, non-blocking stream socket; `handler` and `settings` must outlive
    // the connection.
    HTTPConnection(FileDescriptor socket, const HTTPHandler& handler, const HTTPConnectionSettings& settings);
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;
    ~HTTPConnection();

    int fd() const { return socket_.get(); }

    // Goes on with whatever the connection waits for: reads and answers what has arrived,
    // writes on the answer under way, or sends the deferred answer handed back. Returns when it
    // would have to wait, or when its turn is over.
    Wait resume();
    // The deadline passed: a connection idle between requests, an answer the client does not
    // take and one whose last answer has gone out are ended; a request under way is answered 408.
    // An answer counts as taken when the client took bytes of it from the kernel's queue since
    // the connection last looked, though the kernel did not wake the writer for them: it goes on.
    // Bytes the client sent that no serving thread was free to read (a whole request, or the rest
    // of one) wait unread in the socket: such a connection is neither idle nor silent. It is
    // given the read time-out more for a thread, and is then answered 503 with the reason, never
    // closed unanswered nor told that nothing came.
    Wait expire();
    // When the connection gives up waiting; resume() and expire() move it.
    Clock::time_point deadline() const;
    // When it last made progress: bytes in or out, an answer finished.
    Clock::time_point lastProgress() const { return since_; }
    // Sending an answer whose client has taken none of it since `since`: not a byte written, and
    // nothing taken from the kernel's queue since the write had to wait. Looks at the socket.
    bool answerStalledSince(Clock::time_point since) const;
    // Waiting for a request that has not begun (a kept-alive connection between requests): none
    // of one has been read. Bytes may wait unread in the socket all the same (requestWaiting).
    bool idle() const;
    // Whether bytes of a request wait unread in the socket (looks at the socket).
    bool requestWaiting() const;
    // Waiting for the answer its handler deferred (taken or not, made or not).
    bool awaitingDeferred() const { return phase_ == Phase::deferred; }
    // Reading a request that has begun and is not whole yet.
    bool incomplete() const { return phase_ == Phase::reading && !idle(); }
    Standing standing() const;
    // Every answer from now on closes the connection (the server is stopping).
    void closeAfterAnswers() { closing_ = true; }
    // The client has closed its sending side (the event loop saw it hang up): once what it sent
    // is answered, the connection ends instead of waiting for more.
    void peerHungUp() { peerHungUp_ = true; }
    // Whether the client has gone: its connection was reset, or it closed its socket. A client
    // that only closed its sending side after its request, and may still read, has not
    // (http_peer_socket.hpp); nor one that cannot be told. Looks at the socket.
    bool clientGone() const;

    // The work that makes a deferred answer, with the request's method and path to name it by.
    struct DeferredWork {
        std::function<HTTPResponse()> make;
        std::string method;
        std::string path;
        // Runs the work; never throws: an exception escaping it is logged like a handler's and
        // answered 500.
        HTTPResponse run();
    };
    // The work of the answer deferred, once; nothing when it was taken already or none waits.
    std::optional<DeferredWork> takeDeferred();
    // The answer the deferred work made; the next resume() sends it. Dropped unless the
    // connection still waits for it.
    void deliver(HTTPResponse&& response);
    // Answers 503 with `reason` in place of the request waiting (unread in the socket, or for its
    // deferred answer, whose work is then not to be run) and ends the connection after it.
    Wait turnAway(std::string_view reason);
    // Shuts the socket down both ways and closes it; the connection is then done.
    void close();

private:
    enum class Phase { reading, writing, deferred, lingering, closed };
    enum class Flushed { done, blocked, failed };

    Wait readAndServe();
    Wait writeOn();
    Wait drainBeforeClose();
    // Answers the request the parser has finished (or leaves it to its deferred work); true to go
    // on reading on this connection.
    bool answer(Wait& wait);
    // Sends an answer, made on this thread or deferred; true to go on reading.
    bool send(HTTPResponse&& response, bool head, bool keepOpen, Wait& wait);
    // Sends the deferred answer handed back and goes on.
    Wait sendDeferred();
    Wait refuse(int status);
    Wait refuse(HTTPResponse&& response);
    // Whether the body the parser announced is wanted: admits it, or answers the refusal.
    std::optional<Wait> admitBody();
    // The bytes this connection holds: what it has received and not used, the request under
    // way (head and body) and the answer waiting to be sent (a shared body only while nothing
    // else holds it; of a file body, the piece read from it).
    std::size_t holding() const;
    // Brings the bytes this connection counts against the shared memory budget up to date;
    // false when the budget has no room for them.
    bool account();
    void releaseAccount();
    // Drops the input buffer's storage once it has been used up, when larger than `kept`.
    void releaseInput(std::size_t kept);
    // The 408 of a request under way whose deadline passed, saying which limit it ran into.
    HTTPResponse timedOut() const;
    // Puts an answer in the outgoing buffers.
    void compose(HTTPResponse&& response, bool head, bool keepOpen);
    Flushed flush();
    // The bytes sent that the kernel still holds, not yet taken by the client's side (SIOCOUTQ).
    std::size_t queuedInKernel() const;
    // Sends the file body, a piece at a time, after the head.
    Flushed flushFile();
    void releaseFile();
    void startLingering();
    std::size_t buffered() const { return in_.size() - inStart_; }

    FileDescriptor socket_;
    const HTTPHandler& handler_;
    const HTTPConnectionSettings& settings_;
    HTTPRequestParser parser_;
    Phase phase_ = Phase::reading;
    Clock::time_point since_;  // the last progress: bytes in or out, an answer finished
    Clock::time_point requestStart_;  // when the first byte of the request under way came
    Clock::time_point bodyDue_;       // when the body under way falls behind its least rate
    bool requestBegun_ = false;       // a byte of the request under way has come
    bool inBody_ = false;             // reading an admitted body
    std::size_t charged_ = 0;         // bytes counted against the shared memory budget
    bool closing_ = false;
    bool peerHungUp_ = false;     // the client closed its sending side
    bool awaitingThread_ = false;  // bytes waited unread in the socket at its deadline
    // The answer deferred: its work until the loop takes it, what the request held (counted while
    // the work holds it), and the answer once made.
    std::optional<DeferredWork> deferredWork_;
    std::optional<HTTPResponse> deferredAnswer_;
    bool deferredHead_ = false;
    bool deferredKeepOpen_ = false;
    std::size_t deferredHeld_ = 0;
    std::string in_;           // received; in_[inStart_..] is not used yet
    bool socketEmptied_ = false;  // the last read took less than it asked: nothing was left
    std::size_t inStart_ = 0;
    // The answer being written: its head, then its body, which is its own, or a part of its
    // own before and after one shared with a cache, or a file's.
    std::string outHead_;
    std::string outBody_;
    std::shared_ptr<const std::string> outShared_;
    std::string outTail_;
    std::size_t outSent_ = 0;  // of the four, one after the other
    // What the kernel held of it when a write last had to wait: less at the deadline is progress.
    std::size_t kernelQueued_ = 0;
    // A file body, after the head: the file, where its next piece starts, what is still to be
    // read, and the piece read and not yet all sent (its storage, at most 64 KiB, is
    // counted while the answer is under way).
    std::shared_ptr<const FileDescriptor> outFile_;
    std::uint64_t outFileAt_ = 0;
    std::uint64_t outFileLeft_ = 0;
    std::string outPiece_;
    std::size_t outPieceSent_ = 0;
    std::size_t dropped_ = 0;  // bytes read and dropped after a refusal
    std::size_t answeredThisTurn_ = 0;  // requests answered since resume() was called
    bool turnOver_ = false;  // it stopped with requests of a pipelining client left to answer
    // After the answer being written: keep reading, or close the sending side and read and drop
    // what still comes before closing (the last answer on the connection).
    enum class AfterWrite { read, linger } afterWrite_ = AfterWrite::read;
};

// The reason phrase of a status code ("Not Found"); "Unknown" for codes it does not list.
const char* httpReasonPhrase(int status);

}  // namespace welmora
