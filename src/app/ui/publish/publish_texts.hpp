#pragma once
// The publish tab's texts made from data: the last-deploy line, the sign-in code caption, and
// which live-site addresses the status banner's link may open.
#include "kit/publish/publish_settings.hpp"

#include <optional>
#include <string>

namespace welmora {

// "Last deploy: " + date + " · " + the commit's first 7 characters; nothing unless both the
// deploy time and the commit are known. The date is the medium date and short time of `locale`
// in `timeZone`; empty names take the user's (the locale of dates, the system's zone).
std::optional<std::string> lastDeployText(const PublishConfig& config, const std::string& locale = "",
                                          const std::string& timeZone = "");

// The sign-in caption as Pango markup: "Enter code <b>code</b> at " + the device page, both
// escaped, so whatever the server sent shows as text.
std::string userCodeMarkup(const std::string& code, const std::string& devicePage);

// The live-site link opens only an https address, or plain http on 127.0.0.1 (a server of this
// machine); any other address is a page a browser must not be sent to from here.
bool mayOpenLiveSite(const std::string& address);

}  // namespace welmora
