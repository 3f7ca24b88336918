// A big note read through the local API: `welmora serve` over a small vault that holds one note
// of about 50 MB (prose with headings, wikilinks and tags) answers GET /api/v1/notes/<path>. The
// server's peak memory while it reads, renders and answers the note, beside the note's size
// (goal: the peak grows by at most 5 times the note), and what it still holds a moment after the
// answer (goal: at most the note's size more than before the read). Three reads: the first parses
// the note, the later ones find its parts kept.
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "bench-key-not-secret";
constexpr std::size_t kNoteBytes = 50u << 20;
constexpr int kReads = 3;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "big_note_bench: %s\n", message.c_str());
    std::exit(1);
}

// A line of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
double statusBytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
    }
    fail("no " + field + " for process " + std::to_string(pid));
}

// Sets the process's peak memory back to what it holds now.
void resetPeak(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    if (!out) fail("cannot reset the peak memory of process " + std::to_string(pid));
}

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

std::string bigNote() {
    std::string text = "---\ntitle: The big note\ntags: [big, bench]\n---\n# The big note\n\n";
    for (std::size_t section = 0; text.size() < kNoteBytes; ++section) {
        text += "## Section " + std::to_string(section) + "\n\n";
        for (int paragraph = 0; paragraph < 8; ++paragraph) {
            text += "The river carried lantern light past the harbor while the engine hummed; see [[Small note " +
                    std::to_string(paragraph % 3) + "]] and #topic/" + std::to_string(paragraph) +
                    " for the *pattern* of the **archive**, and `the ledger` beside [a link](Small%20note%201.md).\n\n";
        }
        text += "- one item\n- two items\n  - nested\n\n> a quoted line\n\n";
    }
    return text;
}

}  // namespace

int main() {
    using namespace welmora;
    ScratchFolder scratch("welmora-big-note-bench");
    const fs::path vault = scratch.path() / "vault";
    fs::create_directories(vault);
    for (int i = 0; i < 3; ++i) std::ofstream(vault / ("Small note " + std::to_string(i) + ".md")) << "# Small " << i << "\n\nA few words.\n";
    const std::string note = bigNote();
    std::ofstream(vault / "Big.md", std::ios::binary) << note;
    const double size = static_cast<double>(note.size());

    const int port = freeLoopbackPort();
    const pid_t serve = spawnChild(WELMORA_EXE, {"serve", vault.string(), "--port", std::to_string(port)},
                                   {std::string("WELMORA_API_KEY=") + kKey}, scratch.path() / "serve.log", scratch.path() / "serve.err");
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(120, 0);
    client.set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
        if (auto response = client.Get("/api/v1/vault"); response && response->status == 200)
            up = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) fail("the server did not answer");

    std::printf("big_note_bench: note of %.1f MB; machine load average: %s\n", megabytes(size), loadAverage().c_str());
    for (int read = 1; read <= kReads; ++read) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double before = statusBytes(serve, "VmRSS");
        resetPeak(serve);
        const auto start = std::chrono::steady_clock::now();
        double seconds = 0;
        {
            auto response = client.Get("/api/v1/notes/Big.md");
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!response || response->status != 200) fail("the API did not answer the big note");
            if (response->body.size() < note.size()) fail("the answer is shorter than the note");
        }
        const double peak = statusBytes(serve, "VmHWM");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double after = statusBytes(serve, "VmRSS");
        std::printf("read %d: %.2f s; peak grew by %.0f MB = %.1fx the note (goal <= 5: %s); held afterwards %+.0f MB = %.1fx the note "
                    "(goal <= 1: %s)\n",
                    read, seconds, megabytes(peak - before), (peak - before) / size, (peak - before) <= 5 * size ? "met" : "NOT met",
                    megabytes(after - before), (after - before) / size, (after - before) <= size ? "met" : "NOT met");
    }
    ::kill(serve, SIGTERM);
    int status = 0;
    ::waitpid(serve, &status, 0);
    return 0;
}
