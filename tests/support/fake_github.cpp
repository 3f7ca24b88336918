/*
 * Serves a fake GitHub from the local server. The constructor sends paths of the form
 * "/{owner}/{repo}.git/..." to git(), which runs git's http-backend as a CGI program over the bare
 * repositories under root_. Every other GET or POST goes to rest(), which answers from the
 * repository and Pages sets kept under mutex_. Before it takes mutex_, a REST request passes
 * through gateMutex_, where the REST delay and the Pages and creation holds can stall it; gate_
 * wakes it on release. Both handlers log each request before they check its Authorization header.
 */
#include "support/fake_github.hpp"

#include "kit/support/process.hpp"

#include <nlohmann/json.hpp>

#include <openssl/evp.h>

#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace welmora::testing {

namespace {

// Each 3 input bytes become 4 characters, padding included, so the size rounds up: 5 bytes give
// 4*((5+2)/3) = 8. The resize keeps exactly the count EVP_EncodeBlock reports.
std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// rest() returns this call's result, so each branch that uses it also ends the handler.
void json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::string pagesURL(const std::string& owner, const std::string& repo) {
    return "https://" + owner + ".github.io/" + repo + "/";
}

}  // namespace

// httplib tries routes in the order they were registered. The .git patterns therefore go before
// the catch-all ".*" ones, or git traffic would reach rest(). start() comes last, so every route
// exists before a request can arrive.
FakeGitHub::FakeGitHub(fs::path root, std::string login, std::string token)
    : root_(std::move(root)), login_(std::move(login)), token_(std::move(token)) {
    fs::create_directories(root_);
    auto rest = [this](const httplib::Request& req, httplib::Response& res) { this->rest(req, res); };
    auto git = [this](const httplib::Request& req, httplib::Response& res) { this->git(req, res); };
    server_.server().Get(R"(/[^/]+/[^/]+\.git/.*)", git);
    server_.server().Post(R"(/[^/]+/[^/]+\.git/.*)", git);
    server_.server().Get(".*", rest);
    server_.server().Post(".*", rest);
    server_.start();
}

// A handler thread blocked in rest() must be let go before server_ stops. server_ is destroyed
// first, after this body runs, and stopping it waits for its handler threads.
FakeGitHub::~FakeGitHub() {
    releasePages();
    releaseCreation();
}

void FakeGitHub::holdCreation() {
    std::lock_guard lock(gateMutex_);
    creationHeld_ = true;
}

// The flag is cleared under the lock and the notify comes after. The waiter's predicate re-reads
// creationHeld_, so it leaves only once the flag is really false.
void FakeGitHub::releaseCreation() {
    {
        std::lock_guard lock(gateMutex_);
        creationHeld_ = false;
    }
    gate_.notify_all();
}

bool FakeGitHub::creationWaiting() const {
    std::lock_guard lock(gateMutex_);
    return creationWaiting_;
}

// `waiting` runs inside rest() while gateMutex_ is held. It must not call pagesWaiting(),
// releasePages() or any other method that locks gateMutex_.
void FakeGitHub::holdPages(std::function<void()> waiting) {
    std::lock_guard lock(gateMutex_);
    pagesHeld_ = true;
    whenPagesWait_ = std::move(waiting);
}

void FakeGitHub::releasePages() {
    {
        std::lock_guard lock(gateMutex_);
        pagesHeld_ = false;
    }
    gate_.notify_all();
}

bool FakeGitHub::pagesWaiting() const {
    std::lock_guard lock(gateMutex_);
    return pagesWaiting_;
}

fs::path FakeGitHub::repository(const std::string& owner, const std::string& repo) const {
    return root_ / owner / (repo + ".git");
}

// The bare repository is made before mutex_ is taken. Recording "owner/repo" afterwards is what
// lets the REST lookups find it.
void FakeGitHub::addRepository(const std::string& owner, const std::string& repo) {
    fs::create_directories(root_ / owner);
    process::run("/usr/bin/git", {"init", "-q", "--bare", repository(owner, repo).string()});
    std::lock_guard lock(mutex_);
    repositories_.insert(owner + "/" + repo);
}

