// The inspector's publish tab in this process, over a model of real folders: what is usable
// without a vault or a note and where the settings go then, the settings stored as they are
// typed, the note's marks, a site built into a folder through the chooser, a deploy to a fake
// GitHub on 127.0.0.1 followed through the banner and Shift+Ctrl+D, the sign-in code caption,
// and the texts made from data.
#include "app/model/app_model.hpp"
#include "app/ui/glib_main_executor.hpp"
#include "app/ui/publish/publish_texts.hpp"
#include "app/ui/publish/publish_view.hpp"
#include "app/ui/accelerators.hpp"
#include "kit/support_secrets/secrets.hpp"
#include "main_loop.hpp"
#include "support/fake_github.hpp"
#include "support/local_server.hpp"
#include "support/temp_dir.hpp"
#include "web_harness.hpp"
#include "window_fixture.hpp"
#include "window_test_services.hpp"
#include "test_application.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using welmora::AppModel;
using welmora::ChooserRequest;
using welmora::EnhanceMode;
using welmora::PublishStatus;
using welmora::PublishView;
using welmora::testing::iterateUntil;
using welmora::testing::TempDir;
using Kind = PublishStatus::Kind;
using Variables = std::map<std::string, std::string, std::less<>>;

const std::string kToken = "ghp_view_test_token";

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    if (GTK_IS_EDITABLE(widget)) return gtk_editable_get_text(GTK_EDITABLE(widget));
    return gtk_button_get_label(GTK_BUTTON(widget)) ? gtk_button_get_label(GTK_BUTTON(widget)) : "";
}

bool usable(GtkWidget* widget) { return gtk_widget_is_sensitive(widget); }
bool shown(GtkWidget* widget) { return gtk_widget_get_visible(widget) && gtk_widget_get_mapped(widget); }

class PublishViewTest : public welmora::testing::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        vault.write("Shown.md", "---\npublished: true\n---\n# Shown\n\nOn the site.\n");
        vault.write("Hidden.md", "# Hidden\n\nNot for the site.\n");
    }

    // A model reading `variables` as its environment, and a main window holding the tab only.
    void start(const Variables& variables = {}) {
        auto with = services();
        with.environment = welmora::fixedEnvironment(variables);
        with.secrets = secrets;
        makeModel(std::move(with));
        // The application's accelerators, as the frame installs them.
        welmora::installAccelerators(GTK_APPLICATION(app));
        plainWindow(360, 760);
        welmora::FrameServices frame;
        frame.chooser = [this](GtkWindow*, const ChooserRequest& request,
                               std::function<void(std::optional<fs::path>)> done) {
            asked.push_back(request);
            done(chooserAnswer);
        };
        GtkWidget* widget = welmora::makePublishView(
            *model, window, frame, {.openLink = [this](const std::string& uri) { opened.push_back(uri); }});
        // As in the inspector, the tab is one page of a stack.
        tabs = gtk_stack_new();
        gtk_stack_add_named(GTK_STACK(tabs), widget, "publish");
        gtk_stack_add_named(GTK_STACK(tabs), gtk_label_new("Another tab"), "other");
        adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), tabs);
        view = PublishView::of(widget);
        ASSERT_NE(view, nullptr);
        gtk_window_present(window);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(widget); }));
    }

    bool open(const fs::path& folder) {
        model->open(folder);
        return iterateUntil([&] { return !model->isLoading() && model->vault(); });
    }

    // Keys go to the window under the pointer (the virtual display runs no window manager).
    bool focusWindow() {
        return welmora::testing::xdotool({"mousemove", "--sync", "1000", "1000"}) &&
               welmora::testing::xdotool({"mousemove", "--sync", "180", "300"}) &&
               iterateUntil([&] { return gtk_window_is_active(window); });
    }

    bool deployEnabled() {
        return g_action_get_enabled(g_action_map_lookup_action(G_ACTION_MAP(window), welmora::kDeployActionName));
    }

    bool finished() {
        return iterateUntil([&] {
            const Kind kind = model->publishing().publishStatus().kind;
            return kind == Kind::success || kind == Kind::failure;
        });
    }

    // The vault's stored settings as the next start reads them.
    welmora::PublishConfig stored() {
        return welmora::PublishConfigStore::persistent(welmora::Preferences(home / "preferences.json"), secrets)
            .load(model->vaultID());
    }

    std::shared_ptr<welmora::SecretStore> secrets = std::make_shared<welmora::MemorySecretStore>();
    GtkWidget* tabs = nullptr;
    PublishView* view = nullptr;
    std::vector<ChooserRequest> asked;
    std::optional<fs::path> chooserAnswer;
    std::vector<std::string> opened;
};

