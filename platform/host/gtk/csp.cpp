/*
 * Turns a settings list into the Content-Security-Policy text that limits what the page may load
 * and connect to. parse_service_origins cuts the list up and keeps the entries plain_origin
 * accepts; content_security_policy writes the origins it is given into the directives without
 * escaping. It therefore relies on that filter, since a blank or semicolon inside an origin would
 * begin a new source or directive.
 */
#include "platform/host/gtk/csp.hpp"

#include <algorithm>
#include <cctype>

namespace qv::host::gtk {
namespace {

bool plain_origin(std::string_view s) {
    std::string_view rest;
    for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) {
        if (s.starts_with(scheme)) rest = s.substr(scheme.size());
    }
    if (rest.empty()) return false;
    return std::ranges::all_of(rest, [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == ':'; });
}

void add_unique(std::vector<std::string>& v, std::string s) {
    if (std::ranges::find(v, s) == v.end()) v.push_back(std::move(s));
}

}  // namespace

std::vector<std::string> parse_service_origins(std::string_view list) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < list.size()) {
        const auto end = list.find_first_of(" ,\t\n", i);
        // The comma and blank in "a, b" enclose an empty item, which plain_origin drops.
        auto item = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        while (item.ends_with('/')) item.remove_suffix(1);
        if (plain_origin(item)) add_unique(out, std::string(item));
        if (end == std::string_view::npos) break;
        i = end + 1;
    }
    return out;
}

std::string content_security_policy(std::string_view page_origin, std::span<const std::string> service_origins) {
    std::vector<std::string> connect;
    std::string fetchable;
    for (const auto& origin : service_origins) {
        add_unique(connect, origin);
        if (origin.starts_with("https://")) add_unique(connect, "wss://" + origin.substr(8));
        if (origin.starts_with("http://")) add_unique(connect, "ws://" + origin.substr(7));
        // ws and wss origins fail this test: they may be connected to, but not used for images or
        // media.
        if (origin.starts_with("http")) fetchable += " " + origin;
    }
    std::string connect_list;
    for (const auto& c : connect) connect_list += " " + c;
    const std::string self = "'self' " + std::string(page_origin);
    std::string csp;
    csp += "default-src " + self + ";";
    csp += " script-src " + self + ";";
    csp += " style-src " + self + " 'unsafe-inline';";
    csp += " img-src " + self + " data: blob:" + fetchable + ";";
    csp += " media-src " + self + " blob:" + fetchable + ";";
    csp += " font-src " + self + " data:;";
    csp += " connect-src " + self + connect_list + ";";
    csp += " frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
    return csp;
}

}  // namespace qv::host::gtk
