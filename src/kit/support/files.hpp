#pragma once
// File helpers: whole-file reads and the one atomic write every text file goes through.
#include "kit/support/error.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace welmora::files {

// Welmora's folder of one kind in the user's home: $<variable>/welmora, or ~/<fallback>/welmora
// when the variable is unset or not absolute (XDG_CONFIG_HOME and ".config", XDG_CACHE_HOME and
// ".cache"). Not created here.
std::filesystem::path userFolder(const char* variable, const char* fallback);

// The user's cache folder for Welmora: $XDG_CACHE_HOME/welmora, or ~/.cache/welmora.
std::filesystem::path userCacheFolder();

// Writes `content` to `path` atomically: a temporary file in the same folder, fsync, rename, and
// an fsync of the folder so the rename survives a crash. An existing file keeps its permission
// bits; a new one gets 0666 less the process's file mode mask. The temporary file is locked
// (flock) until it has been renamed, so removeLeftoverTemporary never takes it from a live write.
// When `path` is a symbolic link, the file it leads to is written and the link stays. With
// `within`, `path` must name a place below that folder and the file written must stay inside it,
// as confine decides. Throws IOError with a readable message on failure, and a failure means
// that nothing was written: once the rename is done the write is made, and a flush of the folder
// that fails after it is said on standard error rather than thrown. `written`, when given,
// receives the facts of the file written, taken from the file itself just after its rename
// (all zero when they could not be had), so that they are its own whatever another program
// puts at the path afterwards.
void writeAtomically(const std::filesystem::path& path, std::string_view content,
                     const std::filesystem::path& within = {}, struct stat* written = nullptr);

// Makes `folder` a folder of the user's alone: every folder of the path that is missing is made
// with mode 0700, and the folder itself, when it is the user's and others could read it, is made
// 0700. A folder reached through a symbolic link the user made is used where it leads. Throws
// IOError when it cannot be made.
void makePrivateFolder(const std::filesystem::path& folder);

// Writes every byte of `content` to `fd`, writing again where a write was cut short or
// interrupted (EINTR); false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view content);

// Writes a file the program keeps for itself (its caches, recovered text): the folder above is
// made private (makePrivateFolder), and the file put at `path` is always a new one of mode 0600,
// whatever stood there (a symbolic link at that name is replaced, never written through; a file
// the user made unreadable is replaced by a readable one). It is written as writeAtomically
// writes, with a temporary file made in the same folder (never through a link: O_EXCL,
// O_NOFOLLOW), locked until it is renamed over the name within that folder. Throws IOError, only
// when nothing was written (as writeAtomically).
void writePrivateFile(const std::filesystem::path& path, std::string_view content);

// Whether `name` (a file name, no folder) has the form of writeAtomically's temporary files:
// "." + the name written + ".tmp-" + six letters or digits (a name too long for that is cut
// short before its extension, which stays).
bool isTemporaryName(std::string_view name);

// Removes `path`, a temporary file of writeAtomically left behind by a write that never ended (a
// crash, a kill), unless a writer still holds it: every write holds a lock on its temporary file
// until it is renamed into place. Answers whether it was removed; anything that is not a regular
// file of the temporary files' form is left alone.
bool removeLeftoverTemporary(const std::filesystem::path& path);

// Opens `path` for reading when it is a regular file (a link to one counts), without ever
// waiting: a named pipe, a socket or a device is refused rather than opened for reading, so
// nothing another program does (or fails to do) with it can stall the caller. The descriptor,
// or -1 with errno set (ENODEV for an entry that is not a regular file).
int openRegularFile(const std::filesystem::path& path);

// Reads a whole regular file as bytes. Throws IOError when it cannot be read, and at once,
// without waiting, for anything that is not a regular file (a folder, a named pipe, a socket, a
// device).
std::string readFile(const std::filesystem::path& path);

// Reads at most `limit` bytes from the start of a regular file, with the same refusals as
// readFile.
std::string readFilePrefix(const std::filesystem::path& path, std::size_t limit);

// Reads what is left of an open regular file (the descriptor stays open); throws IOError naming
// `name` when it is not a regular file or cannot be read.
std::string readOpenFile(int fd, const std::filesystem::path& name);
// The same with the file's facts as the caller took them with fstat, not asked for again.
std::string readOpenFile(int fd, const std::filesystem::path& name, const struct stat& facts);

