#pragma once
// A loopback port for a server a benchmark starts (the program itself or a peer).

namespace welmora {

// A loopback port nothing listens on right now: the system's choice for a socket bound to port 0
// (another process may take it before it is used). Exits the benchmark when there is none.
int freeLoopbackPort();

}  // namespace welmora
