#pragma once
// Tells its owner what changed below a vault's root folder: the root-relative paths of the files
// that were created, written, removed or renamed and of the folders that came, went or moved
// (such a path stands for everything below it), or that anything may have changed (events were
// lost, or the root itself moved or went).
//
// Every folder below the root, hidden ones included, carries an inotify watch; folders that
// appear later are watched as they appear. A burst of events costs one callback, delivered on the
// watcher's own thread a short quiet period after the burst's last event. Stopping or destroying
// the watcher cancels a pending callback and waits for the thread, so no callback runs once
// `stop()` has returned or the watcher is gone.
//
// What the watcher cannot do (watch every folder once the system's limit of watches is reached,
// or finish the owner's change callback when it throws) it tells its owner as a warning, in a
// sentence without a final newline; an owner that writes warnings to standard error puts
// "Welmora: " in front of them.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace welmora {

class VaultWatcher {
public:
    // How long the folder must stay quiet after an event before the owner is told.
    static constexpr std::chrono::milliseconds debounceDelay{150};

    using Warning = std::function<void(const std::string& message)>;

    // What one callback reports. `paths` are root-relative with '/' between components, each
    // once, in no particular order; they include files of every kind and in hidden folders, and
    // folders that came, went or moved (the owner looks at everything below such a path).
    // With `everything` the paths are not complete: the owner must look at the whole folder.
    struct Changes {
        std::vector<std::string> paths;
        bool everything = false;
    };
    // More distinct paths than this in one burst are reported as `everything`.
    static constexpr std::size_t maxPaths = 4096;

    // Starts watching at once. Never fails: a watcher whose watches could not be set up never
    // calls back. `onChange` runs on the watcher's thread and must be safe to call from there;
    // so does `onWarning`, which may also run inside the constructor. An empty `onWarning` drops
    // the warnings.
    VaultWatcher(const std::filesystem::path& root, std::function<void(Changes)> onChange, Warning onWarning);
    // The same for an owner that only needs to know that something changed.
    VaultWatcher(const std::filesystem::path& root, std::function<void()> onChange, Warning onWarning);
    ~VaultWatcher();
    VaultWatcher(const VaultWatcher&) = delete;
    VaultWatcher& operator=(const VaultWatcher&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Stops watching, drops a pending callback and joins the thread. Calling it again, or from
    // inside the callback, is harmless (from the callback the thread ends when the callback
    // returns).
    void stop();

private:
    friend struct VaultWatcherTestAccess;
    // `watchLimit` caps the number of watched folders, so that tests can reach the limit that
    // the system otherwise imposes.
    VaultWatcher(const std::filesystem::path& root, std::function<void(Changes)> onChange, Warning onWarning,
                 std::size_t watchLimit);

    struct State;  // shared with the watcher's thread

    std::filesystem::path root_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace welmora
