#include "server/http_event_loop.hpp"

#include "kit/support/freed_memory.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace welmora {

namespace {

using Clock = HTTPEventLoop::Clock;

// The event data of the three descriptors that are no client.
constexpr std::uint64_t kListenerEvent = 0;
constexpr std::uint64_t kWakeEvent = 1;
constexpr std::uint64_t kAnsweredEvent = 2;
// Out of descriptors, accepting pauses this long; the connections wait in the backlog meanwhile.
constexpr std::chrono::milliseconds kAcceptPause{100};
// At the cap with no connection to end, how often the listener is looked at again, and how long
// a client waits in the backlog for room before it is taken in and answered 503.
constexpr std::chrono::milliseconds kFullLook{20};
constexpr std::chrono::milliseconds kFullPatience{1000};
// While stopping, how often connections still serving are looked at again.
constexpr std::chrono::milliseconds kStopLook{20};
// What the kernel holds of a connection's answers that it has not sent yet (TCP_NOTSENT_LOWAT).
constexpr int kUnsentBytes = 64 * 1024;
// Freed memory is handed back to the system at most this often.
constexpr std::chrono::milliseconds kTrimInterval{1000};

Clock::rep ticks(Clock::time_point time) { return time.time_since_epoch().count(); }
Clock::time_point timeOf(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

bool armOneShot(int epoll, int operation, int fd, std::uint32_t events, std::uint64_t id) {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

// A client is added once, edge-triggered for both directions: an event comes when bytes
// arrive, when room to write comes back after a write that could not go on, and when the
// client hangs up, and the set is not touched again for each request.
constexpr std::uint32_t kClientEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

bool addClient(int epoll, int fd, std::uint64_t id) {
    epoll_event event{};
    event.events = kClientEvents;
    event.data.u64 = id;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Whether `fd` can be read or written now, so that the epoll set reports it once put back in.
bool readyForMore(int fd) {
    pollfd ready{fd, POLLIN | POLLOUT, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLIN | POLLOUT)) != 0;
}

// Whether a connection waits in the listener's backlog.
bool clientWaiting(int listener) {
    pollfd ready{listener, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

HTTPConnectionSettings withLoopState(HTTPConnectionSettings settings, const std::atomic<bool>& stopping, HTTPMemoryBudget& memory) {
    settings.stopping = &stopping;
    settings.memory = &memory;
    return settings;
}

// Answers a client that cannot be taken in (every connection is being answered) with a 503 that
// says so, and lets it go. The few bytes go out at once on a new connection; what the client sent
// already is read first, so that closing does not reset the connection and lose the answer.
void refuseAtCapacity(int fd) {
    static const std::string answer = [] {
        const HTTPResponse refusal = transportError(503, "The server has too many connections open; try again shortly");
        return "HTTP/1.1 503 " + std::string(httpReasonPhrase(503)) + "\r\nServer: Welmora\r\nContent-Type: " + *refusal.contentType +
               "\r\nContent-Length: " + std::to_string(refusal.body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + refusal.body;
    }();
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char bytes[4096];
    for (int i = 0; i < 16 && ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) > 0; ++i) {
    }
}

constexpr Clock::rep kNotFiled = std::numeric_limits<Clock::rep>::max();

// What a request gets that the server, stopping, will not carry out: one no thread has read yet,
// or one whose turn on the queue of deferred answers did not come within the stop's grace.
constexpr std::string_view kStoppingReason = "The server is stopping; the request was not carried out";

}  // namespace

struct HTTPEventLoop::Client : std::enable_shared_from_this<Client> {
    Client(std::uint64_t id, FileDescriptor socket, const HTTPHandler& handler, const HTTPConnectionSettings& settings)
        : id(id), http(std::move(socket), handler, settings) {}

    const std::uint64_t id;
    std::mutex mutex;  // held by the one thread serving it
    // Events reported and not yet looked at: the thread that counts the first serves the
    // connection and goes on until it has looked at all that came meanwhile.
    std::atomic<std::uint32_t> events{0};
    // An event told that the client hung up (closed its sending side, or the connection ended).
    std::atomic<bool> hungUp{false};
    HTTPConnection http;
    bool ended = false;
    // A copy of the connection's deadline that the housekeeper reads without the lock.
    std::atomic<Clock::rep> deadline{0};
    // The deadline it is filed under with the timers (kNotFiled: none); changed with the
    // timers' mutex held.
    std::atomic<Clock::rep> filed{kNotFiled};
    // Where it stands, for choosing one to end when the connections run out: the list of
    // standings_ it is in and its place there; under clientsMutex_, and changed only with the
    // client's own mutex held as well.
    HTTPConnection::Standing listed = HTTPConnection::Standing::idle;
    std::list<Client*>::iterator place;
    // When it came to stand there (a new connection: when it was accepted); under clientsMutex_.
    Clock::rep standingSince = 0;
};

HTTPEventLoop::HTTPEventLoop(FileDescriptor listener, HTTPHandler handler, HTTPConnectionSettings settings, Options options)
    : handler_(std::move(handler)),
      settings_(withLoopState(settings, stopping_, memory_)),
      options_(options),
      listener_(std::move(listener)),
      mostConnections_(connectionsWithinDescriptors(options.mostConnections)) {
    housekeeperPlan_ = ticks(Clock::time_point::max());
    memory_.cap = options_.mostHeldBytes;
    memory_.trimWanted = [this] { nudgeHousekeeperBefore(Clock::now()); };
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    answeredEvent_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_ || !wake_ || !answeredEvent_) throw HTTPServerError(std::string("Cannot start the server: ") + std::strerror(errno));
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;  // stays readable, so every thread sees it
    wakeEvent.data.u64 = kWakeEvent;
    // Edge-triggered: each answer handed back wakes one thread, which takes all that are there.
    epoll_event answeredEvent{};
    answeredEvent.events = EPOLLIN | EPOLLET;
    answeredEvent.data.u64 = kAnsweredEvent;
    const int flags = ::fcntl(listener_.get(), F_GETFL);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wakeEvent) != 0 ||
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, answeredEvent_.get(), &answeredEvent) != 0 || flags < 0 ||
        ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
        !armOneShot(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), EPOLLIN, kListenerEvent)) {
        throw HTTPServerError(std::string("Cannot start the server: ") + std::strerror(errno));
    }
    {
        std::lock_guard lock(workersMutex_);
        for (std::size_t i = 0; i < std::max<std::size_t>(options_.usualThreads, 1); ++i) addThread();
    }
    deferredMaker_ = std::thread([this] { makeDeferredAnswers(); });
    housekeeper_ = std::thread([this] { housekeep(); });
}

