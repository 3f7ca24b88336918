#include "kit/support/error.hpp"
#include "kit/support/files.hpp"
#include "kit/support/parallel.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using welmora::testing::TempDir;
namespace files = welmora::files;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the process's file mode mask for one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

}  // namespace

TEST(Files, AtomicWriteReplacesContentKeepsModeAndLeavesNoTemporaries) {
    ScopedUmask mask(022);
    // Modes narrower and wider than the mask allows.
    for (mode_t mode : {0600u, 0666u, 0755u}) {
        TempDir dir;
        auto p = dir.write("a.md", "old");
        ::chmod(p.c_str(), mode);
        files::writeAtomically(p, "new text");
        EXPECT_EQ(dir.read("a.md"), "new text");
        EXPECT_EQ(modeOf(p), mode);
        int entries = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, 1);
    }
}

TEST(Files, AtomicWriteGivesANewFileTheModeTheUmaskAllows) {
    TempDir dir;
    ScopedUmask mask(027);
    files::writeAtomically(dir / "new.md", "x");
    EXPECT_EQ(modeOf(dir / "new.md"), 0640u);
}

TEST(Files, AtomicWritesLeaveTheUmaskOfOtherThreadsAlone) {
    // Files another thread creates while notes are written get the mode the mask allows, never more.
    TempDir dir;
    ScopedUmask mask(022);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) files::writeAtomically(dir / ("note" + std::to_string(i) + ".md"), "x");
        done = true;
    });
    int created = 0;
    int tooOpen = 0;
    const fs::path probe = dir / "probe";
    while (!done) {
        int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        struct stat st{};
        if (::fstat(fd, &st) == 0 && (st.st_mode & 0777) != 0644) ++tooOpen;
        ::close(fd);
        ::unlink(probe.c_str());
        ++created;
    }
    writer.join();
    EXPECT_GT(created, 0);
    EXPECT_EQ(tooOpen, 0) << "of " << created;
}

