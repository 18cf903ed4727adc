#pragma once
// The content security policy sent with the page's documents.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::host::gtk {

// Service origins the page talks to ("https://api.example.com"), read from a
// blank- or comma-separated list. Entries that are not plain http(s)/ws(s)
// origins are dropped, so a setting can never widen the policy beyond them.
std::vector<std::string> parse_service_origins(std::string_view list);

// The page's own origin for everything; the service origins (with their
// WebSocket counterparts) for connections, images and media; data: and blob:
// URLs for images and fonts; no frames, objects or plug-ins.
std::string content_security_policy(std::string_view page_origin, std::span<const std::string> service_origins);

}  // namespace qv::host::gtk
