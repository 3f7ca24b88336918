#include "server/http_connection.hpp"

#include "kit/support/freed_memory.hpp"
#include "kit/support/hex.hpp"
#include "server/http_peer_socket.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace welmora {

using http_grammar::equalIgnoringCase;
using http_grammar::isFieldValue;
using http_grammar::isToken;

namespace {

// Bytes asked of the socket per read.
constexpr std::size_t kReadBytes = 64 * 1024;
// How much of a refused request's remaining body is read and dropped at most.
constexpr std::size_t kMostLingerBytes = 64 * 1024 * 1024;
// Used input is dropped from the front of the buffer once it is this large.
constexpr std::size_t kCompactAfter = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// An answer this large took several times its size to make (a big note's record and its parts),
// freed by the time it is out but kept by the allocator unless handed back to the system.
constexpr std::size_t kTrimAfterAnswer = 4u << 20;
// The piece of a file body read at a time.
constexpr std::size_t kFilePiece = 64 * 1024;
// The input buffer's storage kept between requests; a larger one is given back once used up, so
// an idle connection holds a few kilobytes whatever its last request was.
constexpr std::size_t kKeptInput = 8 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// "5 seconds", "500 milliseconds".
std::string spanText(std::chrono::milliseconds span) {
    const auto count = span.count();
    if (count % 1000 == 0) return std::to_string(count / 1000) + (count == 1000 ? " second" : " seconds");
    return std::to_string(count) + " milliseconds";
}

// "1 KiB", "16 KiB", "100 bytes".
std::string bytesText(std::size_t bytes) {
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The text of a JSON string holding `text` (quotes included).
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            hex::append(out, u);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

void HTTPMemoryBudget::letGo(std::size_t bytes) {
    if (bytes == 0) return;
    const std::size_t before = freed.fetch_add(bytes);
    const auto passes = [&](std::size_t mark) { return before < mark && before + bytes >= mark; };
    if ((passes(trimWhenQuiet) || passes(trimAfter)) && trimWanted) trimWanted();
}

HTTPResponse transportError(int status, std::string_view message) {
    HTTPResponse response;
    response.status = status;
    response.contentType = "application/json; charset=utf-8";
    response.body = "{\"error\":{\"message\":" + jsonString(message) + "}}";
    return response;
}

HTTPConnection::HTTPConnection(FileDescriptor socket, const HTTPHandler& handler, const HTTPConnectionSettings& settings)
    : socket_(std::move(socket)), handler_(handler), settings_(settings), parser_(settings.maxBodyBytes), since_(Clock::now()) {}

HTTPConnection::~HTTPConnection() { releaseAccount(); }

HTTPConnection::Wait HTTPConnection::resume() {
    answeredThisTurn_ = 0;
    turnOver_ = false;
    switch (phase_) {
        case Phase::reading: return readAndServe();
        case Phase::writing: return writeOn();
        case Phase::deferred: return deferredAnswer_ ? sendDeferred() : Wait::deferred;
        case Phase::lingering: return drainBeforeClose();
        case Phase::closed: return Wait::close;
    }
    return Wait::close;
}

HTTPConnection::Wait HTTPConnection::expire() {
    // A deferred answer has no deadline of the client's making: it comes in its turn.
    if (phase_ == Phase::deferred) return Wait::deferred;
    if (phase_ == Phase::writing) {
        // The kernel wakes a writer only once much of what it holds has gone (a third of a send
        // buffer that grows to megabytes), which a client reading slowly but steadily takes
        // longer than the deadline to drain: what the client took from the kernel's queue since
        // the connection last looked is progress too. One that took nothing is ended.
        const std::size_t queued = queuedInKernel();
        if (queued >= kernelQueued_) return Wait::close;
        kernelQueued_ = queued;
        since_ = Clock::now();
        return writeOn();
    }
    if (phase_ != Phase::reading) return Wait::close;
    if (turnOver_ || requestWaiting()) {
        // The client sent its bytes, a request or its rest, and no serving thread was free to
        // read them: neither idle nor silent. They wait for a thread a while longer, and are
        // then told why they were not served.
        if (!awaitingThread_) {
            awaitingThread_ = true;
            since_ = Clock::now();
            return Wait::read;
        }
        return refuse(transportError(503, "No serving thread was free to take the request up; try again shortly"));
    }
    // A request under way that stopped arriving is answered; anything else just ends.
    if (!idle()) return refuse(timedOut());
    return Wait::close;
}

HTTPResponse HTTPConnection::timedOut() const {
    if (inBody_) {
        return transportError(408, "The request body came slower than " + bytesText(settings_.minBodyRate) + " a second over " +
                                       spanText(settings_.bodyWindow));
    }
    if (Clock::now() >= requestStart_ + settings_.headTimeout) {
        return transportError(408, "The request head did not come whole within " + spanText(settings_.headTimeout));
    }
    return transportError(408, "Nothing of the request came for " + spanText(settings_.readTimeout));
}

HTTPConnection::Clock::time_point HTTPConnection::deadline() const {
    switch (phase_) {
        case Phase::reading: {
            if (awaitingThread_) return since_ + settings_.readTimeout;
            if (idle()) return since_ + settings_.idleTimeout;
            // A head ends at whichever comes first: a silence or the end of the time it may take;
            // a body when it has fallen behind its least rate over the window.
            if (inBody_) return bodyDue_;
            return std::min(since_ + settings_.readTimeout, requestStart_ + settings_.headTimeout);
        }
        case Phase::writing: return since_ + settings_.readTimeout;
        case Phase::deferred: return Clock::time_point::max();
        case Phase::lingering: return since_ + settings_.lingerTime;
        case Phase::closed: return since_;
    }
    return since_;
}

bool HTTPConnection::idle() const { return phase_ == Phase::reading && !requestBegun_ && buffered() == 0 && parser_.waitingForRequest(); }

std::size_t HTTPConnection::queuedInKernel() const {
    int queued = 0;
    if (!socket_ || ::ioctl(socket_.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
}

bool HTTPConnection::answerStalledSince(Clock::time_point since) const {
    return phase_ == Phase::writing && since_ <= since && queuedInKernel() >= kernelQueued_;
}

bool HTTPConnection::clientGone() const { return socket_ && peerSocketOf(socket_.get()) == PeerSocket::closed; }

bool HTTPConnection::requestWaiting() const {
    if (!socket_) return false;
    char byte = 0;
    return ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

HTTPConnection::Standing HTTPConnection::standing() const {
    switch (phase_) {
        case Phase::reading: return turnOver_ ? Standing::answering : idle() ? Standing::idle : Standing::incomplete;
        case Phase::writing: return Standing::sending;
        case Phase::deferred: return Standing::answering;
        case Phase::lingering: return Standing::lingering;
        case Phase::closed: return Standing::closed;
    }
    return Standing::closed;
}

void HTTPConnection::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.reset();
    const std::size_t held = holding();
    in_.clear();
    inStart_ = 0;
    std::string().swap(in_);
    releaseFile();
    parser_.takeRequest();  // frees a body under way before the memory is handed back
    deferredWork_.reset();
    deferredAnswer_.reset();
    deferredHeld_ = 0;
    std::string().swap(outHead_);
    std::string().swap(outBody_);
    outShared_.reset();
    std::string().swap(outTail_);
    // What it held beyond what it counted is let go of too: thousands of connections closing
    // at once free much that no single one counted.
    if (settings_.memory && held > charged_) settings_.memory->letGo(held - charged_);
    releaseAccount();
}

std::size_t HTTPConnection::holding() const {
    // A shared body that this connection alone holds (one made for this answer, or let go of by
    // its cache meanwhile) is this connection's to count; one a cache keeps is held there, once.
    const std::size_t shared = outShared_ && outShared_.use_count() == 1 ? outShared_->size() : 0;
    return in_.capacity() + parser_.heldBytes() + outHead_.capacity() + outBody_.capacity() + shared + outTail_.capacity() +
           outPiece_.capacity() + deferredHeld_;
}

bool HTTPConnection::account() {
    HTTPMemoryBudget* budget = settings_.memory;
    if (!budget) return true;
    const std::size_t held = holding();
    const std::size_t want = held > HTTPMemoryBudget::allowance ? held : 0;
    if (want == charged_) return true;
    if (want < charged_) {
        releaseAccount();
        if (want == 0) return true;
    }
    const std::size_t more = want - charged_;
    const std::size_t total = budget->held.fetch_add(more) + more;
    if (total > budget->cap) {
        budget->held.fetch_sub(more);
        return false;
    }
    charged_ = want;
    return true;
}

void HTTPConnection::releaseAccount() {
    if (charged_ == 0) return;
    HTTPMemoryBudget* budget = settings_.memory;
    budget->held.fetch_sub(charged_);
    // What was let go of goes back to the system soon after, not only once nothing is held:
    // one connection that stays must not keep what thousands of others freed.
    budget->letGo(charged_);
    charged_ = 0;
}

void HTTPConnection::releaseInput(std::size_t kept) {
    if (in_.empty() && in_.capacity() > kept) std::string().swap(in_);
}

// An exception that escapes a handler is answered 500; its message goes to standard error with
// the request's method and path (never its headers or body, which may hold a key or a note), so
// that the failure can be told from the log.
static void reportHandlerFailure(const HTTPRequest& request, const char* stage) {
    std::string what = "an exception that is not a std::exception";
    try {
        throw;
    } catch (const std::exception& error) {
        what = error.what();
    } catch (...) {
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::fprintf(stderr, "welmora: the %s of %s %s failed: %s\n", stage, request.method.c_str(), path.c_str(), what.c_str());
}

std::optional<HTTPConnection::Wait> HTTPConnection::admitBody() {
    std::size_t limit = settings_.maxBodyBytes;
    if (settings_.admit) {
        std::optional<HTTPResponse> refusal;
        try {
            refusal = settings_.admit(parser_.head(), limit);
        } catch (...) {
            reportHandlerFailure(parser_.head(), "admission");
            refusal = HTTPResponse{500, std::nullopt, "", {}};
        }
        if (refusal) return refuse(std::move(*refusal));
    }
    parser_.admitBody(limit);
    inBody_ = true;
    bodyDue_ = Clock::now() + settings_.bodyWindow;
    return std::nullopt;
}

HTTPConnection::Wait HTTPConnection::readAndServe() {
    while (true) {
        // What has arrived is framed first: a kept-alive connection may hold the next request
        // already.
        if (buffered() > 0 || !parser_.waitingForRequest()) {
            if (!requestBegun_) {
                requestBegun_ = true;
                requestStart_ = since_;
            }
            std::size_t used = 0;
            const HTTPRequestParser::Progress progress = parser_.parse(std::string_view(in_).substr(inStart_), used);
            inStart_ += used;
            if (inStart_ == in_.size()) {
                in_.clear();
                inStart_ = 0;
                // Within a request the storage of a read or two is kept for the next bytes.
                releaseInput(2 * kReadBytes);
            } else if (inStart_ >= kCompactAfter) {
                in_.erase(0, inStart_);
                inStart_ = 0;
            }
            if (progress == HTTPRequestParser::Progress::bodyAnnounced) {
                if (const std::optional<Wait> refused = admitBody()) return *refused;
                continue;
            }
            if (progress == HTTPRequestParser::Progress::refused) return refuse(parser_.refusal());
            // What the request holds so far must fit what all connections may hold.
            if (!account()) return refuse(transportError(503, "The server holds too much for requests under way; try again shortly"));
            if (parser_.takeContinueWanted()) {
                // The client waits for this before it sends the body.
                outHead_.assign(kContinue);
                outBody_.clear();
                outShared_.reset();
                outTail_.clear();
                outSent_ = 0;
                afterWrite_ = AfterWrite::read;
                const Flushed flushed = flush();
                if (flushed == Flushed::failed) return Wait::close;
                if (flushed == Flushed::blocked) {
                    phase_ = Phase::writing;
                    return Wait::write;
                }
            }
            if (progress == HTTPRequestParser::Progress::complete) {
                Wait wait = Wait::read;
                if (!answer(wait)) return wait;
                // Nothing more has come: when the last read emptied the socket, wait for the
                // next request without asking it once more, since the event loop reports bytes
                // that arrive from then on; a read that filled the buffer may have left more.
                // A client that hung up is read once more, for the end of its stream: the event
                // that told of it may have come with the request's own bytes, and none follows.
                if (buffered() == 0 && socketEmptied_ && !peerHungUp_) return Wait::read;
                // A client that pipelines has its requests answered a few at a time, each turn
                // behind the other connections' (the health check's too), however many it sends.
                if (++answeredThisTurn_ >= answersPerTurn) {
                    // The next request is there already (or in the socket): its time starts now.
                    turnOver_ = true;
                    requestBegun_ = true;
                    requestStart_ = Clock::now();
                    return Wait::turnOver;
                }
                continue;
            }
        }

        char bytes[kReadBytes];
        const ssize_t got = ::recv(socket_.get(), bytes, sizeof bytes, 0);
        if (got > 0) {
            in_.append(bytes, static_cast<std::size_t>(got));
            socketEmptied_ = static_cast<std::size_t>(got) < sizeof bytes;
            since_ = Clock::now();
            awaitingThread_ = false;
            if (inBody_) {
                // Each byte moves the body's due time on by 1 / rate, never beyond a window ahead.
                const auto paid = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(got) / static_cast<double>(std::max<std::size_t>(settings_.minBodyRate, 1))));
                bodyDue_ = std::min(bodyDue_ + paid, since_ + settings_.bodyWindow);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) return Wait::read;
        // The client closed its side or the connection failed: nothing more can be answered.
        return Wait::close;
    }
}

bool HTTPConnection::answer(Wait& wait) {
    const bool keepOpen = parser_.keepOpen() && !closing_;
    bool head = false;
    HTTPResponse response;
    {
        const HTTPRequest request = parser_.takeRequest();
        requestBegun_ = false;
        awaitingThread_ = false;
        inBody_ = false;
        head = request.method == "HEAD";
        if (head && !settings_.answerHead) {
            response.status = 404;
        } else {
            try {
                response = handler_(request);
            } catch (...) {
                reportHandlerFailure(request, "handler");
                response = HTTPResponse{500, std::nullopt, "", {}};
            }
        }
        if (response.deferred) {
            // The work keeps what it needs of the request (its body, decoded) until its turn:
            // the request's size stands for it against what all connections may hold.
            deferredHeld_ = request.body.capacity() + request.target.capacity();
            for (const HTTPHeader& field : request.headers) deferredHeld_ += field.name.capacity() + field.value.capacity();
            deferredWork_ = DeferredWork{std::move(response.deferred), request.method, request.target.substr(0, request.target.find('?'))};
        }
    }
    if (in_.empty()) releaseInput(kKeptInput);
    if (deferredWork_) {
        if (!account()) {
            deferredWork_.reset();
            deferredHeld_ = 0;
            wait = refuse(transportError(503, "The server holds too much for requests waiting their turn; try again shortly"));
            return false;
        }
        phase_ = Phase::deferred;
        deferredHead_ = head;
        deferredKeepOpen_ = keepOpen;
        since_ = Clock::now();
        wait = Wait::deferred;
        return false;
    }
    return send(std::move(response), head, keepOpen, wait);
}

bool HTTPConnection::send(HTTPResponse&& response, bool head, bool keepOpen, Wait& wait) {
    // The server may have begun to stop while the handler ran.
    if (closing_ || (settings_.stopping && settings_.stopping->load())) keepOpen = false;
    compose(std::move(response), head, keepOpen);
    // An answer waiting to be sent counts like a request under way (one shared with a cache is
    // held there already). One that does not fit is let go of for a refusal that says why.
    if (!account()) {
        keepOpen = false;
        compose(transportError(503, "The server holds too much for answers waiting to be sent; try again shortly"), head, false);
        account();
    }
    afterWrite_ = keepOpen ? AfterWrite::read : AfterWrite::linger;
    const Flushed flushed = flush();
    since_ = Clock::now();
    if (flushed == Flushed::failed) {
        wait = Wait::close;
        return false;
    }
    if (flushed == Flushed::blocked) {
        phase_ = Phase::writing;
        wait = Wait::write;
        return false;
    }
    if (!keepOpen) {
        startLingering();
        wait = drainBeforeClose();
        return false;
    }
    return true;
}

std::optional<HTTPConnection::DeferredWork> HTTPConnection::takeDeferred() {
    std::optional<DeferredWork> work = std::move(deferredWork_);
    deferredWork_.reset();
    return work;
}

void HTTPConnection::deliver(HTTPResponse&& response) {
    if (phase_ == Phase::deferred) deferredAnswer_ = std::move(response);
}

HTTPConnection::Wait HTTPConnection::sendDeferred() {
    HTTPResponse response = std::move(*deferredAnswer_);
    deferredAnswer_.reset();
    deferredHeld_ = 0;
    phase_ = Phase::reading;
    // Bytes that came meanwhile were left in the socket, and their event is spent: look.
    socketEmptied_ = false;
    Wait wait = Wait::read;
    if (!send(std::move(response), deferredHead_, deferredKeepOpen_, wait)) return wait;
    return readAndServe();
}

HTTPConnection::Wait HTTPConnection::turnAway(std::string_view reason) {
    deferredWork_.reset();
    deferredAnswer_.reset();
    deferredHeld_ = 0;
    closing_ = true;
    return refuse(transportError(503, reason));
}

HTTPResponse HTTPConnection::DeferredWork::run() {
    try {
        return make();
    } catch (...) {
        reportHandlerFailure(HTTPRequest{method, path, {}, {}}, "handler");
        return HTTPResponse{500, std::nullopt, "", {}};
    }
}

HTTPConnection::Wait HTTPConnection::refuse(int status) { return refuse(HTTPResponse{status, std::nullopt, "", {}}); }

HTTPConnection::Wait HTTPConnection::refuse(HTTPResponse&& response) {
    compose(std::move(response), false, false);
    afterWrite_ = AfterWrite::linger;
    const Flushed flushed = flush();
    since_ = Clock::now();
    if (flushed == Flushed::failed) return Wait::close;
    if (flushed == Flushed::blocked) {
        phase_ = Phase::writing;
        return Wait::write;
    }
    startLingering();
    return drainBeforeClose();
}

HTTPConnection::Wait HTTPConnection::writeOn() {
    const Flushed flushed = flush();
    if (flushed == Flushed::failed) return Wait::close;
    if (flushed == Flushed::blocked) return Wait::write;
    since_ = Clock::now();
    switch (afterWrite_) {
        case AfterWrite::linger:
            startLingering();
            return drainBeforeClose();
        case AfterWrite::read:
            phase_ = Phase::reading;
            return readAndServe();
    }
    return Wait::close;
}

// The last answer on a connection has been written whole. The client may still be sending (the
// body of a refused request, a request after one that asked to close). Closing with its bytes
// unread would reset the connection, and the reset throws away what of the answer is still
// queued to go out; so the sending side is closed first (the client reads the answer and then
// the end of the stream) and what still comes is read and dropped until the client closes too,
// or for a moment at most.
void HTTPConnection::startLingering() {
    phase_ = Phase::lingering;
    ::shutdown(socket_.get(), SHUT_WR);
    in_.clear();
    inStart_ = 0;
    releaseInput(0);
    dropped_ = 0;
    // The request refused is dropped with whatever it held.
    parser_.takeRequest();
    inBody_ = false;
    releaseAccount();
}

HTTPConnection::Wait HTTPConnection::drainBeforeClose() {
    while (dropped_ < kMostLingerBytes) {
        char bytes[kReadBytes];
        const ssize_t got = ::recv(socket_.get(), bytes, sizeof bytes, 0);
        if (got > 0) {
            dropped_ += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) return Wait::read;
        return Wait::close;
    }
    return Wait::close;
}

void HTTPConnection::releaseFile() {
    outFile_.reset();
    outFileLeft_ = 0;
    std::string().swap(outPiece_);
    outPieceSent_ = 0;
}

HTTPConnection::Flushed HTTPConnection::flushFile() {
    while (true) {
        if (outPieceSent_ == outPiece_.size()) {
            if (outFileLeft_ == 0) return Flushed::done;
            outPiece_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(outFileLeft_, kFilePiece)));
            outPieceSent_ = 0;
            ssize_t got = -1;
            do {
                got = ::pread(outFile_->get(), outPiece_.data(), outPiece_.size(), static_cast<off_t>(outFileAt_));
            } while (got < 0 && errno == EINTR);
            // A file that became shorter (or cannot be read) can no longer fill the length
            // the head announced: the connection ends.
            if (got <= 0) return Flushed::failed;
            outPiece_.resize(static_cast<std::size_t>(got));
            outFileAt_ += static_cast<std::uint64_t>(got);
            outFileLeft_ -= static_cast<std::uint64_t>(got);
        }
        const ssize_t sent = ::send(socket_.get(), outPiece_.data() + outPieceSent_, outPiece_.size() - outPieceSent_, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return Flushed::failed;
            kernelQueued_ = queuedInKernel();
            return Flushed::blocked;
        }
        outPieceSent_ += static_cast<std::size_t>(sent);
        since_ = Clock::now();
    }
}

HTTPConnection::Flushed HTTPConnection::flush() {
    while (true) {
        const std::string_view pieces[] = {outHead_, outBody_, outShared_ ? std::string_view(*outShared_) : std::string_view(), outTail_};
        iovec parts[4];
        int count = 0;
        std::size_t skip = outSent_;
        for (const std::string_view piece : pieces) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            parts[count++] = {const_cast<char*>(piece.data()) + skip, piece.size() - skip};
            skip = 0;
        }
        if (count == 0 && outFile_) {
            const Flushed file = flushFile();
            if (file != Flushed::done) return file;
            releaseFile();
        }
        if (count == 0) {
            // The answer is out: its body is freed now rather than when the next answer on this
            // connection replaces it, which may be long in coming (a big note's answer would
            // stay held by an idle keep-alive connection). A shared body stays with its cache.
            const bool big = pieces[1].size() + pieces[2].size() + pieces[3].size() >= kTrimAfterAnswer;
            std::string().swap(outBody_);
            outShared_.reset();
            std::string().swap(outTail_);
            outSent_ = outHead_.size();
            account();
            if (big) freed_memory::handBack();
            return Flushed::done;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // A file body follows the head at once: the two may share a packet.
        const ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | (outFile_ ? MSG_MORE : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (!wouldBlock(errno)) return Flushed::failed;
            kernelQueued_ = queuedInKernel();
            return Flushed::blocked;
        }
        outSent_ += static_cast<std::size_t>(sent);
        since_ = Clock::now();
    }
}

// Writes the answer: its head always, its body unless it answers HEAD. The fields this layer
// owns are written here only; a handler's field with a line break in it is dropped.
void HTTPConnection::compose(HTTPResponse&& response, bool head, bool keepOpen) {
    std::string& out = outHead_;
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += httpReasonPhrase(response.status);
    out += "\r\nServer: Welmora\r\n";
    for (const HTTPHeader& field : response.headers) {
        static constexpr std::string_view owned[] = {"Server", "Content-Length", "Content-Type", "Connection", "Keep-Alive",
                                                     "Transfer-Encoding"};
        const bool isOwned = std::any_of(std::begin(owned), std::end(owned), [&](std::string_view name) { return equalIgnoringCase(field.name, name); });
        if (isOwned || !isToken(field.name) || !isFieldValue(field.value)) continue;
        out += field.name;
        out += ": ";
        out += field.value;
        out += "\r\n";
    }
    if (response.sharedBody && response.sharedBody->empty()) response.sharedBody.reset();
    if (response.fileBody && (!response.fileBody->file || response.fileBody->length == 0)) response.fileBody.reset();
    if (response.fileBody) {
        // A file body stands alone: nothing held in strings goes with it.
        response.body.clear();
        response.sharedBody.reset();
        response.bodyAfterShared.clear();
    }
    if (!response.sharedBody && !response.bodyAfterShared.empty()) {
        response.body += response.bodyAfterShared;
        response.bodyAfterShared.clear();
    }
    const std::uint64_t bodySize = response.fileBody ? response.fileBody->length
                                                     : response.body.size() + (response.sharedBody ? response.sharedBody->size() : 0) +
                                                           response.bodyAfterShared.size();
    if (bodySize > 0) {
        const std::string_view type = response.contentType ? std::string_view(*response.contentType) : "text/plain";
        if (isFieldValue(type)) {
            out += "Content-Type: ";
            out += type;
            out += "\r\n";
        }
    }
    // 204 and 304 carry no content, and HTTP forbids them a Content-Length (RFC 9110 8.6): a 304's
    // would have to give the size of the page it stands for.
    const bool bodiless = response.status == 204 || response.status == 304;
    if (bodiless) {
        response.body.clear();
        response.sharedBody.reset();
        response.bodyAfterShared.clear();
        response.fileBody.reset();
    } else {
        out += "Content-Length: ";
        out += std::to_string(bodySize);
        out += "\r\n";
    }
    if (keepOpen) {
        out += "Keep-Alive: timeout=";
        out += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.idleTimeout).count());
        out += "\r\n";
    } else {
        out += "Connection: close\r\n";
    }
    out += "\r\n";
    outBody_.clear();
    outShared_.reset();
    outTail_.clear();
    releaseFile();
    if (!head && response.fileBody) {
        outFile_ = std::move(response.fileBody->file);
        outFileAt_ = response.fileBody->offset;
        outFileLeft_ = response.fileBody->length;
        // The piece the file is read into is held from now until the answer is out, and is
        // counted as such: it is taken here, at its largest, so that the count made before
        // sending covers it and a read never grows it.
        outPiece_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(outFileLeft_, kFilePiece)));
    } else if (!head) {
        outBody_ = std::move(response.body);
        outShared_ = std::move(response.sharedBody);
        outTail_ = std::move(response.bodyAfterShared);
    }
    outSent_ = 0;
}

const char* httpReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace welmora
