// Big notes of every shape through the local API: `welmora serve` over a vault holding one note
// of about 50 MB of a given shape and a few small ones, for each shape in turn (prose with
// headings, paragraphs without headings, one long paragraph, paragraphs between code fences,
// paragraphs between HTML blocks, text where every 8th word is a wikilink or a tag, one single
// line; a list of 100,000 wikilinks, the index of a big vault, 1.7 MB whatever the size; lines
// where 3 words in 8 are wikilinks, Markdown links or tags). For each: the full load the server
// makes at its start (no kept indexes), the first read of the note through REST, the same read
// again, a read through MCP, an append through REST (the note indexed again), the read after it
// and, for a note of up to 4 MB, the whole note written again. The peak memory is reset just
// before each step (`echo 5 > /proc/PID/clear_refs`, then VmHWM), and each figure is printed
// beside the note's size: a read's peak growth (goal: at most 5 times the note plus the answer's
// own size; also shown as a multiple of the note and the answer together), the
// load's peak above what the loaded server holds (goal: at most 5 times the note), and what the
// server still holds half a second after each step. Then the full load of vaults holding two and
// four of those notes at once (goal: at most 5 times the largest above what the loaded server holds).
//
//   --baseline WELMORA  another build's `welmora` (say, the main branch's) measured in the same
//                       run, the two taking turns shape by shape.
//   WELMORA_BIG_NOTE_MB  the big note's size in MB (50 unless set).
//   WELMORA_BIG_NOTE_SHAPES  a comma-separated list of the shapes to run (all unless set), where
//                       "together" names the full loads of vaults of several big notes at once.
//   WELMORA_BIG_NOTE_LOAD_LIMIT  the seconds a server may take to load the vault before that
//                       build's shape is reported as not loaded and the run goes on (300).
#include "support/baseline_argument.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "bench-key-not-secret";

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

std::size_t noteBytes() {
    const char* set = std::getenv("WELMORA_BIG_NOTE_MB");
    const long mb = set ? std::atol(set) : 50;
    return static_cast<std::size_t>(mb > 0 ? mb : 50) << 20;
}

// A deterministic stream of prose: sentences of common words with, now and then, a wikilink, a
// Markdown link, a tag, emphasis and code, as notes hold them.
class Prose {
public:
    // One sentence; `dense` makes every 8th word a wikilink or a tag.
    std::string sentence(bool dense) {
        static const char* const words[] = {"river", "carried", "lantern", "light", "past", "the", "harbor", "while", "engine",
                                            "hummed", "archive", "ledger", "pattern", "north", "quiet", "morning", "stone", "bridge"};
        std::string out;
        const int count = 10 + static_cast<int>(next() % 8);
        for (int i = 0; i < count; ++i) {
            if (i > 0) out += ' ';
            const unsigned roll = next() % 100;
            if (dense && i % 8 == 7) {
                out += (next() % 2 == 0) ? "[[Small note " + std::to_string(next() % 3) + "]]" : "#topic/" + std::to_string(next() % 40);
            } else if (!dense && roll < 3) {
                out += "[[Small note " + std::to_string(next() % 3) + "]]";
            } else if (!dense && roll < 5) {
                out += "#topic/" + std::to_string(next() % 40);
            } else if (roll < 7) {
                out += std::string("*") + words[next() % 18] + "*";
            } else if (roll < 8) {
                out += std::string("`") + words[next() % 18] + "`";
            } else if (roll < 9) {
                out += "[a link](Small%20note%201.md)";
            } else {
                out += words[next() % 18];
            }
        }
        out += '.';
        return out;
    }

    // A paragraph of a few lines.
    std::string paragraph(bool dense) {
        std::string out;
        for (int line = 0; line < 4; ++line) out += sentence(dense) + ' ' + sentence(dense) + '\n';
        return out;
    }

private:
    unsigned next() {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 8) & 0xFFFFFF;
    }
    unsigned state_ = 20261213;
};

