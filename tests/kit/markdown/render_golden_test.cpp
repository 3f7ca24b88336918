// Golden files: every tests/fixtures/render/NAME.md renders to exactly NAME.html.
#include "kit/markdown/markdown_renderer.hpp"
#include "kit/support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace welmora {
namespace {

TEST(RenderGolden, FixturesRenderToTheirHTML) {
    const std::filesystem::path folder = std::filesystem::path(WELMORA_FIXTURES_DIR) / "render";
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() == ".md") inputs.push_back(entry.path());
    }
    // Sorting makes the fixtures run and fail in a fixed name order, since directory_iterator
    // gives no order.
    std::sort(inputs.begin(), inputs.end());
    // An empty folder would pass with no checks, so at least one fixture is required.
    ASSERT_FALSE(inputs.empty());
    for (const std::filesystem::path& input : inputs) {
        std::filesystem::path expected = input;
        expected.replace_extension(".html");
        // ASSERT stops the test at the first .md file that has no .html beside it, rather than
        // comparing against a missing file.
        ASSERT_TRUE(std::filesystem::exists(expected)) << expected;
        EXPECT_EQ(MarkdownRenderer::render(files::readTextFile(input)).bodyHTML, files::readTextFile(expected))
            << "fixture " << input.filename();
    }
}

}  // namespace
}  // namespace welmora
