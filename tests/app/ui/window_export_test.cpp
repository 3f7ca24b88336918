// Exporting the open note to Word from the window's Export action, with Debian's pandoc: the
// document carries the note's picture, and the message names the picture it went without and
// why. WELMORA_SCREENSHOT_DIR keeps the window's picture to look at.
#include "app/model/app_model.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/window_frame.hpp"
#include "kit/ingest/web_ingest.hpp"
#include "main_loop.hpp"
#include "screenshot.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_contents.hpp"
#include "widget_tree.hpp"
#include "window_fixture.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using welmora::WindowFrame;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;

class DocumentExportWindowTest : public welmora::testing::WindowTest {};

TEST_F(DocumentExportWindowTest, TheMessageNamesThePictureTheDocumentWentWithout) {
    // The export runs the real pandoc. The pandocAvailable service below only answers the window's
    // own question.
    if (!welmora::WebIngest::pandocAvailable()) GTEST_SKIP() << "pandoc is not installed";
    TempDir outside;
    // The note links one picture inside the vault, and one by absolute path to a file in a
    // separate temporary folder. The second must be left out, and the message must name it.
    const fs::path key = outside.write("id_rsa", "SECRET KEY");
    vault.write("Notes/chart.png", "\x89PNG chart");
    vault.write("Notes/Plan.md", "# Plan\n\n![chart](chart.png)\n\n![key](" + key.string() + ")\n");
    makeModel();
    const fs::path destination = home / "Plan.docx";
    welmora::FrameServices services;
    // The chooser service answers at once with the destination, so no dialog opens.
    services.chooser = [&](GtkWindow*, const welmora::ChooserRequest&, std::function<void(std::optional<fs::path>)> done) {
        done(destination);
    };
    services.pandocAvailable = [] { return true; };
    window = welmora::launchMainWindow(app, *model, {(vault / "Notes/Plan.md").string()}, [] {}, services);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(present());

    // The Export menu asks for pandoc as it opens, then offers Word.
    WindowFrame& frame = *WindowFrame::of(window);
    // Opening the menu is what asks for pandoc and enables "export-document". The action stays
    // enabled after the menu closes.
    gtk_menu_button_popup(GTK_MENU_BUTTON(frame.exportButton()));
    gtk_menu_button_popdown(GTK_MENU_BUTTON(frame.exportButton()));
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(window), "export-document");
    ASSERT_TRUE(g_action_get_enabled(action));
    g_action_activate(action, g_variant_new_string("docx"));
    const std::string message = "Exported Plan.docx; left out \"" + key.string() + "\": it lies outside the vault";
    // The export finishes through the main loop, so the status and then the toast are waited for.
    EXPECT_TRUE(iterateUntil([&] { return model->status() == message; })) << model->status();
    ASSERT_TRUE(iterateUntil([&] { return frame.shownToast() != nullptr; }));
    GtkWidget* label = adw_toast_get_custom_title(frame.shownToast());
    ASSERT_TRUE(label && GTK_IS_LABEL(label));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), message);

    const auto files = welmora::testing::zipContents(destination);
    // The document's media holds exactly the chart's bytes, and no file in the archive holds the
    // outside file's text.
    EXPECT_EQ(welmora::testing::filesBelow(files, "word/media/"), std::vector<std::string>{"\x89PNG chart"});
    for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << name;

    if (const char* keep = std::getenv("WELMORA_SCREENSHOT_DIR")) {
        bool waited = false;  // the toast's animation
        // The timeout sets the flag after 800 ms and removes itself, so the screenshot shows the
        // toast once it has settled.
        g_timeout_add(800, +[](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &waited);
        iterateUntil([&] { return waited; });
        fs::create_directories(keep);
        welmora::testing::saveScreenshot(GTK_WIDGET(window), fs::path(keep) / "export-left-out.png");
    }
}

}  // namespace