// Lines of 16 words where the 2nd, 5th and 7th of every 8 are `token`, in paragraphs of four lines.
std::string everyEighth(std::size_t size, const std::string& token) {
    static const char* const words[] = {"river", "carried", "lantern", "light", "past", "the", "harbor", "while"};
    std::string text;
    for (std::size_t line = 0; text.size() < size; ++line) {
        for (std::size_t k = 0; k < 16; ++k) {
            if (k > 0) text += ' ';
            text += k % 8 == 1 || k % 8 == 4 || k % 8 == 6 ? token : words[(line + k) % 8];
        }
        text += line % 4 == 3 ? "\n\n" : "\n";
    }
    return text;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

const char* const kFrontmatter = "---\ntitle: The big note\ntags: [big, bench]\n---\n";

std::vector<Shape> shapes() {
    return {
        {"headings", [](std::size_t size) {
             Prose prose;
             std::string text = std::string(kFrontmatter) + "# The big note\n\n";
             for (std::size_t section = 0; text.size() < size; ++section) {
                 text += "## Section " + std::to_string(section) + "\n\n";
                 for (int i = 0; i < 8; ++i) text += prose.paragraph(false) + '\n';
                 text += "- one item\n- two items\n  - nested\n\n> a quoted line\n\n";
             }
             return text;
         }},
        {"no headings", [](std::size_t size) {
             Prose prose;
             std::string text = kFrontmatter;
             while (text.size() < size) text += prose.paragraph(false) + '\n';
             return text;
         }},
        {"one long paragraph", [](std::size_t size) {
             Prose prose;
             std::string text = kFrontmatter;
             while (text.size() < size) text += prose.sentence(false) + '\n';
             return text;
         }},
        {"code fences", [](std::size_t size) {
             Prose prose;
             std::string text = kFrontmatter;
             for (int block = 0; text.size() < size; ++block) {
                 text += prose.paragraph(false) + "\n```cpp\n";
                 for (int line = 0; line < 40; ++line) text += "int value" + std::to_string(line) + " = compute(#" + std::to_string(block) + ", [[x]]);\n";
                 text += "```\n\n";
             }
             return text;
         }},
        {"HTML blocks", [](std::size_t size) {
             Prose prose;
             std::string text = kFrontmatter;
             for (int block = 0; text.size() < size; ++block) {
                 text += prose.paragraph(false) + "\n<div class=\"note\">\n";
                 for (int line = 0; line < 20; ++line) text += "<p>Cell " + std::to_string(line) + " with #hash and [[link]]</p>\n";
                 text += "</div>\n\n";
             }
             return text;
         }},
        {"dense links and tags", [](std::size_t size) {
             Prose prose;
             std::string text = kFrontmatter;
             while (text.size() < size) text += prose.paragraph(true) + '\n';
             return text;
         }},
        {"one line", [](std::size_t size) {
             Prose prose;
             std::string text = kFrontmatter;
             while (text.size() < size) text += prose.sentence(false) + ' ';
             text += '\n';
             return text;
         }},
        // The index of a big vault: 1.7 MB whatever the size asked for.
        {"list of links", [](std::size_t) {
             std::string text;
             for (int i = 1; i <= 100000; ++i) text += "- [[Note " + std::to_string(i) + "]]\n";
             return text;
         }},
        {"3 words in 8 wikilinks", [](std::size_t size) { return everyEighth(size, "[[Small note 1]]"); }},
        {"3 words in 8 Markdown links", [](std::size_t size) { return everyEighth(size, "[x](Small%20note%201.md)"); }},
        {"3 words in 8 tags", [](std::size_t size) { return everyEighth(size, "#tag"); }},
    };
}

// How long a server may take to load the vault before it is given up on.
long loadLimitSeconds() {
    const char* set = std::getenv("WELMORA_BIG_NOTE_LOAD_LIMIT");
    const long seconds = set ? std::atol(set) : 300;
    return seconds > 0 ? seconds : 300;
}

// Thrown when a server does not answer within the load limit.
struct NoAnswer {};

// One `welmora serve` under measurement.
class Server {
public:
    Server(const fs::path& program, const fs::path& vault, const fs::path& scratch, const std::string& label) {
        const int port = welmora::freeLoopbackPort();
        const fs::path cache = scratch / ("cache-" + label);
        fs::remove_all(cache);
        fs::create_directories(cache);
        start_ = std::chrono::steady_clock::now();
        pid_ = welmora::spawnChild(program, {"serve", vault.string(), "--port", std::to_string(port)},
                                   {std::string("WELMORA_API_KEY=") + kKey, "XDG_CACHE_HOME=" + cache.string()},
                                   scratch / (label + ".log"), scratch / (label + ".err"));
        client_.emplace("127.0.0.1", port);
        client_->set_read_timeout(600, 0);
        client_->set_write_timeout(600, 0);
        client_->set_default_headers({{"Authorization", std::string("Bearer ") + kKey}});
        const auto deadline = start_ + std::chrono::seconds(loadLimitSeconds());
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto response = client_->Get("/api/v1/vault"); response && response->status == 200) {
                loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) fail(program.string() + " ended before it answered; see " + (scratch / (label + ".err")).string());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // A build that takes longer than this to load the note is reported as such, and the run
        // goes on with the next shape.
        stop();
        throw NoAnswer{};
    }
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    pid_t pid() const { return pid_; }
    double loadSeconds() const { return loadSeconds_; }
    httplib::Client& client() { return *client_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    pid_t pid_ = 0;
    std::chrono::steady_clock::time_point start_;
    double loadSeconds_ = 0;
    std::optional<httplib::Client> client_;
};

struct Step {
    std::string name;
    double seconds = 0;
    double peakGrowth = 0;  // over what the server held just before the step
    double answer = 0;      // the answer's size
    double held = 0;        // what the server held half a second after, beside before the step
    double goal = 0;        // the most the peak growth may be
};

// Runs `request` with the peak reset just before it.
Step measure(Server& server, const std::string& name, double goal, const std::function<std::size_t()>& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Step step;
    step.name = name;
    const double before = statusBytes(server.pid(), "VmRSS");
    resetPeak(server.pid());
    const auto start = std::chrono::steady_clock::now();
    step.answer = static_cast<double>(request());
    step.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    step.peakGrowth = statusBytes(server.pid(), "VmHWM") - before;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    step.held = statusBytes(server.pid(), "VmRSS") - before;
    step.goal = goal + step.answer;
    return step;
}

std::size_t readREST(Server& server, std::size_t noteSize) {
    auto response = server.client().Get("/api/v1/notes/Big.md");
    if (!response || response->status != 200) fail("the API did not answer the big note");
    if (response->body.size() < noteSize) fail("the answer is shorter than the note");
    return response->body.size();
}

std::size_t readMCP(Server& server, std::size_t noteSize) {
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_note","arguments":{"path":"Big.md"}}})";
    auto response = server.client().Post("/mcp", call, "application/json");
    if (!response || response->status != 200) fail("MCP did not answer the big note");
    if (response->body.size() < noteSize) fail("the MCP answer is shorter than the note");
    return response->body.size();
}

// The whole note written again as it is, with a line added.
std::size_t rewrite(Server& server, const std::string& text) {
    std::string body = R"({"content":")";
    for (char c : text) {
        if (c == '\n') body += "\\n";
        else if (c == '"' || c == '\\') body += std::string("\\") + c;
        else body += c;
    }
    body += R"(\nAn agent's line.\n"})";
    auto response = server.client().Put("/api/v1/notes/Big.md", body, "application/json");
    if (!response || response->status != 200) fail("the API did not take the rewrite");
    return response->body.size();
}