HTTPEventLoop::~HTTPEventLoop() { stop(); }

std::size_t HTTPEventLoop::connectionCount() const {
    std::lock_guard lock(clientsMutex_);
    return clients_.size();
}

std::size_t HTTPEventLoop::deferredCount() const {
    std::lock_guard lock(deferredMutex_);
    return deferred_.size() + makingDeferred_;
}

std::size_t HTTPEventLoop::connectionsWithinDescriptors(std::size_t most) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    // The vault's own work (reading notes, walking folders, the full-text index, the watcher,
    // several serving threads at once) needs descriptors whatever the clients hold: connections
    // never take the last quarter of them, so clients cannot turn the server's file reads into
    // failures.
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve = std::clamp<std::size_t>(soft / 4, 64, 1024);
    const std::size_t room = soft > 2 * reserve ? soft - reserve : soft / 2;
    return std::max<std::size_t>(1, std::min(most, room));
}

void HTTPEventLoop::addThread() {
    // Threads that left are joined here, the next time the set changes.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    Worker& worker = workers_.emplace_back();
    ++liveWorkers_;
    worker.thread = std::thread([this, &worker] { work(worker); });
}

void HTTPEventLoop::work(Worker& self) {
    epoll_event event{};
    while (true) {
        const int count = ::epoll_wait(epoll_.get(), &event, 1, static_cast<int>(options_.spareIdleTime.count()));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        if (count == 0) {
            // Nothing to do for a while: a thread beyond the usual number leaves.
            std::lock_guard lock(workersMutex_);
            if (liveWorkers_ > options_.usualThreads) {
                --liveWorkers_;
                self.finished = true;
                return;
            }
            continue;
        }
        const std::uint64_t id = event.data.u64;
        if (id == kWakeEvent) break;
        if (id == kListenerEvent) {
            acceptConnections();
            continue;
        }
        std::shared_ptr<Client> client;
        if (id != kAnsweredEvent) {
            std::lock_guard lock(clientsMutex_);
            auto found = clients_.find(id);
            if (found != clients_.end()) client = found->second;
            if (!client) continue;  // ended meanwhile
            // Told before the event is counted, so the thread serving it sees it either way.
            if ((event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) client->hungUp.store(true, std::memory_order_release);
        }

        const Clock::time_point now = Clock::now();
        self.busySince = ticks(now);
        // Every thread serving: the housekeeper looks whether they are held up in handlers.
        if (++busyWorkers_ >= liveWorkers_) nudgeHousekeeperBefore(now + options_.stallTime);
        if (client) {
            // A turn of a client that pipelines is over: clients that came meanwhile are taken
            // in before the next turn while there is room for them, as the listener's own event
            // would only come behind every connection ready now (a wave of them filled the
            // backlog, so that new clients' SYNs were dropped and sent again a second later).
            if (serve(*client)) acceptWaiting();
        } else {
            serveAnswered();
        }
        --busyWorkers_;
        self.busySince = 0;
    }
    std::lock_guard lock(workersMutex_);
    --liveWorkers_;
    self.finished = true;
}

void HTTPEventLoop::acceptConnections() {
    std::shared_lock lock(listenerMutex_);
    if (!listener_) return;
    while (true) {
        // At the cap, a client waiting in the backlog is let in by ending a connection that can
        // be spared. When none can, it waits there a moment, the listener looked at again every
        // few milliseconds, since connections being answered soon go idle or end (a wave of
        // clients that pipeline is answered within a second); only after kFullPatience without
        // room is it taken in to be told so.
        bool refuse = false;
        if (full() && clientWaiting(listener_.get())) {
            const Clock::time_point now = Clock::now();
            if (makeRoom(Room::forAccepted)) {
                fullSince_ = 0;
            } else {
                Clock::rep since = 0;
                if (fullSince_.compare_exchange_strong(since, ticks(now))) since = ticks(now);
                if (now - timeOf(since) < kFullPatience) {
                    listenerPaused_ = true;
                    nudgeHousekeeperBefore(now + kFullLook);
                    return;
                }
                refuse = true;
            }
        } else {
            fullSince_ = 0;
        }
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            // Out of descriptors: a connection that holds one with an incomplete request (a
            // client that trickles or stalls) makes room, so that clients that come cannot be
            // shut out by those that hold on.
            // The kernel reports the missing descriptor before it looks for a waiting client,
            // so a connection is ended only when one is really waiting.
            if ((errno == EMFILE || errno == ENFILE) && !clientWaiting(listener_.get())) break;
            if ((errno == EMFILE || errno == ENFILE) && makeRoom(Room::forWaiting)) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The listener stays unarmed; the housekeeper arms it again after a pause.
                listenerPaused_ = true;
                nudgeHousekeeperBefore(Clock::now() + kAcceptPause);
                return;
            }
            break;  // nothing more waiting (EAGAIN), or a failure of the listener itself
        }
        FileDescriptor socket(fd);
        if (refuse) {
            // Every connection is being answered: this client is told so, not dropped in silence.
            refuseAtCapacity(fd);
            continue;
        }
        // Each answer goes out in one write; nothing is gained by holding small ones back.
        int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // The kernel takes no more of the answers than kUnsentBytes beyond what the client has
        // taken. Left to itself it grows a connection's send buffer to megabytes, so that a
        // client that pipelines requests and reads nothing had tens of thousands answered and
        // held for it, and a writer was woken only once a third of it had drained, which a slow
        // reader can take longer than the deadline to do.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
        // The client is locked and has its deadline before the housekeeper can see it: a sweep
        // that found it unlocked with no deadline yet would take it for expired and close it
        // before its first request was read. A client's lock is always taken before the table's
        // (ending a client takes the table's while holding its own), never the other way round.
        std::uint64_t id = 0;
        {
            std::lock_guard clientsLock(clientsMutex_);
            id = nextId_++;
        }
        auto client = std::make_shared<Client>(id, std::move(socket), handler_, settings_);
        std::unique_lock clientLock(client->mutex);
        const Clock::time_point deadline = client->http.deadline();
        client->deadline = ticks(deadline);
        {
            std::lock_guard clientsLock(clientsMutex_);
            clients_.emplace(id, client);
            auto& idle = standings_[static_cast<std::size_t>(HTTPConnection::Standing::idle)];
            client->place = idle.insert(idle.end(), client.get());
            client->standingSince = ticks(Clock::now());
        }
        if (!addClient(epoll_.get(), fd, client->id)) {
            end(*client);
            continue;
        }
        fileDeadline(*client, deadline);
    }
    armOneShot(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), EPOLLIN, kListenerEvent);
}

