#pragma once
// What became of the other end of a client connection, for a server that must tell a client that
// closed its socket (gone: nothing it is sent can reach it) from one that only closed its sending
// side after its request and still reads (TCP shows both as the same end of stream).
namespace welmora {

enum class PeerSocket {
    open,     // the client still holds its socket: it may read an answer
    closed,   // the client's socket is closed, or was reset
    unknown,  // cannot be told (a client on another machine, or no descriptor to ask with)
};

// Looks at the client end of the connected TCP socket `fd`. A reset connection is closed; an end
// of stream is looked up in the kernel's table of sockets (sock_diag), which holds the client's
// own socket when it is on this machine: a socket no process holds any more (an orphan, or one in
// TIME_WAIT) is closed, one still held is open, and on loopback one no longer there at all is
// closed. Without an end of stream or an error the client is taken to hold its socket (open).
PeerSocket peerSocketOf(int fd);

}  // namespace welmora
