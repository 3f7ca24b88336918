#pragma once
// The local server's event loop: one epoll set holds the listening socket and every client
// connection; a small set of threads waits on it, and whichever is woken for a connection reads
// what has arrived and, once a whole request is there, runs the handler and writes the answer
// itself, with no hand-over to another thread. Connections that idle or trickle hold no thread
// at all, so thousands of them cost memory and descriptors only.
//
// Each connection is added to the set once, edge-triggered, and never armed again per request:
// an event is counted on the connection, and only the thread that counts the first serves it,
// going on until it has looked at every event counted meanwhile, so a connection is served by
// one thread at a time.
// A housekeeping thread ends connections whose deadline passed (an idle keep-alive, a request
// that stopped arriving or trickles, an answer the client does not take), taking them from a
// heap of deadlines, and, when every serving thread
// has been inside a handler for a while, adds a thread, so handlers that wait cannot stall the
// loop; threads beyond the usual number leave again once they have had nothing to do for a
// while.
//
// A handler whose answer has to wait its turn (HTTPResponse::deferred: a change of the vault,
// which waits for the vault's write lock) leaves it to the queue of deferred answers: one thread
// of the loop makes them one at a time, in the order their requests came, and hands each back to
// a serving thread, which sends it. Requests waiting their turn thus hold no serving thread, and
// however many of them wait, the others (reads, the health check) are answered as usual.
#include "kit/support/file_descriptor.hpp"
#include "server/http_connection.hpp"
#include "server/http_message.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace welmora {

class HTTPEventLoop {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Threads that always wait on the loop, and the most it may have while handlers wait.
        std::size_t usualThreads = 4;
        std::size_t mostThreads = 64;
        // How long every thread must have been inside a handler before one more is added.
        std::chrono::milliseconds stallTime{100};
        // How long a thread beyond the usual number may go without work before it leaves.
        std::chrono::milliseconds spareIdleTime{10000};
        // How long stop() lets requests under way finish. A deferred answer whose turn has not
        // come when the grace ends is answered 503, its work not run; one being made is waited for.
        std::chrono::milliseconds stopGrace{1000};
        // The most connections served at once; fewer when the process's descriptor limit leaves
        // less room beside a reserve for the vault's own files. A client that comes when there
        // are this many, or when no descriptor is left, gets in by ending a connection that
        // lingers after its last answer, else the one idle longest, else the incomplete one
        // nearest its deadline (furthest behind), else one sending an answer its client has
        // taken nothing of for the idle grace; when none can be ended it waits in the backlog,
        // and at the cap is answered 503 after a second of that.
        std::size_t mostConnections = 4096;
        // The most bytes that connections may hold together (requests under way, answers
        // waiting to be sent); a request or answer that would take more is answered 503 and its
        // connection closed.
        std::size_t mostHeldBytes = 256 * 1024 * 1024;
        // Out of descriptors, a client waiting to be accepted is let in by ending another
        // connection only once that one has been quiet this long (since it was accepted, its
        // last answer or its last byte): till then its request may be on its way.
        std::chrono::milliseconds idleGrace{1000};
    };

    // Serves connections accepted on `listener` (a bound, listening socket) with `handler`
    // until stop(); the threads start at once. Throws HTTPServerError when the loop cannot be
    // set up.
    HTTPEventLoop(FileDescriptor listener, HTTPHandler handler, HTTPConnectionSettings settings, Options options);
    HTTPEventLoop(const HTTPEventLoop&) = delete;
    HTTPEventLoop& operator=(const HTTPEventLoop&) = delete;
    ~HTTPEventLoop();  // stops

    // Closes the listener, ends idle connections at once, lets requests under way finish and
    // their answers go out for up to the stop grace, then ends every connection and joins the
    // threads. A handler or deferred work that is still running is waited for; a request still
    // unread, or waiting for its turn on the queue, is answered 503 with the reason. Must not be
    // called from a handler.
    void stop();

    // The connections open now, the most it serves at once (its option, or less for the
    // descriptor limit), and the bytes connections hold beyond each one's allowance (for tests
    // of the limits).
    std::size_t connectionCount() const;
    std::size_t connectionCap() const { return mostConnections_; }
    std::size_t heldBytes() const { return memory_.held; }
    // The deferred answers waiting their turn or being made now (for tests).
    std::size_t deferredCount() const;

    // The most connections a server may hold beside the descriptors its vault work needs: the
    // soft descriptor limit less a reserve (a quarter of it, 64 to 1,024), or `most` when lower.
    static std::size_t connectionsWithinDescriptors(std::size_t most);