bool HTTPEventLoop::makeRoom(Room room) {
    // Looked for only when the connections have run out, never per request. The one chosen is
    // checked again under its own lock: it may have moved on meanwhile.
    using Standing = HTTPConnection::Standing;
    // A client waiting in the listener's backlog loses nothing by waiting a moment more, so no
    // connection is ended for it while a request may be on its way there: one accepted, or
    // answered, or sent a byte within the grace. A client already taken in, at the cap, would be
    // refused instead, so for it the grace is not kept.
    const Clock::time_point quietSince = room == Room::forWaiting ? Clock::now() - options_.idleGrace : Clock::time_point::max();
    const auto endOne = [&](const std::vector<std::shared_ptr<Client>>& candidates, Standing wanted) {
        for (const std::shared_ptr<Client>& client : candidates) {
            std::unique_lock lock(client->mutex, std::try_to_lock);
            if (!lock || client->ended || client->http.standing() != wanted) continue;
            // A request waiting unread in the socket makes a connection no idle one.
            if (wanted == Standing::idle && client->http.requestWaiting()) continue;
            if (wanted == Standing::incomplete && client->http.lastProgress() > quietSince) continue;
            end(*client);
            return true;
        }
        return false;
    };
    // A connection lingering after its last answer has had its answer; then the one idle
    // longest, which a client opens again cheaply.
    for (const Standing standing : {Standing::lingering, Standing::idle}) {
        std::vector<std::shared_ptr<Client>> candidates;
        {
            std::lock_guard lock(clientsMutex_);
            for (Client* client : standings_[static_cast<std::size_t>(standing)]) {
                // The list is in the order they came to stand there: the rest came later still.
                if (standing == Standing::idle && timeOf(client->standingSince) > quietSince) break;
                candidates.push_back(clients_.at(client->id));
                if (candidates.size() == 8) break;
            }
        }
        if (endOne(candidates, standing)) return true;
    }
    // Among requests under way, the one nearest its deadline: the slowest for what it has
    // been given, which would be ended soonest anyway; an upload that keeps its pace stays.
    if (endOne(nearestDeadlines(Standing::incomplete), Standing::incomplete)) return true;
    // Last, an answer whose client has taken none of it for the grace (a client that pipelines
    // and reads nothing), which its deadline would end anyway: so such clients cannot shut out
    // a new one. A reader that takes bytes, however slowly, stays.
    const Clock::time_point stalledSince = Clock::now() - options_.idleGrace;
    for (const std::shared_ptr<Client>& client : nearestDeadlines(Standing::sending)) {
        std::unique_lock lock(client->mutex, std::try_to_lock);
        if (!lock || client->ended || !client->http.answerStalledSince(stalledSince)) continue;
        end(*client);
        return true;
    }
    return false;
}

