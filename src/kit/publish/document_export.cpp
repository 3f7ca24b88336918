#include "kit/publish/document_export.hpp"

#include "kit/ingest/web_ingest.hpp"
#include "kit/publish/document_pictures.hpp"
#include "kit/support/error.hpp"
#include "kit/support/file_descriptor.hpp"
#include "kit/support/files.hpp"
#include "kit/support/process.hpp"
#include "kit/support/random.hpp"
#include "kit/support/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace welmora::DocumentExport {
namespace {

// The one folder below the working folder that pandoc's sandbox may read, as pandoc names it
// from the working folder. It holds pandoc's data files (dataFolder) and the pictures.
constexpr std::string_view kReadable = "data";
constexpr std::string_view kPictures = "pictures";

std::optional<std::string> findPandoc(const Services& services) {
    return services.findPandoc ? services.findPandoc() : WebIngest::pandocPath();
}

std::string describe(const fs::path& path, int err) { return "cannot write " + path.string() + ": " + std::strerror(err); }

// Creates `path`, which must not exist yet, readable and writable by the owner only, and writes
// `content` into it. On failure nothing is left at `path`. (files::writePrivateFile, by
// contrast, replaces whatever stands at its name.)
void createPrivateFile(const fs::path& path, std::string_view content) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        throw IOError(describe(path, err), TemporaryFailure::is(err));
    }
    if (!files::writeAll(fd.get(), content)) {
        const int err = errno;
        fd.reset();
        ::unlink(path.c_str());
        throw IOError(describe(path, err), TemporaryFailure::is(err));
    }
    // A failed close can mean the data did not reach the file.
    if (fd.close() != 0) {
        int err = errno;
        ::unlink(path.c_str());
        throw IOError(describe(path, err), TemporaryFailure::is(err));
    }
}

void createPrivateFolder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        throw IOError(describe(path, err), TemporaryFailure::is(err));
    }
}

// Removes the file or folder when the conversion ends, however it ends; a failure to remove is
// ignored. Links inside a folder are removed, never followed.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    fs::path path_;
};

[[noreturn]] void throwConvertFailed(const process::Result& result) {
    throw WebIngest::WebIngestError::convertFailed(text::isValidUTF8(result.errorOutput) ? result.errorOutput : std::string());
}

// The folder where pandoc's package keeps its data files: "share/pandoc/data" beside the folder
// of the program ("/usr/bin/pandoc" -> "/usr/share/pandoc/data"), when it holds those of `format`.
std::optional<fs::path> installedDataFolder(const fs::path& pandoc, std::string_view format) {
    std::error_code ec;
    const fs::path program = fs::canonical(pandoc, ec);
    if (ec) return std::nullopt;
    const fs::path folder = program.parent_path().parent_path() / "share" / "pandoc" / "data";
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    for (const std::string& name : dataFilesFor(format)) {
        if (!fs::is_regular_file(folder / name, ec)) return std::nullopt;
    }
    return folder;
}

// Puts pandoc's data files for `format` at `into`: a link to the installed folder, or else the
// files themselves as pandoc gives them (--print-default-data-file, which reads no note). A file
// pandoc cannot give is left out; its writer then names it in its error.
void provideDataFiles(const fs::path& pandoc, std::string_view format, const fs::path& into) {
    if (const std::optional<fs::path> installed = installedDataFolder(pandoc, format)) {
        std::error_code ec;
        fs::create_directory_symlink(*installed, into, ec);
        if (ec) throw IOError(describe(into, ec.value()), TemporaryFailure::is(ec.value()));
        return;
    }
    createPrivateFolder(into);
    for (const std::string& name : dataFilesFor(format)) {
        const process::Result printed = process::run(pandoc, {"--print-default-data-file", name});
        if (!printed.succeeded()) continue;
        const fs::path file = into / name;
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw IOError(describe(file, ec.value()), TemporaryFailure::is(ec.value()));
        createPrivateFile(file, printed.output);
    }
}

}  // namespace