TEST(Files, AtomicWriteThroughALinkWritesItsTarget) {
    TempDir dir;
    auto real = dir.write("notes/real.md", "old");
    ::chmod(real.c_str(), 0640);
    fs::create_symlink("notes/real.md", dir / "link.md");
    fs::create_symlink("link.md", dir / "chain.md");
    fs::create_symlink("notes/new.md", dir / "dangling.md");

    files::writeAtomically(dir / "link.md", "through the link");
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(dir.read("notes/real.md"), "through the link");
    EXPECT_EQ(modeOf(real), 0640u);

    files::writeAtomically(dir / "chain.md", "through two links");
    EXPECT_TRUE(fs::is_symlink(dir / "chain.md"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_EQ(dir.read("notes/real.md"), "through two links");

    // A link to a file not there yet makes that file.
    files::writeAtomically(dir / "dangling.md", "created");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.md"));
    EXPECT_EQ(dir.read("notes/new.md"), "created");
}

TEST(Files, AtomicWriteRefusesALinkLeadingOutOfTheGivenFolder) {
    TempDir outside;
    auto secret = outside.write("secret.md", "mine");
    TempDir dir;
    dir.write("inside.md", "old");
    fs::create_symlink(secret, dir / "escape.md");
    fs::create_symlink(outside / "new.md", dir / "dangling.md");
    fs::create_symlink("inside.md", dir / "link.md");

    for (const char* name : {"escape.md", "dangling.md"}) {
        EXPECT_THROW(files::writeAtomically(dir / name, "x", dir.path()), welmora::IOError) << name;
        EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
    }
    EXPECT_EQ(outside.read("secret.md"), "mine");
    EXPECT_FALSE(fs::exists(outside / "new.md"));

    files::writeAtomically(dir / "link.md", "new", dir.path());
    EXPECT_EQ(dir.read("inside.md"), "new");
}

// A file the program keeps for itself is always a new file of the user's alone, in a folder of
// the user's alone, whatever stood at its name: a link there is replaced and what it leads to is
// left as it was, and a file the user made unreadable (or others could read) is replaced.
TEST(Files, PrivateFilesReplaceWhateverStandsAtTheirNameWithAFileOfTheUsersAlone) {
    ScopedUmask mask(0);
    TempDir dir;
    const fs::path victim = dir.write("elsewhere/victim", "not the cache's");
    ::chmod(victim.c_str(), 0644);
    ::mkfifo((dir / "elsewhere/fifo").c_str(), 0644);
    struct Case {
        const char* what;
        std::function<void(const fs::path& at)> make;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}},
        {"a link to another file", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
        {"a link to a named pipe", [&](const fs::path& at) { fs::create_symlink(dir / "elsewhere/fifo", at); }},
        {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(dir / "elsewhere/made-by-the-link", at); }},
        {"a file made unreadable",
         [](const fs::path& at) {
             std::ofstream(at) << "old";
             ::chmod(at.c_str(), 0);
         }},
        {"a file others can read",
         [](const fs::path& at) {
             std::ofstream(at) << "old";
             ::chmod(at.c_str(), 0664);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / ("cache-" + std::to_string(&c - cases.data())) / "deep";
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        c.make(folder / "notes");
        files::writePrivateFile(folder / "notes", "kept bytes");
        EXPECT_FALSE(fs::is_symlink(folder / "notes"));
        EXPECT_EQ(dir.read((folder / "notes").lexically_relative(dir.path()).string()), "kept bytes");
        EXPECT_EQ(modeOf(folder / "notes"), 0600u);
        EXPECT_EQ(modeOf(folder), 0700u);
        int entries = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(folder)) ++entries;
        EXPECT_EQ(entries, 1);
    }
    EXPECT_EQ(dir.read("elsewhere/victim"), "not the cache's");
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_FALSE(fs::exists(dir / "elsewhere/made-by-the-link"));
    EXPECT_TRUE(fs::is_fifo(dir / "elsewhere/fifo"));

    // Missing folders are made for the user alone; a folder in the way fails the write.
    files::writePrivateFile(dir / "new/er/file", "x");
    EXPECT_EQ(modeOf(dir / "new"), 0700u);
    EXPECT_EQ(modeOf(dir / "new/er"), 0700u);
    EXPECT_EQ(modeOf(dir / "new/er/file"), 0600u);
    fs::create_directories(dir / "folder/in-the-way");
    EXPECT_THROW(files::writePrivateFile(dir / "folder/in-the-way", "x"), welmora::IOError);
}

// A note or a private file whose name is as long as a file name may be takes a temporary name
// cut short (its extension kept, so the leftovers of such a write are still known for what they
// are), and is written, and written again, like any other.
TEST(Files, AtomicAndPrivateWritesTakeNamesUpToTheLongestAFileMayHave) {
    TempDir dir;
    std::string cjk;
    for (int i = 0; i < 84; ++i) cjk += "\u8a08";  // three bytes each
    for (const std::string& name : {std::string(252, 'n') + ".md", cjk + ".md"}) {
        ASSERT_EQ(name.size(), 255u);
        files::writeAtomically(dir / name, "long");
        EXPECT_EQ(dir.read(name), "long");
        files::writeAtomically(dir / name, "longer");
        EXPECT_EQ(dir.read(name), "longer");
        files::writePrivateFile(dir / "private" / name, "kept");
        EXPECT_EQ(dir.read("private/" + name), "kept");
    }
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3);
    int privateEntries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "private")) ++privateEntries;
    EXPECT_EQ(privateEntries, 2);
}

TEST(Files, AtomicWriteIntoMissingFolderFails) {
    TempDir dir;
    EXPECT_THROW(files::writeAtomically(dir / "missing/a.md", "x"), welmora::IOError);
}