TEST_F(PublishViewTest, WithoutAVaultTheSettingsAreUsableAndStayInMemory) {
    start();
    const std::string before = fileText(home / "preferences.json");

    // The note controls and "Publish to folder…" wait for a note and a vault; the settings and
    // the sign-in button do not (sign-in is not set up here: the caption says so).
    struct Control {
        const char* name;
        GtkWidget* widget;
        bool usable;
    };
    const Control controls[] = {
        {"published", view->publishedCheck(), false},
        {"enhance off", view->enhanceButton(EnhanceMode::off), false},
        {"enhance ai", view->enhanceButton(EnhanceMode::ai), false},
        {"publish", view->publishButton(), false},
        {"deploy", view->deployButton(), false},
        {"repo", view->repoEntry(), true},
        {"branch", view->branchEntry(), true},
        {"token", view->tokenEntry(), true},
        {"show", view->revealButton(), true},
    };
    for (const auto& c : controls) EXPECT_EQ(usable(c.widget), c.usable) << c.name;
    EXPECT_FALSE(usable(view->signInButton())) << "no client id";
    EXPECT_TRUE(shown(view->signInSetupCaption()));
    // It names the variable that sets sign-in up, not a name inside the program.
    const std::string setup = gtk_label_get_text(GTK_LABEL(view->signInSetupCaption()));
    EXPECT_NE(setup.find("WELMORA_GITHUB_CLIENT_ID"), std::string::npos) << setup;
    EXPECT_EQ(setup.find("Config"), std::string::npos) << setup;
    EXPECT_FALSE(gtk_widget_get_visible(view->banner())) << "idle shows no banner";
    EXPECT_EQ(text(view->branchEntry()), "gh-pages");

    gtk_editable_set_text(GTK_EDITABLE(view->repoEntry()), "octo/site");
    gtk_editable_set_text(GTK_EDITABLE(view->tokenEntry()), "ghp_nowhere");
    EXPECT_EQ(model->publishing().publishConfig(), welmora::PublishConfig("", "octo/site", "gh-pages", "ghp_nowhere"));
    EXPECT_EQ(text(view->signInLabel()), "Reconnect GitHub");
    EXPECT_TRUE(usable(view->deployButton()));
    welmora::testing::drainEvents();

    // Nothing is stored under an empty vault id, now or when the model's writes are flushed.
    gtk_window_destroy(window);
    model.reset();
    EXPECT_EQ(fileText(home / "preferences.json"), before);
    EXPECT_EQ(secrets->load(welmora::publishTokenAccount("")), std::nullopt);
}

