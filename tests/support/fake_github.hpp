#pragma once
// A stand-in for GitHub on 127.0.0.1 that publishing can run against end to end: the REST calls
// the publisher makes (account, repository lookup and creation, Pages) and git's smart HTTP push
// into real bare repositories, served by git's own http-backend. Only requests carrying the
// expected token are let in; every REST request is logged as "METHOD target[ | body]".
#include "support/local_server.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace welmora::testing {

class FakeGitHub {
public:
    // How POST /repos/{o}/{r}/pages answers.
    enum class PagesReply {
        created,         // 201 with html_url "https://{owner}.github.io/{repo}/"
        createdNoURL,    // 201 without html_url, and no site to read back
        alreadyExists,   // 409; the site reads back with its html_url
        refused,         // 422 {"message":"Pages cannot be enabled"}
    };

    // `root` holds the bare repositories as root/{owner}/{repo}.git.
    FakeGitHub(std::filesystem::path root, std::string login, std::string token);
    ~FakeGitHub();

    // A repository that exists before the publish (an empty bare one).
    void addRepository(const std::string& owner, const std::string& repo);
    void setPagesReply(PagesReply reply);
    // While held, a request to switch Pages on waits (after the push) until released; the
    // destructor releases it. `waiting` is called (on the server's thread) when one starts to wait.
    void holdPages(std::function<void()> waiting = {});
    void releasePages();
    // A request to switch Pages on is waiting in holdPages().
    bool pagesWaiting() const;
    // The same for a request to create a repository: while held, it waits before it is carried
    // out, until released (the destructor releases it).
    void holdCreation();
    void releaseCreation();
    bool creationWaiting() const;
    // Every REST request takes `delay` before it is answered (a slow network or server); the
    // number of REST requests that have arrived, answered or not.
    void setRestDelay(std::chrono::milliseconds delay);
    std::size_t restArrived() const;

    std::string url() const { return server_.url(); }
    std::vector<std::string> log() const;
    // The git requests, as "METHOD path | Authorization: value".
    std::vector<std::string> gitLog() const;
    std::filesystem::path repository(const std::string& owner, const std::string& repo) const;
    // The environment entries that point Welmora's GitHub addresses here.
    std::vector<std::string> environment() const;

private:
    bool authorized(const httplib::Request& req, bool basic) const;
    void rest(const httplib::Request& req, httplib::Response& res);
    void git(const httplib::Request& req, httplib::Response& res);

    std::filesystem::path root_;
    std::string login_;
    std::string token_;
    mutable std::mutex mutex_;
    std::set<std::string> repositories_;
    std::set<std::string> pages_;
    PagesReply pagesReply_ = PagesReply::created;
    std::vector<std::string> log_;
    std::vector<std::string> gitLog_;
    mutable std::mutex gateMutex_;
    std::condition_variable gate_;
    bool pagesHeld_ = false;
    bool pagesWaiting_ = false;
    std::function<void()> whenPagesWait_;
    bool creationHeld_ = false;
    bool creationWaiting_ = false;
    std::chrono::milliseconds restDelay_{0};
    std::size_t restArrived_ = 0;
    LocalServer server_;  // last, so it stops before the state its handlers use goes away
};

}  // namespace welmora::testing