// A write answered as failed wrote nothing, and one that returned is in place: short of
// descriptors, whatever the number left, the atomic and the private writes either throw an error
// that is temporary with the old text in place and no temporary file left, or put the new text
// in place and return. The folder is opened before anything is written, so the flush after the
// rename needs no descriptor it could fail to get.
TEST(Files, AWriteShortOfDescriptorsFailsOnlyWhenNothingWasWritten) {
    TempDir dir;
    using Write = std::function<void(const fs::path&, std::string_view)>;
    const std::vector<std::pair<const char*, Write>> writes = {
        {"atomic", [](const fs::path& at, std::string_view text) { files::writeAtomically(at, text); }},
        {"private", [](const fs::path& at, std::string_view text) { files::writePrivateFile(at, text); }},
    };
    for (const auto& [what, write] : writes) {
        SCOPED_TRACE(what);
        const fs::path note = dir.write(std::string(what) + "/note.md", "old");
        bool failed = false;
        bool written = false;
        for (int spare = 0; spare < 6; ++spare) {
            SCOPED_TRACE(::testing::Message() << spare << " to spare");
            const std::string before = dir.read(std::string(what) + "/note.md");
            const std::string text = "new with " + std::to_string(spare) + " to spare";
            std::optional<welmora::IOError> failure;
            {
                welmora::testing::DescriptorsLeft shortage(spare);
                try {
                    write(note, text);
                } catch (const welmora::IOError& error) {
                    failure = error;
                }
            }
            int entries = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(note.parent_path())) ++entries;
            EXPECT_EQ(entries, 1) << "no temporary file is left";
            if (failure) {
                failed = true;
                EXPECT_TRUE(failure->isTemporary()) << failure->what();
                EXPECT_EQ(dir.read(std::string(what) + "/note.md"), before) << failure->what();
            } else {
                written = true;
                EXPECT_EQ(dir.read(std::string(what) + "/note.md"), text);
            }
        }
        EXPECT_TRUE(failed);
        EXPECT_TRUE(written);
    }
}

// In a folder the writer may write in but not list (mode 0300), the folder cannot be opened to
// flush it after the rename. The file is in place by then: the write returns, and says on standard
// error that the flush could not be made. The build before threw "cannot write" with the new
// text in place. Run as another user where this process writes past every right (root).
TEST(Files, AWriteWhoseFolderCannotBeFlushedIsMadeAndSaysSo) {
    TempDir dir;
    const fs::path folder = dir / "unlisted";
    const fs::path note = dir.write("unlisted/note.md", "old");
    const fs::path said = dir / "stderr";
    const bool root = ::geteuid() == 0;
    if (root) {
        // The other user reaches the folder and owns it, its note and nothing else.
        ::chmod(dir.path().c_str(), 0711);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    enum Outcome { made = 0, refused = 1, refusedButWritten = 2, cannotDropRights = 3, unexpected = 4 };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(unexpected);
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(cannotDropRights);
        if (::open(folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0) ::_exit(cannotDropRights);
        try {
            files::writeAtomically(note, "new");
        } catch (const welmora::IOError&) {
            std::string text(16, '\0');
            const int fd = ::open(note.c_str(), O_RDONLY);
            const ssize_t n = fd < 0 ? -1 : ::read(fd, text.data(), text.size());
            ::_exit(n == 3 && text.substr(0, 3) == "new" ? refusedButWritten : refused);
        }
        ::_exit(made);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == cannotDropRights) GTEST_SKIP() << "no user here is held by a folder's rights";
    EXPECT_EQ(WEXITSTATUS(status), made);
    EXPECT_EQ(dir.read("unlisted/note.md"), "new");
    EXPECT_NE(dir.read("stderr").find(note.string() + " was written, but its folder could not be opened to flush it to disk"),
              std::string::npos)
        << dir.read("stderr");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, ReadTextRefusesFoldersMissingFilesAndNonUtf8) {
    TempDir dir;
    dir.write("bad.md", std::string("\xff\xfe", 2));
    std::filesystem::create_directories(dir / "folder.md");
    EXPECT_THROW(files::readTextFile(dir / "bad.md"), welmora::IOError);
    EXPECT_THROW(files::readTextFile(dir / "folder.md"), welmora::IOError);
    EXPECT_THROW(files::readTextFile(dir / "nope.md"), welmora::IOError);
    EXPECT_FALSE(files::tryReadTextFile(dir / "nope.md").has_value());
    dir.write("ok.md", "caf\u00e9");
    EXPECT_EQ(files::readTextFile(dir / "ok.md"), "caf\u00e9");
}

TEST(Files, ReadsRefuseWhatIsNotARegularFileWithoutWaiting) {
    // Opening a named pipe for reading waits for a writer, and a device of zeros never ends:
    // every read helper must refuse both at once, as it refuses a socket and a folder.
    TempDir dir;
    welmora::testing::SpecialFiles special(dir.path());
    fs::create_directories(dir / "folder.md");
    std::vector<std::string> names = special.names();
    names.push_back("folder.md");
    int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        auto readEveryWay = [&] {
            EXPECT_THROW(files::readFile(path), welmora::IOError);
            EXPECT_THROW(files::readTextFile(path), welmora::IOError);
            EXPECT_EQ(files::tryReadTextFile(path), std::nullopt);
            EXPECT_THROW(files::readFilePrefix(path, 64), welmora::IOError);
            EXPECT_LT(files::openRegularFile(path), 0);
            const int fd = files::openBeneath(folder, name);
            if (fd >= 0) {
                EXPECT_THROW(files::readOpenFile(fd, name), welmora::IOError);
                ::close(fd);
            }
        };
        EXPECT_TRUE(special.finish(readEveryWay));
    }
    ::close(folder);
    try {
        files::readFile(dir / "pipe.md");
    } catch (const welmora::IOError& error) {
        EXPECT_EQ(std::string(error.what()), "cannot read " + (dir / "pipe.md").string() + ": not a file");
    }

    dir.write("note.md", "0123456789");
    EXPECT_EQ(files::readFilePrefix(dir / "note.md", 4), "0123");
    EXPECT_EQ(files::readFilePrefix(dir / "note.md", 64), "0123456789");
}

