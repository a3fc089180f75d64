#pragma once
// The style sheet every HTML page of the publisher embeds.
#include <string_view>

namespace publishing {

enum class StyleVariant {
  Pages,    // the listing and the service information page: body without margins
  Failure,  // the publisher's error page
};

// The whole <style> element, each line ending in CR LF.
std::string_view publisher_style_sheet(StyleVariant variant);

}  // namespace publishing
