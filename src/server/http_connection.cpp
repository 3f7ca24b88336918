#include "server/http_connection.hpp"

#include <malloc.h>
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

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

HTTPConnection::HTTPConnection(FileDescriptor socket, const HTTPHandler& handler, const HTTPConnectionSettings& settings)
    : socket_(std::move(socket)), handler_(handler), settings_(settings), parser_(settings.maxBodyBytes), since_(Clock::now()) {}

HTTPConnection::~HTTPConnection() { releaseAccount(); }

HTTPConnection::Wait HTTPConnection::resume() {
    switch (phase_) {
        case Phase::reading: return readAndServe();
        case Phase::writing: return writeOn();
        case Phase::lingering: return drainBeforeClose();
        case Phase::closed: return Wait::close;
    }
    return Wait::close;
}

HTTPConnection::Wait HTTPConnection::expire() {
    // A request under way that stopped arriving is answered; anything else just ends.
    if (phase_ == Phase::reading && !idle()) return refuse(408);
    return Wait::close;
}

HTTPConnection::Clock::time_point HTTPConnection::deadline() const {
    switch (phase_) {
        case Phase::reading: {
            if (idle()) return since_ + settings_.idleTimeout;
            // A request under way ends at whichever comes first: a silence, the end of the time
            // its head may take, or the point its body has fallen behind the least rate.
            const Clock::time_point silence = since_ + settings_.readTimeout;
            if (!inBody_) return std::min(silence, requestStart_ + settings_.headTimeout);
            const auto due = std::chrono::milliseconds(bodyReceived_ * 1000 / std::max<std::size_t>(settings_.minBodyRate, 1));
            return std::min(silence, bodyStart_ + settings_.bodyGrace + due);
        }
        case Phase::writing: return since_ + settings_.readTimeout;
        case Phase::lingering: return since_ + settings_.lingerTime;
        case Phase::closed: return since_;
    }
    return since_;
}

bool HTTPConnection::idle() const { return phase_ == Phase::reading && !requestBegun_ && buffered() == 0 && parser_.waitingForRequest(); }

void HTTPConnection::close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.reset();
    in_.clear();
    inStart_ = 0;
    releaseInput();
    releaseFile();
    parser_.takeRequest();  // frees a body under way before the memory is handed back
    releaseAccount();
}

bool HTTPConnection::account() {
    HTTPMemoryBudget* budget = settings_.memory;
    if (!budget) return true;
    const std::size_t held = buffered() + parser_.heldBytes();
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
    if (total > budget->cap / 8) budget->trimWanted = true;
    return true;
}

void HTTPConnection::releaseAccount() {
    if (charged_ == 0) return;
    HTTPMemoryBudget* budget = settings_.memory;
    const std::size_t left = budget->held.fetch_sub(charged_) - charged_;
    charged_ = 0;
    // After a burst of large requests, the memory they held goes back to the system once the
    // last of them is done, rather than staying with the process.
    if (left == 0 && budget->trimWanted.exchange(false)) ::malloc_trim(0);
}

void HTTPConnection::releaseInput() {
    constexpr std::size_t kKeptCapacity = 2 * kReadBytes;
    if (in_.empty() && in_.capacity() > kKeptCapacity) std::string().swap(in_);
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
    bodyStart_ = Clock::now();
    bodyReceived_ = 0;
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
                releaseInput();
            } else if (inStart_ >= kCompactAfter) {
                in_.erase(0, inStart_);
                inStart_ = 0;
            }
            if (progress == HTTPRequestParser::Progress::bodyAnnounced) {
                if (const std::optional<Wait> refused = admitBody()) return *refused;
                continue;
            }
            if (progress == HTTPRequestParser::Progress::refused) return refuse(parser_.refusal());
            // What the request holds so far must fit what all requests under way may hold.
            if (!account()) return refuse(503);
            if (parser_.takeContinueWanted()) {
                // The client waits for this before it sends the body.
                outHead_.assign(kContinue);
                outBody_.clear();
                outShared_.reset();
                outBodyView_ = {};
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
                if (buffered() == 0 && socketEmptied_) return Wait::read;
                continue;
            }
        }

        char bytes[kReadBytes];
        const ssize_t got = ::recv(socket_.get(), bytes, sizeof bytes, 0);
        if (got > 0) {
            in_.append(bytes, static_cast<std::size_t>(got));
            socketEmptied_ = static_cast<std::size_t>(got) < sizeof bytes;
            since_ = Clock::now();
            if (inBody_) bodyReceived_ += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && wouldBlock(errno)) return Wait::read;
        // The client closed its side or the connection failed: nothing more can be answered.
        return Wait::close;
    }
}

bool HTTPConnection::answer(Wait& wait) {
    bool keepOpen = parser_.keepOpen() && !closing_;
    bool head = false;
    HTTPResponse response;
    {
        const HTTPRequest request = parser_.takeRequest();
        requestBegun_ = false;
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
    }
    // What the request held is counted until its body is freed, so that memory handed back to
    // the system after a burst includes it.
    account();
    // The server may have begun to stop while the handler ran.
    if (settings_.stopping && settings_.stopping->load()) keepOpen = false;
    compose(std::move(response), head, keepOpen);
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
    releaseInput();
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
            return wouldBlock(errno) ? Flushed::blocked : Flushed::failed;
        }
        outPieceSent_ += static_cast<std::size_t>(sent);
        since_ = Clock::now();
    }
}

HTTPConnection::Flushed HTTPConnection::flush() {
    while (true) {
        const std::size_t total = outHead_.size() + outBodyView_.size();
        if (outSent_ >= total && outFile_) {
            const Flushed file = flushFile();
            if (file != Flushed::done) return file;
            releaseFile();
        }
        if (outSent_ >= total) {
            // The answer is out: its body is freed now rather than when the next answer on this
            // connection replaces it, which may be long in coming (a big note's answer would
            // stay held by an idle keep-alive connection). A shared body stays with its cache.
            const bool big = outBodyView_.size() >= kTrimAfterAnswer;
            std::string().swap(outBody_);
            outShared_.reset();
            outBodyView_ = {};
            outSent_ = outHead_.size();
            if (big) ::malloc_trim(0);
            return Flushed::done;
        }
        iovec parts[2];
        int count = 0;
        if (outSent_ < outHead_.size()) {
            parts[count++] = {outHead_.data() + outSent_, outHead_.size() - outSent_};
            if (!outBodyView_.empty()) parts[count++] = {const_cast<char*>(outBodyView_.data()), outBodyView_.size()};
        } else {
            const std::size_t at = outSent_ - outHead_.size();
            parts[count++] = {const_cast<char*>(outBodyView_.data()) + at, outBodyView_.size() - at};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // A file body follows the head at once: the two may share a packet.
        const ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | (outFile_ ? MSG_MORE : 0));
        if (sent < 0) {
            if (errno == EINTR) continue;
            return wouldBlock(errno) ? Flushed::blocked : Flushed::failed;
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
    const std::uint64_t bodySize = response.fileBody     ? response.fileBody->length
                                   : response.sharedBody ? response.sharedBody->size()
                                                         : response.body.size();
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
    outBodyView_ = {};
    releaseFile();
    if (!head && response.fileBody) {
        outFile_ = std::move(response.fileBody->file);
        outFileAt_ = response.fileBody->offset;
        outFileLeft_ = response.fileBody->length;
    } else if (!head && response.sharedBody) {
        outShared_ = std::move(response.sharedBody);
        outBodyView_ = *outShared_;
    } else if (!head) {
        outBody_ = std::move(response.body);
        outBodyView_ = outBody_;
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
