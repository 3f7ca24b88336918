#pragma once
// A benchmark's client of a server on 127.0.0.1: one request a connection, read to its end.
#include <chrono>
#include <string>

namespace welmora {

// A connected, blocking socket to 127.0.0.1:`port`, or -1; `receiveBuffer` (bytes) made small
// before connecting, for a client that takes little of an answer.
int connectLoopback(int port, int receiveBuffer = 0);

// What became of one request.
struct LoopbackOutcome {
    int status = 0;          // 0: no whole answer
    bool bareClose = false;  // the connection ended before a byte of an answer came
    double ms = 0;           // from the connection to the whole answer (or its end)
    std::string body;
    bool whole = false;  // the body came to the length its head announced
};

// Sends `request` (which asks to close the connection) on a new connection and reads until the
// server closes it or `patience` has passed. Exits the benchmark when it cannot connect.
LoopbackOutcome askLoopback(int port, const std::string& request, std::chrono::seconds patience);

}  // namespace welmora
