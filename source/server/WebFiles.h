#pragma once

// The page varnquery-serve serves at /, built into the executable from
// source/server/web/ so that it needs no files of its own at run time.

#include <string_view>

namespace varnquery::server {

struct WebFile {
    std::string_view name; // "index.html", "app.js", "style.css"
    std::string_view content_type;
    std::string_view content;
};

// The file of that name; null for any other name.
[[nodiscard]] const WebFile* find_web_file(std::string_view name);

} // namespace varnquery::server
