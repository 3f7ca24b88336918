#pragma once
// One client connection of the local server on a non-blocking socket: it reads what has
// arrived, frames requests with HTTPRequestParser, hands each whole request to the handler and
// writes the answer, and then says what it waits for next (more bytes, room to write the rest
// of an answer, or nothing: close it). It never blocks on the client, so a slow or silent
// client holds no thread; the server's event loop calls it when the socket is ready and when
// its deadline passes.
//
// A request that cannot be framed is answered with its refusal and an empty body at once, and
// the connection closes after the refusal. Every answer carries Server, Content-Length and, on
// a connection that stays open, a Keep-Alive time-out. Range headers are left to the handler:
// nothing here cuts an answer's body. A file body is read a bounded piece at a time, as the
// client takes the previous one, so what a connection holds does not grow with the file.
#include "kit/support/file_descriptor.hpp"
#include "server/http_request_parser.hpp"
#include "server/http_server.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace welmora {

// Bytes held by requests under way across all the connections of a server, against a cap.
// Each connection may hold up to `allowance` bytes without counting them, so that an ordinary
// request never touches the shared count.
struct HTTPMemoryBudget {
    static constexpr std::size_t allowance = 16 * 1024;
    std::size_t cap = 0;
    std::atomic<std::size_t> held{0};
    // Set once the count has been high: when it falls back, the freed memory is handed back to
    // the system.
    std::atomic<bool> trimWanted{false};
};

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
    // How long a request under way may go without a byte arriving, and an answer without the
    // client taking any of it; a request that times out is answered 408.
    std::chrono::milliseconds readTimeout{5000};
    // How long a request's head may take from its first byte, however steadily it trickles in.
    std::chrono::milliseconds headTimeout{30000};
    // A body must arrive at `minBodyRate` bytes a second on average once `bodyGrace` from its
    // start has passed: the body of `n` bytes so far is due by start + grace + n / rate.
    std::chrono::milliseconds bodyGrace{10000};
    std::size_t minBodyRate = 16 * 1024;
    // Shared by the server's connections; none: no cap on what requests under way hold.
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
    // or nothing (the caller closes it).
    enum class Wait { read, write, close };

    // `socket` is a connected, non-blocking stream socket; `handler` and `settings` must outlive
    // the connection.
    HTTPConnection(FileDescriptor socket, const HTTPHandler& handler, const HTTPConnectionSettings& settings);
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;
    ~HTTPConnection();

    int fd() const { return socket_.get(); }

    // Goes on with whatever the connection waits for: reads and answers what has arrived, or
    // writes on the answer under way. Returns when it would have to wait.
    Wait resume();
    // The deadline passed: a connection idle between requests, an answer the client does not
    // take and one whose last answer has gone out are ended; a request under way is answered 408.
    Wait expire();
    // When the connection gives up waiting; resume() and expire() move it.
    Clock::time_point deadline() const;
    // Waiting for a request that has not begun (a kept-alive connection between requests).
    bool idle() const;
    // Reading a request that has begun and is not whole yet.
    bool incomplete() const { return phase_ == Phase::reading && !idle(); }
    // Every answer from now on closes the connection (the server is stopping).
    void closeAfterAnswers() { closing_ = true; }
    // Shuts the socket down both ways and closes it; the connection is then done.
    void close();

private:
    enum class Phase { reading, writing, lingering, closed };
    enum class Flushed { done, blocked, failed };

    Wait readAndServe();
    Wait writeOn();
    Wait drainBeforeClose();
    // Answers the request the parser has finished; true to go on reading on this connection.
    bool answer(Wait& wait);
    Wait refuse(int status);
    Wait refuse(HTTPResponse&& response);
    // Whether the body the parser announced is wanted: admits it, or answers the refusal.
    std::optional<Wait> admitBody();
    // Brings the bytes this connection counts against the shared memory budget up to date;
    // false when the budget has no room for them.
    bool account();
    void releaseAccount();
    // Drops the input buffer's storage once a large one has been used up.
    void releaseInput();
    // Puts an answer in the outgoing buffers.
    void compose(HTTPResponse&& response, bool head, bool keepOpen);
    Flushed flush();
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
    Clock::time_point bodyStart_;     // when its body was admitted
    bool requestBegun_ = false;       // a byte of the request under way has come
    bool inBody_ = false;             // reading an admitted body
    std::size_t bodyReceived_ = 0;    // bytes received since the body was admitted
    std::size_t charged_ = 0;         // bytes counted against the shared memory budget
    bool closing_ = false;
    std::string in_;           // received; in_[inStart_..] is not used yet
    bool socketEmptied_ = false;  // the last read took less than it asked: nothing was left
    std::size_t inStart_ = 0;
    std::string outHead_;      // the answer being written: its head and its body
    std::string outBody_;
    std::shared_ptr<const std::string> outShared_;  // the body when it is shared with a cache
    std::string_view outBodyView_;                  // the body being written: either of them
    std::size_t outSent_ = 0;  // of outHead_ + outBody_
    // A file body, after the head: the file, where its next piece starts, what is still to be
    // read, and the piece read and not yet all sent.
    std::shared_ptr<const FileDescriptor> outFile_;
    std::uint64_t outFileAt_ = 0;
    std::uint64_t outFileLeft_ = 0;
    std::string outPiece_;
    std::size_t outPieceSent_ = 0;
    std::size_t dropped_ = 0;  // bytes read and dropped after a refusal
    // After the answer being written: keep reading, or close the sending side and read and drop
    // what still comes before closing (the last answer on the connection).
    enum class AfterWrite { read, linger } afterWrite_ = AfterWrite::read;
};

// The reason phrase of a status code ("Not Found"); "Unknown" for codes it does not list.
const char* httpReasonPhrase(int status);

}  // namespace welmora