TEST_F(PublishViewTest, SettingsAreStoredAsTypedAndTheNoteMarksWriteTheNote) {
    start({{"WELMORA_GITHUB_CLIENT_ID", "Iv1.0123456789abcdef"}});
    ASSERT_TRUE(open(vault.path()));
    EXPECT_TRUE(usable(view->publishButton()));
    EXPECT_TRUE(usable(view->signInButton()));
    EXPECT_FALSE(gtk_widget_get_visible(view->signInSetupCaption()));
    EXPECT_EQ(text(view->tokenCaption()), "Token needs repo scope. Stored in your keyring, scoped to this vault.");

    // Typing one letter stores the repository at once.
    ASSERT_TRUE(focusWindow());
    gtk_widget_grab_focus(view->repoEntry());
    ASSERT_TRUE(iterateUntil([&] {
        GtkWidget* focus = gtk_window_get_focus(window);
        return focus && gtk_widget_is_ancestor(focus, view->repoEntry());
    }));
    ASSERT_TRUE(welmora::testing::xdotool({"type", "o"}));
    ASSERT_TRUE(iterateUntil([&] { return model->publishing().publishConfig().repo == "o"; }));
    EXPECT_TRUE(iterateUntil([&] { return stored().repo == "o"; }));

    // Deploy becomes usable with the third field, a single space counting; the label follows the token.
    EXPECT_FALSE(usable(view->deployButton()));
    EXPECT_EQ(text(view->signInLabel()), "Connect GitHub");
    gtk_editable_set_text(GTK_EDITABLE(view->tokenEntry()), " ");
    EXPECT_TRUE(usable(view->deployButton()));
    EXPECT_TRUE(deployEnabled());
    EXPECT_EQ(text(view->signInLabel()), "Reconnect GitHub");
    gtk_editable_set_text(GTK_EDITABLE(view->branchEntry()), "");
    EXPECT_FALSE(usable(view->deployButton()));
    EXPECT_FALSE(deployEnabled());
    gtk_editable_set_text(GTK_EDITABLE(view->branchEntry()), "pages");

    // The token is masked until Show; Hide masks it again.
    gtk_editable_set_text(GTK_EDITABLE(view->tokenEntry()), kToken.c_str());
    EXPECT_TRUE(iterateUntil([&] { return secrets->load(welmora::publishTokenAccount(model->vaultID())) == kToken; }));
    struct Step {
        const char* label;  // on the button before the click
        bool visible;       // the token in the clear after it
    };
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(view->tokenEntry())));
    for (const Step& step : {Step{"Show", true}, Step{"Hide", false}, Step{"Show", true}}) {
        EXPECT_EQ(text(view->revealButton()), step.label);
        g_signal_emit_by_name(view->revealButton(), "clicked");
        EXPECT_EQ(gtk_entry_get_visibility(GTK_ENTRY(view->tokenEntry())), step.visible) << step.label;
    }

    // Clearing the token removes its secret item and turns the label back.
    gtk_editable_set_text(GTK_EDITABLE(view->tokenEntry()), "");
    EXPECT_EQ(text(view->signInLabel()), "Connect GitHub");
    EXPECT_TRUE(iterateUntil([&] { return !secrets->load(welmora::publishTokenAccount(model->vaultID())); }));
    EXPECT_TRUE(iterateUntil([&] { return stored().branch == "pages"; }));

    // The note's marks, written into the note.
    model->editing().selectByPath("Hidden.md");
    ASSERT_TRUE(iterateUntil([&] { return usable(view->publishedCheck()); }));
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(view->publishedCheck())));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(view->enhanceButton(EnhanceMode::off))));
    gtk_check_button_set_active(GTK_CHECK_BUTTON(view->publishedCheck()), TRUE);
    EXPECT_TRUE(model->publishing().isCurrentNotePublished());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(view->enhanceButton(EnhanceMode::ai)), TRUE);
    EXPECT_EQ(model->publishing().currentEnhanceMode(), EnhanceMode::ai);
    EXPECT_EQ(vault.read("Hidden.md"), "---\npublished: true\nenhance: ai\n---\n# Hidden\n\nNot for the site.\n");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(view->enhanceButton(EnhanceMode::structure)), TRUE);
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(view->enhanceButton(EnhanceMode::ai))));
    EXPECT_EQ(model->publishing().currentEnhanceMode(), EnhanceMode::structure);

    // Another note shows its own marks.
    model->editing().selectByPath("Shown.md");
    ASSERT_TRUE(iterateUntil([&] { return gtk_check_button_get_active(GTK_CHECK_BUTTON(view->publishedCheck())); }));
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(view->enhanceButton(EnhanceMode::off))));
}

TEST_F(PublishViewTest, PublishesToTheFolderTheChooserNames) {
    start();
    ASSERT_TRUE(open(vault.path()));
    TempDir out;

    // Cancelled: nothing happens.
    g_signal_emit_by_name(view->publishButton(), "clicked");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, ChooserRequest::Kind::saveFile);
    EXPECT_EQ(asked[0].title, "Publish site");
    EXPECT_EQ(asked[0].proposedName, "_site");
    EXPECT_EQ(asked[0].startFolder, std::optional<std::filesystem::path>(model->vault()->root())) << "the vault's folder";
    EXPECT_EQ(model->publishing().publishStatus().kind, Kind::idle);
    EXPECT_FALSE(gtk_widget_get_visible(view->banner()));

    chooserAnswer = out / "_site";
    g_signal_emit_by_name(view->publishButton(), "clicked");
    // While the build runs, neither Publish nor Deploy can start another.
    EXPECT_EQ(model->publishing().publishStatus().kind, Kind::running);
    EXPECT_TRUE(shown(view->banner()));
    EXPECT_TRUE(shown(view->bannerSpinner()));
    EXPECT_EQ(text(view->bannerMessage()), "Building site\u2026");
    EXPECT_FALSE(usable(view->publishButton()));
    ASSERT_TRUE(finished());

    EXPECT_EQ(text(view->bannerMessage()), model->publishing().publishStatus().message);
    EXPECT_EQ(model->publishing().publishStatus().kind, Kind::success) << model->publishing().publishStatus().message;
    EXPECT_TRUE(text(view->bannerMessage()).starts_with("Built 1 pages (0 images) to ")) << text(view->bannerMessage());
    EXPECT_TRUE(fs::exists(out / "_site/index.html"));
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(view->bannerIcon())), "emblem-ok-symbolic");
    EXPECT_FALSE(gtk_widget_get_visible(view->bannerSpinner()));
    EXPECT_FALSE(gtk_widget_get_visible(view->liveSiteLink())) << "a folder build has no live site";
    EXPECT_TRUE(usable(view->publishButton()));
}