void FakeGitHub::setPagesReply(PagesReply reply) {
    std::lock_guard lock(mutex_);
    pagesReply_ = reply;
}

std::vector<std::string> FakeGitHub::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<std::string> FakeGitHub::gitLog() const {
    std::lock_guard lock(mutex_);
    return gitLog_;
}

std::vector<std::string> FakeGitHub::environment() const {
    return {"WELMORA_GITHUB_API_URL=" + url(), "WELMORA_GITHUB_URL=" + url()};
}

// git sends Basic credentials, the Base64 of "x-access-token:<token>"; REST clients send "Bearer
// <token>". The comparison is exact, so a missing header (read as empty) or any other spelling
// fails.
bool FakeGitHub::authorized(const httplib::Request& req, bool basic) const {
    const std::string expected = basic ? "Basic " + base64("x-access-token:" + token_) : "Bearer " + token_;
    return req.get_header_value("Authorization") == expected;
}

void FakeGitHub::setRestDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(gateMutex_);
    restDelay_ = delay;
}

// The count rises as soon as a request arrives, before its delay or any hold. A test can thereby
// see a request in flight that has not been answered.
std::size_t FakeGitHub::restArrived() const {
    std::lock_guard lock(gateMutex_);
    return restArrived_;
}

void FakeGitHub::rest(const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard gate(gateMutex_);
        ++restArrived_;
        delay = restDelay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // pagesWaiting_ becomes true only if this request will really block. One that arrives after
    // releasePages() passes straight through, and the callback is not run.
    if (req.method == "POST" && req.path.ends_with("/pages")) {
        std::unique_lock gate(gateMutex_);
        pagesWaiting_ = pagesHeld_;
        if (pagesWaiting_ && whenPagesWait_) whenPagesWait_();
        gate_.wait(gate, [this] { return !pagesHeld_; });
        pagesWaiting_ = false;
    }
    // Creation is stalled in the same way, before the repository is made.
    if (req.method == "POST" && req.path == "/user/repos") {
        std::unique_lock gate(gateMutex_);
        creationWaiting_ = creationHeld_;
        gate_.wait(gate, [this] { return !creationHeld_; });
        creationWaiting_ = false;
    }
    // The log entry is written before the token check, so refused requests appear in log() too.
    std::lock_guard lock(mutex_);
    log_.push_back(req.method + " " + req.target + (req.body.empty() ? "" : " | " + req.body));
    if (!authorized(req, false)) return json(res, 401, {{"message", "Bad credentials"}});
    std::smatch m;
    const std::string path = req.path;
    if (req.method == "GET" && path == "/user") return json(res, 200, {{"login", login_}});
    // A body that is not JSON, or that has no string "name", makes parse() or at() throw.
    if (req.method == "POST" && path == "/user/repos") {
        const auto body = nlohmann::json::parse(req.body);
        const std::string name = body.at("name");
        // A second creation of the same name gets 422 and leaves the existing repository alone.
        if (repositories_.contains(login_ + "/" + name)) return json(res, 422, {{"message", "name already exists on this account"}});
        fs::create_directories(root_ / login_);
        process::run("/usr/bin/git", {"init", "-q", "--bare", repository(login_, name).string()});
        repositories_.insert(login_ + "/" + name);
        return json(res, 201, {{"full_name", login_ + "/" + name}});
    }
    // The whole path must match. For "/repos/o/r/pages", groups 1 and 2 are "o" and "r" and group
    // 3 matched. For "/repos/o/r", group 3 is unmatched and the answer is a plain lookup, whatever
    // the method. Deeper paths end in 404.
    static const std::regex repoPath(R"(/repos/([^/]+)/([^/]+)(/pages)?)");
    if (std::regex_match(path, m, repoPath)) {
        const std::string owner = m[1], repo = m[2], key = owner + "/" + repo;
        if (!repositories_.contains(key)) return json(res, 404, {{"message", "Not Found"}});
        if (!m[3].matched) return json(res, 200, {{"full_name", key}});
        if (req.method == "GET") {
            // A site reads back only after a POST recorded it, under created or alreadyExists.
            if (!pages_.contains(key)) return json(res, 404, {{"message", "Not Found"}});
            return json(res, 200, {{"html_url", pagesURL(owner, repo)}});
        }
        // Only created and alreadyExists record the site. After createdNoURL or refused, a GET of
        // the Pages path stays 404.
        switch (pagesReply_) {
            case PagesReply::created:
                pages_.insert(key);
                return json(res, 201, {{"html_url", pagesURL(owner, repo)}});
            case PagesReply::createdNoURL:
                return json(res, 201, {{"status", nullptr}});
            case PagesReply::alreadyExists:
                pages_.insert(key);
                return json(res, 409, {{"message", "GitHub Pages is already enabled."}});
            case PagesReply::refused:
                return json(res, 422, {{"message", "Pages cannot be enabled"}});
        }
    }
    json(res, 404, {{"message", "Not Found"}});
}