std::vector<std::shared_ptr<HTTPEventLoop::Client>> HTTPEventLoop::nearestDeadlines(HTTPConnection::Standing standing) {
    std::vector<std::pair<Clock::rep, std::shared_ptr<Client>>> all;
    {
        std::lock_guard lock(clientsMutex_);
        for (Client* client : standings_[static_cast<std::size_t>(standing)]) {
            all.emplace_back(client->deadline.load(std::memory_order_relaxed), clients_.at(client->id));
        }
    }
    const std::size_t tried = std::min<std::size_t>(all.size(), 8);
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(tried), all.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::shared_ptr<Client>> nearest;
    for (std::size_t i = 0; i < tried; ++i) nearest.push_back(std::move(all[i].second));
    return nearest;
}

void HTTPEventLoop::restand(Client& client) {
    const HTTPConnection::Standing now = client.http.standing();
    if (now == client.listed) return;
    std::lock_guard lock(clientsMutex_);
    if (!clients_.contains(client.id)) return;
    auto& from = standings_[static_cast<std::size_t>(client.listed)];
    auto& to = standings_[static_cast<std::size_t>(now)];
    to.splice(to.end(), from, client.place);
    client.listed = now;
    client.standingSince = ticks(Clock::now());
}

void HTTPEventLoop::fileDeadline(Client& client, Clock::time_point deadline) {
    const Clock::rep when = ticks(deadline);
    if (when >= client.filed.load(std::memory_order_relaxed)) return;
    {
        std::lock_guard lock(timersMutex_);
        if (when >= client.filed.load(std::memory_order_relaxed)) return;
        timers_.push({when, client.id});
        client.filed = when;
    }
    nudgeHousekeeperBefore(deadline);
}