// Whether `relative` names a folder below `root`, opened one component at a time (a path longer
// than the system takes in one call is looked at too).
bool isFolderBelow(const fs::path& root, const fs::path& relative) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const fs::path& part : relative) {
        if (fd < 0) return false;
        int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

TEST(Files, ConfineAndMakeFoldersWalkDeepPaths) {
    // Each component is resolved once through its parent: a path of well over a thousand
    // folders, longer than the system takes in one call, is confined and made whole, and links
    // on the way are still followed and checked.
    TempDir dir;
    const fs::path vault = dir / "vault";
    fs::create_directories(vault / "real");
    fs::create_symlink("real", vault / "via");
    dir.write("vault/file.md", "f");
    const fs::path real = fs::canonical(vault);
    std::string deep;
    for (int i = 0; i < 1500; ++i) deep += (i ? "/d" : "d") + std::to_string(i % 10);
    ASSERT_GT((real / deep).native().size(), static_cast<std::size_t>(PATH_MAX));

    EXPECT_EQ(files::confine(vault, deep), real / deep);  // nothing made yet
    EXPECT_EQ(files::makeFolders(vault, "via/" + deep), real / "real" / deep);
    EXPECT_TRUE(isFolderBelow(vault, "real/" + deep));
    EXPECT_EQ(files::confine(vault, "via/" + deep), real / "real" / deep);
    EXPECT_EQ(files::confine(vault, "via/" + deep + "/x.md"), real / "real" / deep / "x.md");
    EXPECT_EQ(files::makeFolders(vault, "via/" + deep), real / "real" / deep);  // already there
    EXPECT_EQ(files::makeFolders(vault, ""), real);

    // A file on the way is named in the failure; a way out makes nothing.
    try {
        files::makeFolders(vault, "file.md/sub");
        ADD_FAILURE() << "made a folder below a file";
    } catch (const files::NotAFolderError& error) {
        EXPECT_EQ(error.relative(), "file.md");
    }
    EXPECT_THROW(files::makeFolders(vault, "real/../file.md"), files::NotAFolderError);
    fs::create_symlink("../outside", vault / "escape");
    EXPECT_EQ(files::makeFolders(vault, "escape/new"), std::nullopt);
    EXPECT_EQ(files::makeFolders(vault, "../elsewhere"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "outside"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(Files, WithNoDescriptorLeftALookupOrReadSaysSoAndAnswersNothingElse) {
    // Out of descriptors, nothing can be said about a path: the walk and the reads throw an
    // error that is temporary, where they would have answered "outside", "not there" or
    // "unreadable"; with descriptors back they answer as ever.
    TempDir dir;
    dir.write("vault/a/b.md", "text");
    const fs::path root = dir / "vault";
    const auto temporary = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const welmora::IOError& error) {
            return error.isTemporary();
        }
        return false;
    };
    bool confined = false, missing = false, made = false, read = false, readIfReadable = false;
    std::optional<std::string> tried = "unset";
    welmora::testing::withoutDescriptors([&] {
        confined = temporary([&] { files::confine(root, "a/b.md"); });
        missing = temporary([&] { files::confine(root, "a/missing.md"); });
        made = temporary([&] { files::makeFolders(root, "a/new"); });
        read = temporary([&] { files::readFile(root / "a/b.md"); });
        readIfReadable = temporary([&] { files::readTextFileIfReadable(root / "a/b.md"); });
        tried = files::tryReadTextFile(root / "a/b.md");
    });
    EXPECT_TRUE(confined);
    EXPECT_TRUE(missing);
    EXPECT_TRUE(made);
    EXPECT_TRUE(read);
    EXPECT_TRUE(readIfReadable);
    EXPECT_EQ(tried, std::nullopt);  // the lenient read answers nothing, as for any failure
    EXPECT_EQ(files::confine(root, "a/b.md"), fs::canonical(root) / "a/b.md");
    EXPECT_EQ(files::readTextFileIfReadable(root / "a/b.md"), "text");
    EXPECT_FALSE(fs::exists(root / "a/new"));
}

TEST(Files, IsWithinComparesWholeComponents) {
    EXPECT_TRUE(files::isWithin("/v/notes/a.md", "/v/notes"));
    EXPECT_TRUE(files::isWithin("/v/notes", "/v/notes/"));
    EXPECT_FALSE(files::isWithin("/v/notes2/c.md", "/v/notes"));
    EXPECT_FALSE(files::isWithin("/v/notes/../x.md", "/v/notes"));
    EXPECT_FALSE(files::isWithin("/elsewhere/b.md", "/v/notes"));
}

TEST(Files, ConfineFollowsLinksAndKeepsEveryStepInsideTheRoot) {
    TempDir dir;
    dir.write("vault/notes/a.md", "a");
    fs::create_directories(dir / "vault/notes/sub");
    dir.write("vault2/b.md", "b");
    dir.write("outside/secret.md", "mine");
    const fs::path vault = dir / "vault";
    fs::create_symlink("notes", vault / "folder-link");
    fs::create_symlink(vault / "notes/a.md", vault / "absolute-link");
    fs::create_symlink("..", vault / "notes/up");
    fs::create_symlink("notes/new.md", vault / "dangling-in");
    fs::create_symlink("../outside", vault / "escape");
    fs::create_symlink("../outside/secret.md", vault / "escape-file");
    fs::create_symlink("../vault2/b.md", vault / "sibling");
    fs::create_symlink("../outside/new.md", vault / "dangling-out");
    fs::create_symlink("loop", vault / "loop");
    fs::create_symlink(vault, dir / "vault-link");
    const fs::path real = fs::canonical(vault);

    struct Case {
        std::string relative;
        std::optional<std::string> expected;  // below the vault's real location
    };
    const std::vector<Case> cases = {
        {"", ""},
        {".", ""},
        {"notes/a.md", "notes/a.md"},
        {"notes/./sub/../a.md", "notes/a.md"},
        {"notes/new/deeper.md", "notes/new/deeper.md"},  // not there yet
        {"folder-link/a.md", "notes/a.md"},
        {"folder-link/../notes/a.md", "notes/a.md"},
        {"absolute-link", "notes/a.md"},
        {"notes/up/notes/a.md", "notes/a.md"},
        {"dangling-in", "notes/new.md"},
        {"/etc/passwd", std::nullopt},
        {"..", std::nullopt},
        {"../vault/notes/a.md", std::nullopt},  // out and back in
        {"notes/../../outside/secret.md", std::nullopt},
        {"notes/new/../../..", std::nullopt},
        {"escape", std::nullopt},
        {"escape/secret.md", std::nullopt},
        {"escape-file", std::nullopt},
        {"sibling", std::nullopt},  // "vault2" is not below "vault"
        {"dangling-out", std::nullopt},
        {"loop", std::nullopt},
        {std::string("notes/a.md\0.txt", 15), std::nullopt},
        {"notes/\x01" "a.md", std::nullopt},
        {"notes/tab\t.md", std::nullopt},
        {"notes/del\x7f.md", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<fs::path> got = files::confine(vault, c.relative);
        std::optional<fs::path> want;
        if (c.expected) want = c.expected->empty() ? real : real / *c.expected;
        EXPECT_EQ(got, want) << c.relative;
    }

    // The one-step open never opens what confine refuses, and opens the very file it accepts
    // wherever the kernel's resolution stays below the folder.
    int folder = ::open(vault.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (const Case& c : cases) {
        int fd = files::openBeneath(folder, c.relative);
        std::optional<fs::path> confined = files::confine(vault, c.relative);
        if (!confined) {
            EXPECT_LT(fd, 0) << c.relative;
        } else if (fd >= 0) {
            struct stat opened{}, named{};
            ASSERT_EQ(::fstat(fd, &opened), 0);
            if (::stat(confined->c_str(), &named) == 0) {
                EXPECT_EQ(opened.st_ino, named.st_ino) << c.relative;
            }
        }
        if (fd >= 0) ::close(fd);
    }
    int fd = files::openBeneath(folder, "folder-link/a.md");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(files::readOpenFile(fd, "a.md"), "a");
    ::close(fd);
    EXPECT_LT(files::openBeneath(folder, "absolute-link"), 0);  // confine's slower walk accepts it
    EXPECT_EQ(errno, EXDEV);
    ::close(folder);

    // The root itself may be a link; a root that is not there confines nothing.
    EXPECT_EQ(files::confine(dir / "vault-link", "folder-link/a.md"), real / "notes/a.md");
    EXPECT_EQ(files::confine(dir / "missing", "a.md"), std::nullopt);
}

TEST(Parallel, EveryIndexRunsOnceAndFailuresPropagate) {
    std::vector<std::atomic<int>> hits(1000);
    welmora::parallelFor(hits.size(), [&](std::size_t i) { hits[i]++; });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_THROW(welmora::parallelFor(10, [](std::size_t i) { if (i == 7) throw std::runtime_error("x"); }),
                 std::runtime_error);
    welmora::parallelFor(0, [](std::size_t) { FAIL(); });
}

TEST(Files, TemporaryNamesAreWriteAtomicallysOwnForm) {
    struct Case {
        const char* name;
        bool temporary;
    };
    const Case cases[] = {
        {".a.md.tmp-AbC123", true},   {".My Note.md.tmp-zzzzzz", true}, {".x.json.tmp-000000", true},
        {"a.md.tmp-AbC123", false},   {".a.md.tmp-AbC12", false},       {".a.md.tmp-AbC1234", false},
        {".a.md.tmp-AbC_23", false},  {".a.md.temp-AbC123", false},     {".tmp-AbC123", false},
        {"a.md", false},              {".a.md", false},
    };
    for (const Case& c : cases) EXPECT_EQ(files::isTemporaryName(c.name), c.temporary) << c.name;
}

// A leftover of a write that never ended goes; a temporary file a live write holds stays, as do
// files of any other name and anything that is not a regular file.
TEST(Files, OnlyLeftoverTemporariesNoWriterHoldsAreRemoved) {
    TempDir dir;
    const fs::path leftover = dir.write(".a.md.tmp-AbC123", "half a note");
    const fs::path held = dir.write(".b.md.tmp-XyZ789", "a write under way");
    const fs::path note = dir.write("c.md", "a note");
    fs::create_directory(dir / ".d.md.tmp-Folder");
    fs::create_symlink(note, dir / ".e.md.tmp-Link00");
    // A live write holds its file locked, through an open file of its own.
    const int writer = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    EXPECT_TRUE(files::removeLeftoverTemporary(leftover));
    EXPECT_FALSE(files::removeLeftoverTemporary(held));
    EXPECT_FALSE(files::removeLeftoverTemporary(note));
    EXPECT_FALSE(files::removeLeftoverTemporary(dir / ".d.md.tmp-Folder"));
    EXPECT_FALSE(files::removeLeftoverTemporary(dir / ".e.md.tmp-Link00"));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(dir.read(".b.md.tmp-XyZ789"), "a write under way");
    EXPECT_EQ(dir.read("c.md"), "a note");
    EXPECT_TRUE(fs::is_directory(dir / ".d.md.tmp-Folder"));
    EXPECT_TRUE(fs::is_symlink(dir / ".e.md.tmp-Link00"));
    ::close(writer);
    EXPECT_TRUE(files::removeLeftoverTemporary(held)) << "once its writer is gone";
}
