/*
 * Publishes a built site by copying it into a fresh private temporary folder, making a new git
 * repository there with a single commit, and force-pushing that commit to the given remote and
 * branch. deploy first checks git, the branch name and the remote, then copies the site, adds an
 * empty .nojekyll file and runs git through GitRunner. All of git's configuration, including an
 * optional token sent as an authorization header, reaches it through the environment. GitRunner
 * turns a failed run into a DeployError with the secrets masked, and FolderRemover deletes the
 * folder on every way out of deploy, throws included.
 */
#include "kit/publish/git_deployer.hpp"

#include "kit/support/base64.hpp"
#include "kit/support/process.hpp"
#include "kit/support/random.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace welmora::GitDeployer {

namespace {

// A fixed absolute path: deploy refuses to run unless this file exists and is executable, so no
// git found through PATH is run.
constexpr const char* gitPath = "/usr/bin/git";
constexpr const char* committerEmail = "welmora@localhost";

// Variables that would point git at another repository, work tree or index than the working
// folder's.
const std::vector<std::string> gitLocationVariables = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};

// Replaces each occurrence of `secret` with "***", e.g. "bad token abc" with secret "abc" gives
// "bad token ***". The search resumes after the inserted stars so it always moves forward. An
// empty secret returns at once, because find("") would match at every position without end.
void replaceAll(std::string& text, std::string_view secret) {
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        at += 3;
    }
}

// Accepts only well-formed UTF-8: it rejects stray continuation bytes, truncated sequences,
// overlong forms (C0 80 decodes to 0, which is below 0x80), surrogates from D800 to DFFF and
// values above 10FFFF.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence's last byte sits at i + extra, so it must be below the size: for a two-byte
        // string starting with a three-byte lead, 0 + 2 >= 2 rejects it.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Removes leading and trailing whitespace; rev-parse prints the commit followed by a newline.
std::string trim(std::string_view s) {
    const char* space = " \t\r\n\v\f";
    auto begin = s.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(space);
    return std::string(s.substr(begin, end - begin + 1));
}

// How git is run: where, with which environment, and which secrets to keep out of its errors.
struct GitRunner {
    fs::path folder;
    process::Options options;
    std::vector<std::string> secrets;

    // On success, output that is not valid UTF-8 comes back empty. On failure the error stream is
    // preferred, then standard output, then an empty message, before each secret is masked and
    // DeployError::git is thrown.
    std::string operator()(const std::string& command, const std::vector<std::string>& arguments) const {
        process::Result r = process::run(gitPath, arguments, options);
        if (r.succeeded()) return validUtf8(r.output) ? r.output : std::string();
        std::string message = validUtf8(r.errorOutput) ? r.errorOutput
                              : validUtf8(r.output)    ? r.output
                                                       : std::string();
        for (const auto& s : secrets) replaceAll(message, s);
        throw DeployError::git(command, std::move(message));
    }
};

// Removes the working folder when the deploy ends, however it ends.
struct FolderRemover {
    fs::path path;
    // Errors are swallowed because a destructor runs during unwinding and must not throw; a folder
    // that cannot be removed stays in the temporary folder.
    ~FolderRemover() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

[[noreturn]] void throwIO(const std::string& what, const std::error_code& ec) {
    throw IOError(what + ": " + ec.message());
}

}  // namespace

DeployError::DeployError(Kind kind, std::string description, std::string command, std::string message)
    : Error(description), kind_(kind), command_(std::move(command)), message_(std::move(message)) {}

DeployError DeployError::git(std::string command, std::string message) {
    std::string description = "git " + command + " failed: " + message;
    return DeployError(Kind::git, std::move(description), std::move(command), std::move(message));
}

DeployError DeployError::gitNotFound() {
    return DeployError(Kind::gitNotFound, std::string("git not found at ") + gitPath, {}, {});
}

DeployError DeployError::invalidBranch(std::string_view branch) {
    return DeployError(Kind::invalidBranch, "invalid branch name: " + std::string(branch), {}, {});
}

DeployError DeployError::invalidRemote() { return DeployError(Kind::invalidRemote, "invalid remote", {}, {}); }

// Rejects names git would refuse or misread: empty names, "@", "HEAD", names starting with '-' or
// '/', names ending in '/' or '.', "..", "//", "@{", control characters and any of " ~^:?*[\".
bool isValidBranchName(std::string_view branch) {
    if (branch.empty() || branch == "@" || branch == "HEAD" || branch.front() == '-' || branch.front() == '/' ||
        branch.back() == '/' || branch.back() == '.')
        return false;
    if (branch.find("..") != std::string_view::npos || branch.find("//") != std::string_view::npos ||
        branch.find("@{") != std::string_view::npos)
        return false;
    for (char ch : branch) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || std::strchr(" ~^:?*[\\", ch) != nullptr) return false;
    }
    std::size_t start = 0;
    // Walks the '/'-separated parts; after the last part, start becomes size + 1 and the loop
    // stops. For "feature/x.lock" the second part ends in ".lock" and fails.
    while (start <= branch.size()) {
        std::size_t end = branch.find('/', start);
        if (end == std::string_view::npos) end = branch.size();
        std::string_view part = branch.substr(start, end - start);
        if (part.empty() || part.front() == '.' ||
            (part.size() >= 5 && part.substr(part.size() - 5) == ".lock"))
            return false;
        start = end + 1;
    }
    return true;
}