bool HTTPEventLoop::serve(Client& client) {
    // Another thread serving the connection looks at this event too before it lets go.
    if (client.events.fetch_add(1, std::memory_order_acq_rel) != 0) return false;
    std::lock_guard lock(client.mutex);
    while (!client.ended) {
        const std::uint32_t seen = client.events.load(std::memory_order_acquire);
        if (stopping_) client.http.closeAfterAnswers();
        if (client.hungUp.load(std::memory_order_acquire)) {
            client.http.peerHungUp();
            if (dropAbandoned(client)) return false;
        }
        const HTTPConnection::Wait wait = client.http.resume();
        settle(client, wait);
        if (wait == HTTPConnection::Wait::turnOver && !client.ended) {
            // Nothing would report a socket that is neither readable nor writable (its client
            // takes none of the answers): it goes on at once, until its writes have to wait.
            if (!readyForMore(client.http.fd())) continue;
            // Its turn is over: the events counted so far are spent, and putting it back into
            // the set behind the connections ready now brings the next (it is ready, so the set
            // reports it at once, at the end of the line).
            client.events.store(0, std::memory_order_release);
            rearm(client);
            return true;
        }
        std::uint32_t expected = seen;
        // Nothing came while it was served: the next event makes a thread serve it again.
        if (client.events.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
    }
    return false;
}

bool HTTPEventLoop::full() const {
    std::lock_guard lock(clientsMutex_);
    return clients_.size() >= mostConnections_;
}

void HTTPEventLoop::acceptWaiting() {
    // At the cap a client is let in only by ending another connection, which is easier found
    // once the connections ready now have had their turns: it waits for the listener's event.
    if (listenerPaused_ || stopping_ || full()) return;
    {
        std::shared_lock lock(listenerMutex_);
        if (!listener_ || !clientWaiting(listener_.get())) return;
    }
    acceptConnections();
}

bool HTTPEventLoop::dropAbandoned(Client& client) {
    if (!client.http.awaitingDeferred() || !client.http.clientGone()) return false;
    // Work already begun goes on; its answer then finds no one to take it.
    if (!unqueue(client)) return false;
    end(client);
    return true;
}

void HTTPEventLoop::settle(Client& client, HTTPConnection::Wait wait) {
    if (wait == HTTPConnection::Wait::deferred) {
        // Its answer is made on the queue, in its turn; while stopping, the housekeeper looks
        // after it (the turn of work not begun by the end of the grace never comes).
        if (std::optional<HTTPConnection::DeferredWork> work = client.http.takeDeferred()) {
            {
                std::lock_guard lock(deferredMutex_);
                deferred_.push_back({client.shared_from_this(), std::move(*work)});
            }
            deferredWake_.notify_one();
        }
    } else if (wait != HTTPConnection::Wait::close && stopping_) {
        // Stopping: a connection between requests ends now, any other at the end of the grace.
        const bool quiet = client.http.idle() && !client.http.requestWaiting();
        if (quiet || Clock::now() >= timeOf(graceEnd_)) wait = HTTPConnection::Wait::close;
    }
    if (wait == HTTPConnection::Wait::close) {
        end(client);
        return;
    }
    Clock::time_point deadline = client.http.deadline();
    if (stopping_) deadline = std::min(deadline, timeOf(graceEnd_));
    client.deadline = ticks(deadline);
    restand(client);
    // Nothing is armed: the connection stays in the set for both directions, and it has read
    // or written until the socket would block, so what it waits for raises the next event.
    fileDeadline(client, deadline);
}

void HTTPEventLoop::rearm(Client& client) {
    epoll_event event{};
    event.events = kClientEvents;
    event.data.u64 = client.id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.http.fd(), &event) != 0) end(client);
}