TEST_F(PublishViewTest, DeploysToGitHubAndShowsEachStatus) {
    TempDir githubRoot;
    welmora::testing::FakeGitHub github(githubRoot.path(), "octo", kToken);
    Variables variables;
    for (const std::string& entry : github.environment()) {
        const std::size_t equals = entry.find('=');
        variables[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    start(variables);
    ASSERT_TRUE(open(vault.path()));
    std::vector<PublishStatus> statuses;
    std::vector<std::string> messages;  // as the banner showed them
    welmora::Subscription subscription = model->publishing().observe([&](welmora::PublishingStore::Change change) {
        if (change != welmora::PublishingStore::Change::status) return;
        statuses.push_back(model->publishing().publishStatus());
        messages.push_back(text(view->bannerMessage()));
    });
    gtk_editable_set_text(GTK_EDITABLE(view->repoEntry()), "octo/site");
    gtk_editable_set_text(GTK_EDITABLE(view->tokenEntry()), kToken.c_str());
    ASSERT_TRUE(deployEnabled());

    // On another tab, the accelerator has nothing to start.
    ASSERT_TRUE(focusWindow());
    gtk_stack_set_visible_child_name(GTK_STACK(tabs), "other");
    ASSERT_TRUE(iterateUntil([&] { return !gtk_widget_get_mapped(view->widget()); }));
    EXPECT_FALSE(deployEnabled());
    gtk_widget_activate_action(GTK_WIDGET(window), "win.deploy", nullptr);
    welmora::testing::drainEvents();
    EXPECT_EQ(model->publishing().publishStatus().kind, Kind::idle);
    gtk_stack_set_visible_child_name(GTK_STACK(tabs), "publish");
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(view->widget()); }));
    // Enabled again once the view shows and the token typed above has been taken by the keyring,
    // whose answer comes back through the main loop.
    ASSERT_TRUE(iterateUntil([&] { return deployEnabled(); }));

    // Shift+Ctrl+D deploys; the Pages step waits, so the running state can be seen.
    github.holdPages();
    ASSERT_TRUE(welmora::testing::xdotool({"key", "shift+ctrl+d"}));
    ASSERT_TRUE(iterateUntil([&] { return github.pagesWaiting(); }));
    ASSERT_TRUE(iterateUntil([&] { return text(view->bannerMessage()) == "Publishing to octo/site\u2026"; }));
    EXPECT_TRUE(shown(view->bannerSpinner()));
    EXPECT_FALSE(usable(view->deployButton()));
    EXPECT_FALSE(usable(view->publishButton()));
    EXPECT_FALSE(deployEnabled());
    github.releasePages();
    ASSERT_TRUE(finished());

    const PublishStatus& done = model->publishing().publishStatus();
    ASSERT_EQ(done.kind, Kind::success) << done.message;
    const std::string commit = *model->publishing().publishConfig().lastCommit;
    EXPECT_EQ(messages, (std::vector<std::string>{"Building site\u2026", "Publishing to octo/site\u2026",
                                                  "Published 1 pages to octo/site (" + commit.substr(0, 7) + ")"}));
    EXPECT_EQ(statuses.size(), 3u);
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(view->bannerIcon())), "emblem-ok-symbolic");
    EXPECT_TRUE(deployEnabled());

    // The live site's link opens the https address.
    ASSERT_TRUE(shown(view->liveSiteLink()));
    EXPECT_STREQ(gtk_widget_get_tooltip_text(view->liveSiteLink()),
                 "Open the live site (Pages may take a minute to build on the first deploy)");
    EXPECT_TRUE(usable(view->liveSiteLink()));
    g_signal_emit_by_name(view->liveSiteLink(), "clicked");
    EXPECT_EQ(opened, std::vector<std::string>{"https://octo.github.io/site/"});

    // The last deploy: its date and the first 7 characters of its commit.
    ASSERT_TRUE(shown(view->lastDeployLabel()));
    EXPECT_EQ(text(view->lastDeployLabel()), *welmora::lastDeployText(model->publishing().publishConfig()));
    EXPECT_TRUE(text(view->lastDeployLabel()).ends_with(" \u00B7 " + commit.substr(0, 7)));

    // A second deploy that fails shows the warning and no link.
    gtk_editable_set_text(GTK_EDITABLE(view->tokenEntry()), "wrong");
    g_signal_emit_by_name(view->deployButton(), "clicked");
    ASSERT_TRUE(finished());
    EXPECT_EQ(model->publishing().publishStatus().kind, Kind::failure);
    EXPECT_TRUE(text(view->bannerMessage()).starts_with("Deploy failed: ")) << text(view->bannerMessage());
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(view->bannerIcon())), "dialog-warning-symbolic");
    EXPECT_FALSE(gtk_widget_get_visible(view->liveSiteLink()));
}

