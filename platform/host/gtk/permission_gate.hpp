#pragma once
// Which commands the page may call. The back end's own commands are open to
// the page; a plug-in command ("plugin:<name>|<command>") runs only when it is
// granted. Either kind runs only for the window "main" showing the embedded
// page: content from anywhere else gets nothing.

#include <expected>
#include <string>
#include <string_view>

namespace qv::host::gtk {

struct Caller {
    std::string_view window_label;
    std::string_view origin;  // scheme://host of the calling document
};

class PermissionGate {
public:
    // `page_origin`: the origin the embedded page is served under.
    explicit PermissionGate(std::string page_origin);

    // Success, or the refusal text the page's call fails with.
    std::expected<void, std::string> check(std::string_view command, const Caller& caller) const;

    // Whether a plug-in command is in the page's grants ("plugin:store|get").
    static bool granted(std::string_view command);

    const std::string& page_origin() const { return page_origin_; }

private:
    std::string page_origin_;
};

// The origin ("scheme://host[:port]") of an absolute URL; empty when none.
std::string origin_of(std::string_view url);

}  // namespace qv::host::gtk