void HTTPEventLoop::end(Client& client) {
    client.ended = true;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, client.http.fd(), nullptr);
    client.http.close();
    std::lock_guard lock(clientsMutex_);
    if (clients_.erase(client.id) == 0) return;
    standings_[static_cast<std::size_t>(client.listed)].erase(client.place);
    if (clients_.empty()) clientsGone_.notify_all();
}

void HTTPEventLoop::closeListener() {
    std::unique_lock lock(listenerMutex_);
    if (!listener_) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    listener_.reset();
}

void HTTPEventLoop::nudgeHousekeeperBefore(Clock::time_point when) {
    if (ticks(when) >= housekeeperPlan_.load()) return;
    std::lock_guard lock(housekeeperMutex_);
    housekeeperPlan_ = ticks(when);
    housekeeperNudged_ = true;
    housekeeperWake_.notify_one();
}

void HTTPEventLoop::housekeep() {
    std::unique_lock lock(housekeeperMutex_);
    while (!housekeeperQuit_) {
        housekeeperNudged_ = false;
        // Any deadline set during the sweep nudges, so none is missed.
        housekeeperPlan_ = ticks(Clock::time_point::max());
        lock.unlock();
        const Clock::time_point next = sweep();
        lock.lock();
        if (housekeeperQuit_) break;
        if (housekeeperNudged_) continue;  // an earlier deadline came in during the sweep
        housekeeperPlan_ = ticks(next);
        housekeeperWake_.wait_until(lock, next, [&] { return housekeeperQuit_ || housekeeperNudged_; });
    }
}