std::size_t append(Server& server) {
    const std::string body = R"({"content":"\n\nAn agent's line with [[Small note 2]] and #appended.\n","mode":"append"})";
    auto response = server.client().Put("/api/v1/notes/Big.md", body, "application/json");
    if (!response || response->status != 200) fail("the API did not take the append");
    return response->body.size();
}

// Every step of one shape on one program.
std::vector<Step> run(const fs::path& program, const fs::path& vault, const fs::path& scratch, const std::string& label, const std::string& text,
                      double floor) {
    const auto note = static_cast<double>(text.size());
    std::vector<Step> steps;
    Server server(program, vault, scratch, label);
    // The load: the server's peak since it started, beside what it holds once it has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Step load;
    load.name = "full load";
    load.seconds = server.loadSeconds();
    const double held = statusBytes(server.pid(), "VmRSS");
    load.peakGrowth = statusBytes(server.pid(), "VmHWM") - held;
    load.held = held - floor;
    load.goal = 5 * note;
    steps.push_back(load);
    const auto noteSize = static_cast<std::size_t>(note);
    steps.push_back(measure(server, "first read (REST)", 5 * note, [&] { return readREST(server, noteSize); }));
    steps.push_back(measure(server, "read again (REST)", 5 * note, [&] { return readREST(server, noteSize); }));
    steps.push_back(measure(server, "read (MCP)", 5 * note, [&] { return readMCP(server, noteSize); }));
    steps.push_back(measure(server, "append (indexed again)", 5 * note, [&] { return append(server); }));
    steps.push_back(measure(server, "read after the append", 5 * note, [&] { return readREST(server, noteSize); }));
    // A note small enough for one request body is written whole too.
    if (text.size() <= (4u << 20)) steps.push_back(measure(server, "rewrite (PUT, indexed)", 5 * note, [&] { return rewrite(server, text); }));
    return steps;
}

