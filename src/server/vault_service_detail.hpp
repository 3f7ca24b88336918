#pragma once
// What the files of VaultService share beyond its header: the tests of what stands at a path,
// the refusal of a failed file operation, and a reader's hold of the service's shared mutex.
// VaultService is written in several files by concern (vault_service.cpp: construction and
// paths; vault_service_index.cpp: the indexes and their updates; vault_service_reads.cpp: the
// reads; vault_service_writes.cpp: the changes; vault_service_journal.cpp: editing locks and the
// journal of agent edits); nothing outside them includes this header.

#include "server/vault_service.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace welmora::vault_service_detail {

// A note this large is big enough that the memory its parsing took is handed back at once.
inline constexpr std::size_t kBigNote = 4u << 20;

// Whether anything is reached at the path (a symbolic link is followed).
bool existsOnDisk(const std::filesystem::path& url);

// Whether anything stands at the entry itself, a symbolic link that leads nowhere included.
bool entryExists(const std::filesystem::path& url);

// Whether what the path leads to is a regular file (a symbolic link to one counts).
bool isRegularFile(const std::filesystem::path& url);

// Refuses what stands at a path whose note is wanted: nothing (notFound), or something that is
// not a regular file (a folder, a named pipe, a socket, a device: invalidPath, as the vault
// folder itself is).
void requireNoteFile(const std::filesystem::path& url);

[[noreturn]] void throwIOError(const std::string& what, const std::filesystem::path& path, int err);

// Throws TemporaryFailure naming `relativePath` when `err` is a shortage of descriptors or
// memory, so that the caller's next step does not read the failure as a missing or invalid path.
void throwIfTemporary(int err, const std::string& relativePath);

// Takes a deferred lock, trying again for up to `patience` before waiting in the kernel. A
// change holds the service's mutex alone for some tens of microseconds; a reader that went to
// sleep on it at once would, on a busy machine, wait for a free core long after it was let go.
template <typename Lock>
void takePatiently(Lock& lock, std::chrono::microseconds patience) {
    if (lock.try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + patience;
    do {
        for (int i = 0; i < 64; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (lock.try_lock()) return;
    } while (std::chrono::steady_clock::now() < until);
    lock.lock();
}

// A reader's hold of the service's shared mutex (see takePatiently).
class SharedHold {
public:
    explicit SharedHold(std::shared_mutex& mutex) : lock_(mutex, std::defer_lock) { takePatiently(lock_, std::chrono::microseconds(200)); }

private:
    std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace welmora::vault_service_detail