Clock::time_point HTTPEventLoop::sweep() {
    const Clock::time_point now = Clock::now();

    if (listenerPaused_ && !stopping_) {
        std::shared_lock lock(listenerMutex_);
        if (listener_ && listenerPaused_.exchange(false)) armOneShot(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), EPOLLIN, kListenerEvent);
    }
    if (stopping_) return sweepWhileStopping(now);

    // The deadlines that have come, earliest first; each is taken off the timers and looked at.
    Clock::time_point next = Clock::time_point::max();
    while (true) {
        std::shared_ptr<Client> client;
        {
            std::lock_guard timersLock(timersMutex_);
            if (timers_.empty()) break;
            const Timer timer = timers_.top();
            if (timeOf(timer.when) > now) {
                next = timeOf(timer.when);
                break;
            }
            timers_.pop();
            {
                std::lock_guard clientsLock(clientsMutex_);
                auto found = clients_.find(timer.id);
                if (found != clients_.end()) client = found->second;
            }
            // An entry of a client that has ended, or one filed again earlier since, is spent.
            if (!client || client->filed != timer.when) continue;
            client->filed = kNotFiled;
            // The deadline moved on since it was filed: filed again where it is now (unless it
            // has none now: a deferred answer, which is filed again once it is sent).
            if (timeOf(client->deadline) > now) {
                if (client->deadline != kNotFiled) {
                    timers_.push({client->deadline, client->id});
                    client->filed = client->deadline.load();
                }
                continue;
            }
        }
        std::unique_lock lock(client->mutex, std::try_to_lock);
        if (!lock) {
            // A thread is serving it; it may have settled already, so it is looked at again
            // soon, unless the thread files an earlier deadline meanwhile.
            fileDeadline(*client, now + kStopLook);
            continue;
        }
        if (client->ended) continue;
        if (timeOf(client->deadline) <= now) {
            settle(*client, client->http.expire());
        } else {
            fileDeadline(*client, timeOf(client->deadline));
        }
    }
    addThreadIfAllStalled(now);
    next = std::min(next, handBackMemory(now));
    if (busyWorkers_ >= liveWorkers_) next = std::min(next, now + options_.stallTime / 2);
    if (listenerPaused_) next = std::min(next, now + kAcceptPause);
    // With nothing to look after, an hour's sleep; any new deadline nudges it sooner.
    return std::min(next, now + std::chrono::hours(1));
}

// While stopping, every connection is looked at on each sweep: idle ones end at once, the
// rest when their requests are done or the grace ends. This happens once per server run.
Clock::time_point HTTPEventLoop::sweepWhileStopping(Clock::time_point now) {
    const Clock::time_point graceEnd = timeOf(graceEnd_);
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(clientsMutex_);
        clients.reserve(clients_.size());
        for (const auto& entry : clients_) clients.push_back(entry.second);
    }
    Clock::time_point next = Clock::time_point::max();
    for (const std::shared_ptr<Client>& client : clients) {
        std::unique_lock lock(client->mutex, std::try_to_lock);
        if (!lock) {
            // A thread is serving it and settles it when done; look again soon.
            next = std::min(next, now + kStopLook);
            continue;
        }
        if (client->ended) continue;
        client->http.closeAfterAnswers();
        if (client->http.awaitingDeferred()) {
            // Its turn is waited for until the grace ends; then work not begun is not begun at
            // all, and the work under way is waited for.
            if (now >= graceEnd && unqueue(*client)) {
                settle(*client, client->http.turnAway(kStoppingReason));
            } else {
                next = std::min(next, now >= graceEnd ? now + kStopLook : graceEnd);
            }
            continue;
        }
        // A request that came whole is answered, by a serving thread within the grace or with
        // the reason after it, never closed on.
        const bool unread = client->http.idle() && client->http.requestWaiting();
        if ((client->http.idle() && !unread) || now >= graceEnd) {
            if (unread) client->http.turnAway(kStoppingReason);
            end(*client);
            continue;
        }
        if (timeOf(client->deadline) <= now) settle(*client, client->http.expire());
        if (client->ended) continue;
        next = std::min(next, timeOf(client->deadline));
        // A connection left alone since the stop began still has its earlier deadline; it ends
        // when the grace does.
        next = std::min(next, graceEnd);
    }
    return std::min(next, now + std::chrono::hours(1));
}

Clock::time_point HTTPEventLoop::handBackMemory(Clock::time_point now) {
    const std::size_t freed = memory_.freed.load();
    if (freed >= HTTPMemoryBudget::trimAfter) {
        const Clock::time_point allowed = timeOf(lastTrim_) + kTrimInterval;
        if (lastTrim_ != 0 && now < allowed) return allowed;
    } else if (freed >= HTTPMemoryBudget::trimWhenQuiet) {
        // Less than trimAfter (what a burst of closes lets go of after a trim cut into it, or a
        // small burst) goes back once connections have let go of nothing more between two looks,
        // or it would stay with the allocator for as long as the server stays quiet.
        if (quietLook_ && now < *quietLook_) return *quietLook_;
        if (!quietLook_ || freed != freedAtLook_) {
            freedAtLook_ = freed;
            quietLook_ = now + kTrimInterval;
            return *quietLook_;
        }
    } else {
        quietLook_.reset();
        return Clock::time_point::max();
    }
    quietLook_.reset();
    memory_.freed = 0;
    lastTrim_ = ticks(now);
    freed_memory::handBack();
    return Clock::time_point::max();
}

