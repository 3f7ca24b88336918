// "--dump FILE": the reader page of one Markdown file on standard output.
#include "cli/cli.hpp"
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/pages/reader_page.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/error.hpp"
#include "kit/support/files.hpp"

#include <cstdio>

namespace welmora::WelmoraCLI {

int dumpNote(const std::string& path) {
    std::string text;
    try {
        text = files::readTextFile(path);
    } catch (const Error&) {
        std::fprintf(stderr, "welmora: cannot read %s\n", path.c_str());
        return exitFailure;
    }
    // The title is the file name without its extension ("notes/Plan.draft.md" gives "Plan.draft").
    const std::string title = std::filesystem::path(path).stem().string();
    // No resolver and no address function: wikilinks keep the in-app form, none is unresolved.
    const RenderedNote rendered = MarkdownRenderer::render(text);
    const ResourceBundle resources(Resources::bundleFolder());
    std::string page = HTMLPage::render(rendered, title, std::nullopt, resources);
    page += '\n';
    if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) {
        std::fputs("welmora: cannot write the page\n", stderr);
        return exitFailure;
    }
    return exitSuccess;
}

}  // namespace welmora::WelmoraCLI