const std::vector<std::string>& dataFilesFor(std::string_view format) {
    // What pandoc's Word writer builds its default reference document from, and the ePub
    // writer's style sheet.
    static const std::vector<std::string> word = {
        "docx/[Content_Types].xml",       "docx/_rels/.rels",           "docx/docProps/app.xml",
        "docx/docProps/core.xml",         "docx/docProps/custom.xml",   "docx/word/document.xml",
        "docx/word/fontTable.xml",        "docx/word/footnotes.xml",    "docx/word/comments.xml",
        "docx/word/numbering.xml",        "docx/word/settings.xml",     "docx/word/webSettings.xml",
        "docx/word/styles.xml",           "docx/word/_rels/document.xml.rels",
        "docx/word/_rels/footnotes.xml.rels", "docx/word/theme/theme1.xml",
    };
    static const std::vector<std::string> book = {"epub.css"};
    static const std::vector<std::string> none;
    if (isEPUB(format)) return book;
    if (format.substr(0, format.find_first_of("+-")) == "docx") return word;
    return none;
}

std::string leftOutSummary(const std::vector<LeftOutPicture>& leftOut) {
    if (leftOut.empty()) return "";
    const std::string example = "\"" + leftOut.front().source + "\": " + leftOut.front().reason;
    if (leftOut.size() == 1) return "left out " + example;
    return "left out " + std::to_string(leftOut.size()) + " pictures the note names, such as " + example;
}

bool pandocAvailable(const Services& services) { return findPandoc(services).has_value(); }

std::vector<LeftOutPicture> viaPandoc(std::string_view markdown, const fs::path& destination, std::string_view format,
                                      const std::optional<NotePlace>& place, const Services& services) {
    const std::optional<std::string> pandoc = findPandoc(services);
    if (!pandoc) throw WebIngest::WebIngestError::pandocNotFound();

    // Absolute, so that pandoc never reads a path as an option, and reads it from its own
    // working folder.
    const fs::path folder = fs::absolute(services.temporaryFolder ? *services.temporaryFolder : fs::temp_directory_path());
    const fs::path output = fs::absolute(destination);
    const std::string name = std::string(temporaryPrefix) + UUID::random().string();
    const fs::path input = folder / (name + ".md");
    createPrivateFile(input, markdown);
    RemoveOnExit removeInput(input);
    const fs::path work = folder / name;
    createPrivateFolder(work);
    RemoveOnExit removeWork(work);

    process::Options inWork;
    inWork.workingDirectory = work;
    const process::Result read = process::run(*pandoc, {"--sandbox", "-f", "gfm", "-t", "json", input.string()}, inWork);
    if (read.exitCode != 0) throwConvertFailed(read);
    json document = json::parse(read.output, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        throw WebIngest::WebIngestError::convertFailed("pandoc read the note into no document it can write");
    }

    const fs::path readable = work / kReadable;
    createPrivateFolder(readable);
    createPrivateFolder(readable / kPictures);
    std::vector<LeftOutPicture> leftOut =
        takePictures(document, place, format, readable / kPictures, std::string(kReadable) + "/" + std::string(kPictures));
    provideDataFiles(*pandoc, format, readable / dataFolder);

    // The sandbox reads what some options name; the folder is named by one the writer has no use
    // for: the ePub writer reads no reference document, the others embed no fonts.
    const std::string readableOption = (isEPUB(format) ? "--reference-doc=" : "--epub-embed-font=") + std::string(kReadable);
    inWork.input = document.dump(-1, ' ', false, json::error_handler_t::replace);
    document = json();
    const process::Result written = process::run(
        *pandoc, {"--sandbox", "-f", "json", "-t", std::string(format), "--standalone", readableOption, "-o", output.string()}, inWork);
    if (written.exitCode != 0) throwConvertFailed(written);
    return leftOut;
}

}  // namespace welmora::DocumentExport