private:
    struct Client;
    struct Worker {
        std::thread thread;
        std::atomic<Clock::rep> busySince{0};  // when it began serving a connection; 0 while waiting
        std::atomic<bool> finished{false};
    };

    void addThread();  // workersMutex_ held
    void work(Worker& self);
    void acceptConnections();
    // Whom room is made for: a client waiting in the listener's backlog for a descriptor, or one
    // accepted when the connections are at their most.
    enum class Room { forWaiting, forAccepted };
    // Ends a connection to make room for a new client: one lingering after its last answer,
    // else the one idle longest, else the incomplete one nearest its deadline, else one sending
    // an answer its client has taken nothing of for the idle grace; for a client waiting, none
    // that has been quiet for less than the idle grace. False when none can be ended (every one
    // is being answered, or may have a request on its way).
    bool makeRoom(Room room);
    // Of the connections standing where `standing` says, the eight nearest their deadlines.
    std::vector<std::shared_ptr<Client>> nearestDeadlines(HTTPConnection::Standing standing);
    // Files the client under where it stands now, for makeRoom. Its mutex is held.
    void restand(Client& client);
    // Serves the connection until it has to wait; true when it stopped because its turn was over
    // (it is put back into the set).
    bool serve(Client& client);
    // Takes in the clients waiting in the listener's backlog now, unless accepting is paused.
    void acceptWaiting();
    // Whether the connections are at their most.
    bool full() const;
    // Serves the connections whose deferred answers were handed back.
    void serveAnswered();
    // The thread of the queue of deferred answers.
    void makeDeferredAnswers();
    // Takes the client's deferred work off the queue before its turn; false when it is not
    // there (being made, or made already).
    bool unqueue(Client& client);
    // A client that hung up while its change waits its turn and has gone (closed its socket, not
    // only its sending side): the change is taken off the queue, never made, and the connection
    // ends. True when it was. Its mutex is held.
    bool dropAbandoned(Client& client);
    // Arms the client for what it waits for, or ends it. Its mutex is held.
    void settle(Client& client, HTTPConnection::Wait wait);
    void end(Client& client);
    // Puts a connection whose turn is over back into the epoll set, which reports it again at
    // the end of the line when it is ready (it is, when this is called). Its mutex is held.
    void rearm(Client& client);
    void closeListener();
    void housekeep();
    // Files the client's deadline with the timers when it is earlier than the one filed.
    void fileDeadline(Client& client, Clock::time_point deadline);
    // Ends what has passed its deadline; returns when to look next.
    Clock::time_point sweep();
    Clock::time_point sweepWhileStopping(Clock::time_point now);
    void addThreadIfAllStalled(Clock::time_point now);
    void nudgeHousekeeperBefore(Clock::time_point when);
    // Hands freed memory back to the system when connections have let go of enough, at most
    // once a second, or of less once they have stopped letting go; returns when to look again
    // (max when nothing waits).
    Clock::time_point handBackMemory(Clock::time_point now);

    const HTTPHandler handler_;
    const HTTPConnectionSettings settings_;
    const Options options_;
    FileDescriptor epoll_;
    FileDescriptor wake_;  // an eventfd: readable once the threads are to leave

    std::shared_mutex listenerMutex_;  // accepting threads share it; closing takes it alone
    FileDescriptor listener_;
    std::atomic<bool> listenerPaused_{false};  // out of descriptors, or full: not accepting for a moment
    std::atomic<Clock::rep> fullSince_{0};     // since when a client has waited at the cap with no room (0: none)

    const std::size_t mostConnections_;
    HTTPMemoryBudget memory_;
    std::atomic<Clock::rep> lastTrim_{0};
    // The housekeeper's own: when it looks next whether connections have stopped letting go,
    // and what they had let go of at its last look.
    std::optional<Clock::time_point> quietLook_;
    std::size_t freedAtLook_ = 0;

    mutable std::mutex clientsMutex_;
    std::condition_variable clientsGone_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Client>> clients_;
    // The clients by where they stand (HTTPConnection::Standing), each list in the order they
    // came to stand there, so the front of the idle one is the connection idle longest.
    static constexpr std::size_t kStandings = 6;
    std::list<Client*> standings_[kStandings];
    std::uint64_t nextId_ = 3;  // 0, 1 and 2 name the listener, the wake-up and answers handed back in events

    // Every connection's deadline, earliest first, so the housekeeper finds what has expired
    // without looking at the others. A client's deadline is filed again only when it comes
    // earlier than the one filed: a later one (the usual move, as a connection makes progress)
    // is found when the filed one comes up, and filed anew then.
    struct Timer {
        Clock::rep when;
        std::uint64_t id;
        bool operator>(const Timer& other) const { return when > other.when; }
    };
    std::mutex timersMutex_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;

    mutable std::mutex workersMutex_;
    std::list<Worker> workers_;
    std::atomic<std::size_t> liveWorkers_{0};  // changed under workersMutex_
    std::atomic<std::size_t> busyWorkers_{0};

    // The queue of deferred answers, oldest first, and the one being made; the thread that
    // makes them; the connections whose answers are made, for a serving thread to send, and the
    // eventfd that wakes one for them.
    struct Deferred {
        std::shared_ptr<Client> client;
        HTTPConnection::DeferredWork work;
    };
    mutable std::mutex deferredMutex_;
    std::condition_variable deferredWake_;
    std::deque<Deferred> deferred_;
    std::size_t makingDeferred_ = 0;
    bool deferredQuit_ = false;
    std::thread deferredMaker_;
    std::mutex answeredMutex_;
    std::vector<std::shared_ptr<Client>> answered_;
    FileDescriptor answeredEvent_;

    std::atomic<bool> stopping_{false};
    std::atomic<Clock::rep> graceEnd_{0};
    std::mutex stopMutex_;  // one stop at a time
    bool stopped_ = false;

    std::mutex housekeeperMutex_;
    std::condition_variable housekeeperWake_;
    bool housekeeperNudged_ = false;
    bool housekeeperQuit_ = false;
    std::atomic<Clock::rep> housekeeperPlan_{0};  // when the housekeeper looks next
    std::thread housekeeper_;
};

}  // namespace welmora
