/*
 * Builds the editor web view's page as one string: a style block (a full-height editor, the
 * read-only notice's layout when there is one, then the appearance's overrides), the cm6.js bundle
 * by its asset address, and an inline script that creates the editor from JSON-encoded text, names
 * and tags. Each editor callback posts to the host through `post`, which stamps the current
 * `version`. That number lives in the script's closure, and welmoraSetContent may replace it.
 */
#include "kit/pages/editor_page.hpp"

#include "kit/markdown/html_escape.hpp"
#include "kit/pages/resources.hpp"
#include "kit/support/json_script.hpp"

#include <nlohmann/json.hpp>

namespace welmora::EditorPage {

std::string render(std::string_view content, const std::vector<std::string>& noteNames,
                   const std::vector<std::string>& tags, const std::optional<Appearance>& appearance,
                   const std::optional<std::string>& readOnlyNotice, std::int64_t version,
                   const std::optional<Place>& place) {
    // Every value goes through the script-safe encoder: no note text or name can end the
    // script element or open a comment inside it.
    std::string contentJSON = jsonForScript(nlohmann::json(std::string(content)));
    // Names and tags become JSON arrays, passed as the editor's `notes` and `tags` options.
    std::string namesJSON = jsonForScript(nlohmann::json(noteNames));
    std::string tagsJSON = jsonForScript(nlohmann::json(tags));

    std::string page;
    // The page is the content plus fixed markup, so 2048 extra bytes leave room for the markup
    // around a typical note.
    page.reserve(content.size() + 2048);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"color-scheme\" content=\"light dark\">\n"
            "<style>html, body { height: 100%; margin: 0; } #editor, .cm-editor { height: 100vh; }\n";
    // The notice above a read-only editor, which takes the rest of the height.
    if (readOnlyNotice)
        page += "body.read-only { display: flex; flex-direction: column; }\n"
                "body.read-only #editor { flex: 1; min-height: 0; } body.read-only .cm-editor { height: 100%; }\n"
                "#read-only-notice { padding: 8px 12px; font: menu; background: #fdf3d0; color: #3d3000; "
                "border-bottom: 1px solid #d8c27a; }\n"
                "@media (prefers-color-scheme: dark) { #read-only-notice { background: #4a3f14; color: #fdf3d0; "
                "border-color: #6e5f22; } }\n";
    // Written after the base rules in the same style element, so that under the cascade its rules
    // come later.
    if (appearance) page += appearance->editorCSS();
    page += "</style>\n<script src=\"";
    page += Resources::assetURL("cm6.js");
    page += "\"></script>\n</head>\n";
    if (readOnlyNotice) {
        page += "<body class=\"read-only\">\n<div id=\"read-only-notice\" role=\"status\">";
        // The notice is written as element text rather than into the script, so it takes HTML
        // escaping, not the script encoder.
        page += HTML::escape(*readOnlyNotice);
        page += "</div>\n";
    } else {
        page += "<body>\n";
    }
    page += "<div id=\"editor\"></div>\n<script>\n(function () {\n"
            "    var dark = window.matchMedia(\"(prefers-color-scheme: dark)\").matches;\n"
            "    var version = ";
    // Written as a plain decimal literal: version 42 gives "var version = 42;".
    page += std::to_string(version);
    page += ";\n"
            "    function post(msg) { msg.version = version; window.webkit.messageHandlers.editor.postMessage(msg); }\n"
            "    window.WelmoraEditor.create(document.getElementById(\"editor\"), ";
    page += contentJSON;
    page += ", {\n        dark: dark,\n        notes: ";
    page += namesJSON;
    page += ",\n        tags: ";
    page += tagsJSON;
    // Only the flag reaches the editor; the notice text stays in the HTML above it.
    page += readOnlyNotice ? ",\n        readOnly: true" : "";
    // Four integer fields, e.g. anchor 5, head 9, top 0, offset 12 gives "place: { anchor: 5,
    // head: 9, top: 0, offset: 12 }".
    if (place) {
        page += ",\n        place: { anchor: " + std::to_string(place->anchor) + ", head: " + std::to_string(place->head) +
                ", top: " + std::to_string(place->top) + ", offset: " + std::to_string(place->offset) + " }";
    }
    // `post` reads `version` when each message is sent, so after welmoraSetContent(c, 3) every
    // later message carries 3. A call without a numeric second argument keeps the old number.
    page += ",\n"
            "        onChange: function (c) { post({ type: \"change\", content: c }); },\n"
            "        onSave: function (c) { post({ type: \"save\", content: c }); },\n"
            "        onFocus: function () { post({ type: \"focus\" }); },\n"
            "        onBlur: function () { post({ type: \"blur\" }); },\n"
            "        onWikilink: function (t) { post({ type: \"wikilink\", target: t }); },\n"
            "        onNotesWanted: function () { post({ type: \"notes\" }); },\n"
            "        onPlace: function (p) { post({ type: \"place\", anchor: p.anchor, head: p.head, top: p.top, offset: p.offset }); },\n"
            "    });\n"
            // Two animation frames: the second begins once the first, which drew the text, is done.
            "    requestAnimationFrame(function () { requestAnimationFrame(function () { post({ type: \"drawn\" }); }); });\n"
            "    window.welmoraSetContent = function (c, v) {\n"
            "        if (typeof v === \"number\") version = v;\n"
            "        window.WelmoraEditor.setContent(c);\n"
            "    };\n"
            "})();\n</script>\n</body>\n</html>";
    return page;
}

}  // namespace welmora::EditorPage