// GitHub's device-flow routes: a code whose text needs escaping, then authorization pending
// with an hour between polls, so the sign-in waits until the model goes.
TEST_F(PublishViewTest, SignInShowsTheCodeToEnter) {
    welmora::testing::LocalServer server;
    server.server().Post("/login/device/code", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"device_code":"dev","user_code":"AB<C>&D","verification_uri":")" + server.url("/login/device") +
                            R"(","interval":3600,"expires_in":900})",
                        "application/json");
    });
    server.server().Post("/login/oauth/access_token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"error":"authorization_pending"})", "application/json");
    });
    server.start();
    start({{"WELMORA_GITHUB_CLIENT_ID", "Iv1.0123456789abcdef"}, {"WELMORA_GITHUB_URL", server.url()}});
    ASSERT_TRUE(open(vault.path()));
    EXPECT_FALSE(gtk_widget_get_visible(view->userCodeLabel()));
    EXPECT_FALSE(gtk_widget_get_visible(view->signInSpinner()));

    g_signal_emit_by_name(view->signInButton(), "clicked");
    EXPECT_TRUE(shown(view->signInSpinner()));
    EXPECT_FALSE(usable(view->signInButton()));
    EXPECT_EQ(text(view->bannerMessage()), "Waiting for GitHub authorization\u2026");
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_visible(view->userCodeLabel()); }));
    EXPECT_EQ(text(view->userCodeLabel()), "Enter code AB<C>&D at 127.0.0.1:" + std::to_string(server.port()) + "/login/device");
    EXPECT_TRUE(gtk_label_get_selectable(GTK_LABEL(view->userCodeLabel())));
}

TEST(PublishTexts, LinksDatesAndCodes) {
    // Only https, or plain http on this machine, goes to the browser.
    struct Link {
        const char* address;
        bool opens;
    };
    const Link links[] = {
        {"https://octo.github.io/site/", true},
        {"HTTPS://octo.github.io/", true},
        {"http://127.0.0.1:8080/site/", true},
        {"http://octo.github.io/site/", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost/", false},
        {"javascript://octo.github.io/%0Aalert(1)", false},
        {"file:///etc/passwd", false},
        {"ftp://octo.github.io/", false},
        {"https:octo.github.io", false},
        {"", false},
    };
    for (const auto& l : links) EXPECT_EQ(welmora::mayOpenLiveSite(l.address), l.opens) << l.address;

    // The last-deploy line: both parts or none; the date in the locale and zone asked for.
    using Date = welmora::PublishConfig::Date;
    const Date when = Date(std::chrono::seconds(1767625440));  // 2026-01-05 15:04 UTC
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    struct Deploy {
        const char* name;
        std::optional<std::string> commit;
        std::optional<Date> at;
        const char* locale;
        const char* zone;
        std::optional<std::string> line;
    };
    const Deploy deploys[] = {
        {"American English in UTC", commit, when, "en_US", "UTC", "Last deploy: Jan 5, 2026, 3:04\u202FPM \u00B7 0123456"},
        {"German in Berlin", commit, when, "de_DE", "Europe/Berlin", "Last deploy: 05.01.2026, 16:04 \u00B7 0123456"},
        {"a short commit", "abc", when, "en_GB", "UTC", "Last deploy: 5 Jan 2026, 15:04 \u00B7 abc"},
        {"no commit", std::nullopt, when, "en_US", "UTC", std::nullopt},
        {"no time", commit, std::nullopt, "en_US", "UTC", std::nullopt},
    };
    for (const auto& d : deploys) {
        const welmora::PublishConfig config("id", "octo/site", "gh-pages", "t", d.commit, d.at);
        EXPECT_EQ(welmora::lastDeployText(config, d.locale, d.zone), d.line) << d.name;
    }

    // The code is escaped in the caption's markup.
    EXPECT_EQ(welmora::userCodeMarkup("AB<C>&D", "github.com/login/device"),
              "Enter code <b>AB&lt;C&gt;&amp;D</b> at github.com/login/device");
}

}  // namespace
