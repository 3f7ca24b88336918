// Exporting a note to Word and to ePub (DocumentExport::viaPandoc: pandoc run twice in its
// sandbox, the pictures taken through the vault's gate and copied for it) beside pandoc alone
// converting the same note in one run from the note's folder, as the export did before it took
// the pictures itself. The note has a few pages of prose and 12 pictures of 100 KB beside it;
// both embed the same pictures. Each pair runs in turn, one warm-up each, then the medians of
// kRounds pairs and of their ratios, with the load average before and after.
#include "kit/ingest/web_ingest.hpp"
#include "kit/publish/document_export.hpp"
#include "kit/support/process.hpp"
#include "support/figures.hpp"
#include "support/machine_load.hpp"
#include "support/scratch_folder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::median;

constexpr int kRounds = 9;
constexpr int kPictures = 12;
// Two pandoc runs and the pictures' copies where there was one run: at most this many times as long.
constexpr double kGoal = 2.5;

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string note() {
    std::string text = "---\ntitle: Quarterly plan\ntags: [plan]\n---\n\n# Quarterly plan\n\n";
    for (int section = 0; section < 12; ++section) {
        text += "## Part " + std::to_string(section + 1) + "\n\n";
        for (int paragraph = 0; paragraph < 4; ++paragraph) {
            text += "The plan keeps *each step* small, with a **date** and an owner, and a [link](other.md) to "
                    "the notes it rests on. Nothing moves before the step before it is done.\n\n";
        }
        text += "- first item\n- second item with `code`\n\n";
        if (section < kPictures) text += "![figure " + std::to_string(section) + "](pics/p" + std::to_string(section) + ".png)\n\n";
    }
    return text;
}

double timeMs(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const std::optional<std::string> pandoc = welmora::WebIngest::pandocPath();
    if (!pandoc) {
        std::fprintf(stderr, "export_bench: pandoc is not installed\n");
        return 1;
    }
    welmora::ScratchFolder scratch("welmora-export-bench");
    const fs::path vault = scratch.path() / "vault";
    std::mt19937 random(7);
    for (int i = 0; i < kPictures; ++i) {
        std::string bytes = "\x89PNG\r\n\x1a\n";
        while (bytes.size() < 100 * 1024) bytes.push_back(static_cast<char>(random()));
        writeFile(vault / "notes" / "pics" / ("p" + std::to_string(i) + ".png"), bytes);
    }
    const std::string text = note();
    writeFile(vault / "notes" / "Plan.md", text);
    fs::create_directories(scratch.path() / "out");
    fs::create_directories(scratch.path() / "tmp");

    std::printf("load average before: %s\n", welmora::loadAverage().c_str());
    for (const char* format : {"docx", "epub"}) {
        const fs::path ours = scratch.path() / "out" / (std::string("ours.") + format);
        const fs::path peer = scratch.path() / "out" / (std::string("peer.") + format);
        welmora::DocumentExport::Services services;
        services.temporaryFolder = scratch.path() / "tmp";
        auto exportNote = [&] {
            welmora::DocumentExport::viaPandoc(text, ours, format, welmora::DocumentExport::NotePlace{vault, "notes"}, services);
        };
        welmora::process::Options inNoteFolder;
        inNoteFolder.workingDirectory = vault / "notes";
        auto pandocAlone = [&] {
            const welmora::process::Result result = welmora::process::run(
                *pandoc, {"-f", "gfm", "-t", format, "--standalone", "Plan.md", "-o", peer.string()}, inNoteFolder);
            if (result.exitCode != 0) {
                std::fprintf(stderr, "export_bench: pandoc failed: %s\n", result.errorOutput.c_str());
                std::exit(1);
            }
        };
        exportNote();
        pandocAlone();
        std::vector<double> oursMs, peerMs, ratios;
        for (int round = 0; round < kRounds; ++round) {
            oursMs.push_back(timeMs(exportNote));
            peerMs.push_back(timeMs(pandocAlone));
            ratios.push_back(oursMs.back() / peerMs.back());
        }
        const double ratio = median(ratios);
        std::printf("%-5s export %7.1f ms | pandoc alone %7.1f ms | %4.2fx (goal <= %.1fx)%s\n", format, median(oursMs),
                    median(peerMs), ratio, kGoal, ratio <= kGoal ? "" : "  OVER GOAL");
    }
    std::printf("load average after: %s\n", welmora::loadAverage().c_str());
    return 0;
}