// The full load alone, of a vault of several big notes.
Step loadOnly(const fs::path& program, const fs::path& vault, const fs::path& scratch, const std::string& label, double largest,
              double floor) {
    Server server(program, vault, scratch, label);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Step load;
    load.name = "full load";
    load.seconds = server.loadSeconds();
    const double held = statusBytes(server.pid(), "VmRSS");
    load.peakGrowth = statusBytes(server.pid(), "VmHWM") - held;
    load.held = held - floor;
    load.goal = 5 * largest;
    return load;
}

// What a server over the small notes alone holds once it answers: the floor of "held".
double floorOf(const fs::path& program, const fs::path& scratch, const std::string& label) {
    const fs::path vault = scratch / ("floor-" + label);
    fs::create_directories(vault);
    for (int i = 0; i < 3; ++i) std::ofstream(vault / ("Small note " + std::to_string(i) + ".md")) << "# Small " << i << "\n\nA few words.\n";
    Server server(program, vault, scratch, "floor-" + label);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return statusBytes(server.pid(), "VmRSS");
}

void print(const char* who, const std::vector<Step>& steps, double note) {
    std::printf("  %s\n", who);
    if (steps.empty()) std::printf("    did not load the vault within %ld s (WELMORA_BIG_NOTE_LOAD_LIMIT); stopped\n", loadLimitSeconds());
    for (const Step& s : steps) {
        const bool met = s.peakGrowth <= s.goal;
        std::printf("    %-24s %7.2f s  peak %+6.0f MB = %5.1fx the note", s.name.c_str(), s.seconds, megabytes(s.peakGrowth), s.peakGrowth / note);
        if (s.name == "full load") {
            std::printf(" above the %4.0f MB held (goal <= 5x: %s)\n", megabytes(s.held), met ? "met" : "NOT met");
        } else {
            std::printf(", answer %4.0f MB (goal <= 5x + answer: %s; %4.1fx note+answer); held after %+5.0f MB\n", megabytes(s.answer),
                        met ? "met" : "NOT met", s.peakGrowth / (note + s.answer), megabytes(s.held));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace welmora;
    const std::optional<fs::path> baseline = baselineArgument(argc, argv, "big_note_bench");
    std::vector<std::string> wanted;
    if (const char* list = std::getenv("WELMORA_BIG_NOTE_SHAPES")) {
        std::stringstream in(list);
        for (std::string name; std::getline(in, name, ',');) wanted.push_back(name);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ScratchFolder scratch("welmora-big-note-bench");
    const std::size_t size = noteBytes();
    std::printf("big_note_bench: notes of %.0f MB; machine load average: %s\n", megabytes(static_cast<double>(size)), loadAverage().c_str());
    const double ourFloor = floorOf(WELMORA_EXE, scratch.path(), "ours");
    const double baseFloor = baseline ? floorOf(*baseline, scratch.path(), "baseline") : 0;
    int turn = 0;
    for (const Shape& shape : shapes()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), shape.name) == wanted.end()) continue;
        const fs::path vault = scratch.path() / "vault";
        fs::remove_all(vault);
        fs::create_directories(vault);
        for (int i = 0; i < 3; ++i) std::ofstream(vault / ("Small note " + std::to_string(i) + ".md")) << "# Small " << i << "\n\nA few words.\n";
        const std::string text = shape.make(size);
        const double note = static_cast<double>(text.size());
        // Written an hour back: the server keeps what it parsed of a note only once the note has
        // stood still for a moment, and "read again" is to find it kept.
        auto write = [&] {
            std::ofstream(vault / "Big.md", std::ios::binary | std::ios::trunc) << text;
            fs::last_write_time(vault / "Big.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
        };
        std::printf("%s: a note of %.1f MB (load average %s)\n", shape.name, megabytes(note), loadAverage().c_str());
        // The two programs take turns going first.
        std::vector<Step> ours;
        std::vector<Step> theirs;
        const bool oursFirst = !baseline || turn++ % 2 == 0;
        for (int side = 0; side < (baseline ? 2 : 1); ++side) {
            write();
            try {
                if ((side == 0) == oursFirst)
                    ours = run(WELMORA_EXE, vault, scratch.path(), "ours", text, ourFloor);
                else
                    theirs = run(*baseline, vault, scratch.path(), "baseline", text, baseFloor);
            } catch (const NoAnswer&) {
            }
        }
        print("this build", ours, note);
        if (baseline) print(("baseline " + baseline->string()).c_str(), theirs, note);
    }
    // Vaults of several big notes of different shapes at once: the load's peak beside the largest.
    const std::vector<std::vector<std::string>> together = {{"no headings", "dense links and tags"},
                                                            {"headings", "no headings", "code fences", "dense links and tags"}};
    for (const std::vector<std::string>& names : together) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), "together") == wanted.end()) continue;
        const fs::path vault = scratch.path() / "vault";
        fs::remove_all(vault);
        fs::create_directories(vault);
        for (int i = 0; i < 3; ++i) std::ofstream(vault / ("Small note " + std::to_string(i) + ".md")) << "# Small " << i << "\n\nA few words.\n";
        double largest = 0;
        double total = 0;
        std::string list;
        for (const Shape& shape : shapes()) {
            if (std::find(names.begin(), names.end(), shape.name) == names.end()) continue;
            const std::string text = shape.make(size);
            largest = std::max(largest, static_cast<double>(text.size()));
            total += static_cast<double>(text.size());
            std::ofstream(vault / (std::string(shape.name) + ".md"), std::ios::binary) << text;
            list += (list.empty() ? "" : ", ") + std::string(shape.name);
        }
        std::printf("%zu big notes together (%s), %.0f MB, the largest %.1f MB (load average %s)\n", names.size(), list.c_str(),
                    megabytes(total), megabytes(largest), loadAverage().c_str());
        std::vector<Step> ours;
        std::vector<Step> theirs;
        const bool oursFirst = !baseline || turn++ % 2 == 0;
        for (int side = 0; side < (baseline ? 2 : 1); ++side) {
            try {
                if ((side == 0) == oursFirst)
                    ours = {loadOnly(WELMORA_EXE, vault, scratch.path(), "ours", largest, ourFloor)};
                else
                    theirs = {loadOnly(*baseline, vault, scratch.path(), "baseline", largest, baseFloor)};
            } catch (const NoAnswer&) {
            }
        }
        print("this build (beside the largest note)", ours, largest);
        if (baseline) print(("baseline " + baseline->string()).c_str(), theirs, largest);
    }
    std::printf("machine load average at the end: %s\n", loadAverage().c_str());
    return 0;
}
