// The command table: one line per command word. A command whose handler is not written yet
// answers "welmora: <command> is not available yet" with status 2. To add one, include its
// header here and put parseThenRun<parseXOptions, runX> into its line.
#include "cli/cli.hpp"
#include "cli/deploy_command.hpp"
#include "cli/ingest_command.hpp"
#include "cli/lint_command.hpp"
#include "cli/publish_command.hpp"
#include "cli/serve_command.hpp"
#include "cli/slides_command.hpp"
#include "cli/wiki_command.hpp"

namespace welmora::WelmoraCLI {

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"serve", parseThenRun<parseServeOptions, runServe>, true},
        {"serve-site", parseThenRun<parseServeSiteOptions, runServeSite>, true},
        {"publish", parseThenRun<parsePublishOptions, runPublish>, false},
        {"deploy", parseThenRun<parseDeployOptions, runDeploy>, false},
        {"wiki", parseThenRun<parseWikiOptions, runWiki>, false},
        {"ingest", parseThenRun<parseIngestOptions, runIngest>, false},
        {"slides", parseThenRun<parseSlidesOptions, runSlides>, false},
        {"lint", parseThenRun<parseLintOptions, runLint>, false},
    };
    return table;
}

}  // namespace welmora::WelmoraCLI