// Opens `relative` for reading below the folder open as `folder` (an O_PATH or O_DIRECTORY
// descriptor), resolved by the kernel in one step that cannot leave the folder: a ".." above it,
// an absolute path, and a symbolic link that is absolute or leads out all fail with EXDEV. A named
// pipe or a device is opened without waiting for a peer, so the caller can fstat it and refuse it
// (readOpenFile does). The descriptor, or -1 with errno set (ENOSYS where the kernel has no
// openat2). It is the fast form
// of confine for reads: where it refuses with EXDEV, confine may still accept (an absolute link
// that stays inside), so callers ask confine before they refuse.
// Control characters in `relative` are refused (EINVAL) unless allowed: the files Welmora
// reads by name hold none, but a built site names pages after notes, whose names may. A NUL is
// refused either way.
enum class ControlCharacters { refused, allowed };
int openBeneath(int folder, const std::string& relative, ControlCharacters control = ControlCharacters::refused);

// Reads a whole regular file and checks that it is UTF-8. Throws IOError otherwise.
std::string readTextFile(const std::filesystem::path& path);

// Reads a file, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> tryReadTextFile(const std::filesystem::path& path);
// The same, except that a read that fails for want of descriptors or memory throws (an IOError
// that isTemporary): nothing is known of the file then, so it must not pass for unreadable.
std::optional<std::string> readTextFileIfReadable(const std::filesystem::path& path);

// Where `relative` leads below the folder `root`, links followed, or nothing when it would lead
// anywhere else. This is the one test for a path that comes from outside (a note's link, a
// request, a file name from a page) before a file is read or written with it:
//  - `relative` must be relative: an absolute path gives nothing;
//  - a NUL or another ASCII control character (below 0x20, and 0x7F) anywhere gives nothing;
//  - it is walked one whole component at a time from `root`'s real location: "." is skipped,
//    ".." goes up one folder, and every existing component is resolved through its chain of
//    symbolic links (each link's text taken from the link's own folder). Each step must stay
//    inside `root` (comparing whole components, as isWithin does), so "../x", "a/../../x" and a
//    link leading out give nothing even when a later step would come back in;
//  - the target need not exist: the longest existing prefix is resolved and the rest appended,
//    so a file or folder about to be created is confined too. A link whose target does not
//    exist yet counts as where it leads. A component below something that is not a folder is
//    taken as not existing (opening it fails later).
// An empty `relative` (or ".") names `root` itself. `root` must exist; when it cannot be
// resolved the result is nothing. The path returned is absolute, starts with `root`'s real
// location and has no links in its existing part. The answer describes the file system at the
// moment of the call; a caller that opens the file afterwards opens what is there then.
// Each component is looked at once, through the descriptor of the folder above it, so the cost
// grows with the number of components (and the components of the links followed), not faster.
// A step that fails for want of descriptors or memory says nothing about the path: it throws a
// TemporaryFailure rather than answer nothing (as do makeFolders and the reads below).
std::optional<std::filesystem::path> confine(const std::filesystem::path& root, const std::filesystem::path& relative);

// Something other than a folder stands where a folder is needed; `relative` names it below the
// root that makeFolders was given.
class NotAFolderError : public IOError {
public:
    explicit NotAFolderError(std::string relative);
    const std::string& relative() const { return relative_; }

private:
    std::string relative_;
};

// Makes the folder `relative` below `root`, and every missing folder above it, by the walk of
// confine: one component at a time through its parent's descriptor, links followed while they
// stay inside. Returns the folder's real location (and in `made`, when given, the folders it
// made, outermost first), or nothing when the path leads outside `root`. Throws NotAFolderError
// when a file (or anything else that is not a folder) stands on the way, IOError when a folder
// cannot be made. A call that fails leaves no folder it made behind.
std::optional<std::filesystem::path> makeFolders(const std::filesystem::path& root, const std::filesystem::path& relative,
                                                 std::vector<std::filesystem::path>* made = nullptr);

// Removes the folders that makeFolders made (as it gave them) where they are still empty,
// innermost first: what a write that failed after making its folders leaves undone.
void removeMadeFolders(const std::vector<std::filesystem::path>& made);

// Whether `path` equals `root` or lies below it, comparing whole path components of the
// lexically normal forms (so "/v/notes2" is not under "/v/notes"). Only names are compared, no
// link is followed: for a path from outside, use confine.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace welmora::files