void HTTPEventLoop::addThreadIfAllStalled(Clock::time_point now) {
    std::lock_guard lock(workersMutex_);
    if (liveWorkers_ >= options_.mostThreads) return;
    bool anyServing = false;
    for (const Worker& worker : workers_) {
        if (worker.finished) continue;
        const Clock::rep since = worker.busySince;
        if (since == 0 || now - timeOf(since) < options_.stallTime) return;
        anyServing = true;
    }
    if (anyServing) addThread();
}

void HTTPEventLoop::serveAnswered() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(answeredEvent_.get(), &count, sizeof count);
    std::vector<std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(answeredMutex_);
        clients.swap(answered_);
    }
    for (const std::shared_ptr<Client>& client : clients) serve(*client);
}

void HTTPEventLoop::makeDeferredAnswers() {
    std::unique_lock lock(deferredMutex_);
    while (true) {
        // Once a stop's grace is over no more work is begun (the housekeeper answers what is
        // left); the thread then waits to be told to leave.
        deferredWake_.wait(lock, [&] {
            return deferredQuit_ || (!deferred_.empty() && !(stopping_ && Clock::now() >= timeOf(graceEnd_)));
        });
        if (deferredQuit_) return;
        Deferred next = std::move(deferred_.front());
        deferred_.pop_front();
        ++makingDeferred_;
        lock.unlock();
        // A client that has gone since its request came (it may have hung up after the event
        // loop last looked) is not waited for: its change is not made.
        bool abandoned = false;
        {
            std::lock_guard clientLock(next.client->mutex);
            if (!next.client->ended && next.client->http.clientGone()) end(*next.client);
            abandoned = next.client->ended;
        }
        if (!abandoned) {
            HTTPResponse response = next.work.run();
            std::lock_guard clientLock(next.client->mutex);
            next.client->http.deliver(std::move(response));
        }
        // Made: no longer counted by the time its client can have the answer.
        lock.lock();
        --makingDeferred_;
        lock.unlock();
        if (!abandoned) {
            // A serving thread sends it: the socket is never written on this thread.
            {
                std::lock_guard answeredLock(answeredMutex_);
                answered_.push_back(std::move(next.client));
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(answeredEvent_.get(), &one, sizeof one);
        }
        next = {};
        lock.lock();
    }
}

bool HTTPEventLoop::unqueue(Client& client) {
    std::lock_guard lock(deferredMutex_);
    const auto found = std::find_if(deferred_.begin(), deferred_.end(), [&](const Deferred& entry) { return entry.client.get() == &client; });
    if (found == deferred_.end()) return false;
    deferred_.erase(found);
    return true;
}

void HTTPEventLoop::stop() {
    std::lock_guard stopLock(stopMutex_);
    if (stopped_) return;
    graceEnd_ = ticks(Clock::now() + options_.stopGrace);
    stopping_ = true;
    closeListener();
    {
        std::lock_guard lock(housekeeperMutex_);
        housekeeperNudged_ = true;
        housekeeperWake_.notify_one();
    }
    {
        std::unique_lock lock(clientsMutex_);
        clientsGone_.wait(lock, [&] { return clients_.empty(); });
    }
    {
        std::lock_guard lock(deferredMutex_);
        deferredQuit_ = true;
    }
    deferredWake_.notify_all();
    deferredMaker_.join();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    {
        std::lock_guard lock(housekeeperMutex_);
        housekeeperQuit_ = true;
        housekeeperWake_.notify_one();
    }
    housekeeper_.join();
    std::list<Worker> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.splice(workers.end(), workers_);
    }
    for (Worker& worker : workers) worker.thread.join();
    stopped_ = true;
}

}  // namespace welmora
