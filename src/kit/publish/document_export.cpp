#include "kit/publish/document_export.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/process.hpp"
#include "kit/support/random.hpp"
#include "kit/support/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace welmora::DocumentExport {
namespace {

std::optional<std::string> findPandoc(const Services& services) {
    return services.findPandoc ? services.findPandoc() : WebIngest::pandocPath();
}

std::string describe(const fs::path& path, int err) { return "cannot write " + path.string() + ": " + std::strerror(err); }

// Creates `path`, which must not exist yet, readable and writable by the owner only, and writes
// `content` into it. On failure nothing is left at `path`. (files::writePrivateFile, by
// contrast, replaces whatever stands at its name.)
void createPrivateFile(const fs::path& path, std::string_view content) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw IOError(describe(path, errno));
    if (!files::writeAll(fd.get(), content)) {
        const int err = errno;
        fd.reset();
        ::unlink(path.c_str());
        throw IOError(describe(path, err));
    }
    // A failed close can mean the data did not reach the file.
    if (fd.close() != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw IOError(describe(path, err));
    }
}

// Removes the file when the conversion ends, however it ends; a failure to remove is ignored.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

}  // namespace

bool pandocAvailable(const Services& services) { return findPandoc(services).has_value(); }

void viaPandoc(std::string_view markdown, const fs::path& destination, std::string_view format,
               const Services& services) {
    const std::optional<std::string> pandoc = findPandoc(services);
    if (!pandoc) throw WebIngest::WebIngestError::pandocNotFound();

    // Absolute, so that pandoc never reads the input's path as an option.
    const fs::path folder = fs::absolute(services.temporaryFolder ? *services.temporaryFolder : fs::temp_directory_path());
    const fs::path input = folder / (std::string(temporaryPrefix) + UUID::random().string() + ".md");
    createPrivateFile(input, markdown);
    RemoveOnExit removeInput(input);

    const process::Result result = process::run(
        *pandoc, {"-f", "gfm", "-t", std::string(format), "--standalone", input.string(), "-o", destination.string()});
    if (result.exitCode != 0) {
        throw WebIngest::WebIngestError::convertFailed(text::isValidUTF8(result.errorOutput) ? result.errorOutput
                                                                                               : std::string());
    }
}

}  // namespace welmora::DocumentExport