Result deploy(const fs::path& siteDir, const std::string& remote, const std::string& branch,
              const std::string& message, const std::optional<std::string>& token, std::stop_token stop,
              const std::function<void()>& pushing) {
    if (::access(gitPath, X_OK) != 0 || !fs::is_regular_file(gitPath)) throw DeployError::gitNotFound();
    if (!isValidBranchName(branch)) throw DeployError::invalidBranch(branch);
    // A remote starting with '-' would be taken by git push as an option.
    if (remote.empty() || remote.front() == '-') throw DeployError::invalidRemote();

    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) throwIO("cannot find the temporary folder", ec);
    fs::create_directories(temp, ec);
    if (ec) throwIO("cannot make " + temp.string(), ec);
    // A random name keeps concurrent deploys from sharing a folder.
    const fs::path work = temp / ("welmora-deploy-" + UUID::random().string());
    // Private from the start: the copy of the site and git's files are the user's alone.
    if (::mkdir(work.c_str(), 0700) != 0) throwIO("cannot make " + work.string(), {errno, std::generic_category()});
    // Set up only after mkdir succeeds, so a folder that this call did not make is never removed.
    FolderRemover remover{work};

    // Copies each top-level entry recursively. An error from the iterator ends the loop and is
    // reported after it.
    for (fs::directory_iterator it(siteDir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& from = it->path();
        fs::copy(from, work / from.filename(), fs::copy_options::recursive, ec);
        if (ec) throwIO("cannot copy " + from.string(), ec);
    }
    if (ec) throwIO("cannot read " + siteDir.string(), ec);

    // Anything named .nojekyll that was copied from the site is removed first, so a file or empty
    // folder of that name gives way to a new empty file, which tells GitHub Pages not to run
    // Jekyll.
    const fs::path nojekyll = work / ".nojekyll";
    fs::remove(nojekyll, ec);
    if (ec) throwIO("cannot write " + nojekyll.string(), ec);
    if (FILE* f = std::fopen(nojekyll.c_str(), "wb"); f != nullptr) {
        if (std::fclose(f) != 0) throwIO("cannot write " + nojekyll.string(), {errno, std::generic_category()});
    } else {
        throwIO("cannot write " + nojekyll.string(), {errno, std::generic_category()});
    }

    GitRunner git;
    git.folder = work;
    git.options.workingDirectory = work;
    git.options.removeFromEnvironment = gitLocationVariables;
    // Makes git fail instead of asking for credentials on a terminal.
    git.options.environment = {"GIT_TERMINAL_PROMPT=0"};
    git.options.stop = std::move(stop);
    // Configuration given through the environment, never through arguments or files. A push over
    // a connection that stalls fails instead of hanging for as long as the network does: git
    // gives up below a byte a second kept up for a minute (its own GIT_HTTP_LOW_SPEED_LIMIT and
    // GIT_HTTP_LOW_SPEED_TIME variables win over these).
    std::vector<std::pair<std::string, std::string>> config = {{"http.lowSpeedLimit", "1"}, {"http.lowSpeedTime", "60"}};
    // The token is sent as Basic credentials for the user x-access-token. Both the raw token and
    // its base64 form are masked, since either could show up in git's errors.
    if (token && !token->empty()) {
        const std::string credentials = base64Encode("x-access-token:" + *token);
        config.emplace_back("http.extraHeader", "Authorization: Basic " + credentials);
        git.secrets = {*token, credentials};
    }
    // git reads GIT_CONFIG_COUNT and then the KEY_i and VALUE_i pairs: with a token the count is
    // 3, with indices 0 to 2.
    git.options.environment.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
    for (std::size_t i = 0; i < config.size(); ++i) {
        git.options.environment.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].first);
        git.options.environment.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].second);
    }

    // The identity and the signing setting are passed with -c for the commit alone, so no user or
    // system git configuration is needed to commit.
    git("init", {"init", "-q", "-b", branch});
    git("add", {"add", "-A"});
    git("commit", {"-c", std::string("user.email=") + committerEmail, "-c", "user.name=Welmora", "-c",
                   "commit.gpgsign=false", "commit", "-q", "-m", message});
    // The commit is known before the push, which is the last step: a push that went through is
    // never followed by a failure here.
    Result result{branch, trim(git("rev-parse", {"rev-parse", "HEAD"}))};
    // Lets the caller report that the network step has started.
    if (pushing) pushing();
    // --force replaces the remote branch with this single-commit history. "branch:branch" pushes
    // the local branch to the same name.
    git("push", {"push", "-q", "--force", remote, branch + ":" + branch});
    return result;
}

}  // namespace welmora::GitDeployer
