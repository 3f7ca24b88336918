// The parts of the cache's format its files share: the seal (a checksum of everything before it),
// the sums of the databases, what identifies the program and the vault, and the databases' names.
#include "kit/vault/index_cache_format.hpp"

#include "kit/support/parallel.hpp"
#include "kit/support/random.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace welmora::cache_format {

namespace {

// The checksum: four lanes of a multiply-and-shift mix over 8-byte words, cut into 1 MiB chunks
// hashed on all cores and then mixed in order.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// One step of the mix: xor in the word, multiply by an odd constant, then fold the high bits down
// so that they reach the next multiply.
std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h ^= word;
    h *= 0x9e3779b97f4a7c15ULL;
    return h ^ (h >> 29);
}

std::uint64_t chunkHash(const unsigned char* data, std::size_t size) {
    std::uint64_t lanes[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};
    std::size_t at = 0;
    // Whole 32-byte blocks give each lane one word, and memcpy reads the words at any alignment.
    // With a size of 70, two blocks cover 64 bytes and the last 6 go through the byte loop below.
    for (; at + 32 <= size; at += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, data + at + 8 * lane, 8);
            lanes[lane] = mix(lanes[lane], word);
        }
    }
    std::uint64_t h = mix(mix(mix(lanes[0], lanes[1]), lanes[2]), lanes[3]);
    for (; at < size; ++at) h = mix(h, data[at]);
    return mix(h, size);
}

std::uint64_t checksumOf(const unsigned char* data, std::size_t size) {
    // Rounds up: 1 MiB plus one byte makes two chunks, the second of one byte. An empty input
    // makes none, so its checksum rests on the size alone.
    const std::size_t chunks = (size + kChunk - 1) / kChunk;
    std::vector<std::uint64_t> hashes(chunks);
    // Each call writes only its own slot, so chunks may be hashed in any order on any thread. The
    // loop below mixes them in chunk order, which keeps the result the same however the work was
    // split.
    parallelFor(chunks, [&](std::size_t i) {
        const std::size_t from = i * kChunk;
        hashes[i] = chunkHash(data + from, std::min(kChunk, size - from));
    });
    std::uint64_t h = mix(0x452821e638d01377ULL, size);
    for (std::uint64_t part : hashes) h = mix(h, part);
    return h;
}

// The build id the linker wrote into the program; without one, the executable's size and
// modification time.
std::string programIdentity() {
    std::string identity;
    ::dl_iterate_phdr(
        [](struct dl_phdr_info* info, std::size_t, void* data) {
            auto& found = *static_cast<std::string*>(data);
            // The first object is the program itself.
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_NOTE) continue;
                const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
                std::size_t offset = 0;
                while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, at + offset, sizeof note);
                    const std::size_t nameAt = offset + sizeof note;
                    // Note names and descriptors are padded to 4 bytes: a name of 5 bytes takes 8,
                    // so the descriptor starts 8 bytes after the name begins.
                    const std::size_t descAt = nameAt + ((note.n_namesz + 3) & ~std::size_t{3});
                    const std::size_t next = descAt + ((note.n_descsz + 3) & ~std::size_t{3});
                    if (next > header.p_memsz) break;
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(at + nameAt, "GNU", 4) == 0) {
                        found.assign(reinterpret_cast<const char*>(at + descAt), note.n_descsz);
                        return 1;
                    }
                    offset = next;
                }
            }
            // A nonzero return stops dl_iterate_phdr, so every path returns 1 and only the first
            // object is searched.
            return 1;
        },
        &identity);
    if (!identity.empty()) return "build-id:" + identity;
    struct stat st{};
    if (::stat("/proc/self/exe", &st) == 0)
        return "program:" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    return "program:unknown";
}

}  // namespace

bool isDatabaseName(std::string_view name) {
    // The name must be longer than prefix and suffix together, so the id between them is never
    // empty, and that id must parse as a UUID. Any other file in the folder is not one of the
    // cache's databases.
    if (name.size() <= kDatabasePrefix.size() + kDatabaseSuffix.size() || !name.starts_with(kDatabasePrefix) ||
        !name.ends_with(kDatabaseSuffix))
        return false;
    const std::string_view id = name.substr(kDatabasePrefix.size(), name.size() - kDatabasePrefix.size() - kDatabaseSuffix.size());
    return UUID::parse(id).has_value();
}

std::string newDatabaseName() { return std::string(kDatabasePrefix) + UUID::random().string() + std::string(kDatabaseSuffix); }

std::uint64_t checksum(std::string_view bytes) {
    return checksumOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string sealed(std::string body) {
    const std::uint64_t total = checksum(body);
    // The checksum is appended as its 8 bytes in memory, in the host's byte order, and unsealed
    // reads it back the same way.
    body.append(reinterpret_cast<const char*>(&total), sizeof total);
    return body;
}

std::optional<std::string_view> unsealed(std::string_view bytes) {
    // Fewer than 8 bytes cannot hold a seal. Exactly 8 leave an empty body, whose sum must still
    // match.
    if (bytes.size() < sizeof(std::uint64_t)) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
    std::uint64_t sum = 0;
    std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
    if (checksum(body) != sum) return std::nullopt;
    return body;
}

std::optional<FileSum> fileSum(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a zero length, so an empty file takes the sum of no bytes without being mapped.
    if (size == 0) return FileSum{0, checksum(std::string_view())};
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    const FileSum sum{size, checksumOf(static_cast<const unsigned char*>(mapped), size)};
    ::munmap(mapped, size);
    return sum;
}

const std::string& thisProgram() {
    static const std::string identity = programIdentity();
    return identity;
}

std::string realPathOf(const fs::path& root) {
    std::error_code ec;
    // This is the non-throwing canonical. A root that cannot be resolved falls back to its
    // lexically normal form, so the cache folder still gets a name.
    fs::path real = fs::canonical(root, ec);
    return ec ? root.lexically_normal().native() : real.native();
}

}  // namespace welmora::cache_format