// git's smart HTTP through `git http-backend`, run as a CGI program over the bare repositories.
void FakeGitHub::git(const httplib::Request& req, httplib::Response& res) {
    {
        // The header value is logged even when it is empty, so tests can see git's first,
        // credential-less try.
        std::lock_guard lock(mutex_);
        gitLog_.push_back(req.method + " " + req.path + " | Authorization: " + req.get_header_value("Authorization"));
    }
    // The challenge header makes git retry with its Basic credentials.
    if (!authorized(req, true)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"GitHub\"");
        return;
    }
    process::Options options;
    options.input = req.body;
    // GIT_HTTP_EXPORT_ALL lets http-backend serve repositories that have no git-daemon-export-ok
    // file. http-backend allows a push (receive-pack) only when REMOTE_USER is set.
    // GIT_CONFIG_NOSYSTEM keeps the machine's git configuration out.
    options.environment = {"GIT_PROJECT_ROOT=" + root_.string(),
                           "GIT_HTTP_EXPORT_ALL=1",
                           "REMOTE_USER=x-access-token",
                           "REQUEST_METHOD=" + req.method,
                           "PATH_INFO=" + req.path,
                           "QUERY_STRING=" + req.target.substr(std::min(req.target.size(), req.target.find('?') + 1)),
                           "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
                           "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                           "GIT_CONFIG_NOSYSTEM=1"};
    // git may gzip large request bodies and may ask for protocol v2. Both facts reach http-backend
    // only through these variables.
    if (req.has_header("Content-Encoding")) options.environment.push_back("HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"));
    if (req.has_header("Git-Protocol")) options.environment.push_back("GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));
    const process::Result cgi = process::run("/usr/lib/git-core/git-http-backend", {}, options);
    // CGI output is headers, a blank line, then the body. CRLF endings are tried first, then bare
    // LF, and `skip` is the separator's length.
    std::size_t end = cgi.output.find("\r\n\r\n");
    std::size_t skip = 4;
    if (end == std::string::npos) {
        end = cgi.output.find("\n\n");
        skip = 2;
    }
    // Output with no blank line at all is answered with a 500.
    if (end == std::string::npos) {
        res.status = 500;
        return;
    }
    std::string contentType = "application/octet-stream";
    // The status stays 200 unless the CGI sends a Status header.
    res.status = 200;
    std::size_t start = 0;
    const std::string headers = cgi.output.substr(0, end);
    // Each line is cut at '\n' and loses a trailing '\r'. Lines without a colon are skipped.
    while (start < headers.size()) {
        std::size_t lineEnd = headers.find('\n', start);
        if (lineEnd == std::string::npos) lineEnd = headers.size();
        std::string line = headers.substr(start, lineEnd - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = lineEnd + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        // "Status: 404 Not Found" gives the value "404 Not Found", and std::stoi reads 404 from
        // it.
        const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
        if (name == "Status") res.status = std::stoi(value);
        else if (name == "Content-Type") contentType = value;
        else res.set_header(name, value);
    }
    // The body starts right after the separator, at end + skip.
    res.set_content(cgi.output.substr(end + skip), contentType);
}

}  // namespace welmora::testing
