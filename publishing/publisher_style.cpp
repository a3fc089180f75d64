/*
 * Holds the style element as two compile-time strings and returns one of them by variant. Both are
 * glued from the same opening and the same rule list, so a change to a shared rule reaches the
 * ordinary pages and the error page alike. The body rule alone differs and stands between those
 * two parts.
 */
#include "publishing/publisher_style.h"

namespace publishing {
namespace {

// Macros are used here because adjacent string literals join at compile time, which string_view
// constants cannot do. The leading and trailing quotes belong to each piece, so TARVEL_FONT can
// stand in the middle of a rule.
#define TARVEL_FONT "font-family: Verdana, Arial, Helvetica, sans-serif;"
#define TARVEL_STYLE_OPEN "<style type=\"text/css\"><!--\r\n"
// The last piece closes the HTML comment and the style element that TARVEL_STYLE_OPEN begins, so
// the two macros must be used as a pair. The registered types table alternates TblRow1 and
// TblRow0, and the class names here must match those the page builders write.
#define TARVEL_STYLE_RULES                                                                          \
  "h1 {color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;}\r\n"                \
  "h2 {color: #333333; font-size: 14pt; font-style: normal; font-weight: bold;}\r\n"                \
  "h3 {color: #333333; font-size: 12pt; font-style: normal; font-weight: bold;}\r\n"                \
  ".h1Style {color: #333333; font-size: 18pt; font-style: normal; font-weight: bold;}\r\n"          \
  ".TblRow {color: #333333; " TARVEL_FONT " font-size: 10pt; font-weight: normal;}\r\n"             \
  ".TblRow1 {color: #333333; background-color: #f5f5dc; " TARVEL_FONT                              \
  " font-size: 9pt; font-weight: normal;}\r\n"                                                      \
  ".TblRow0 {color: #333333; background-color: #d9d4aa; " TARVEL_FONT                              \
  " font-size: 9pt; font-weight: normal;}\r\n"                                                      \
  ".TblHdr {color: #CCCC99; background-color: #333333; " TARVEL_FONT                               \
  " font-size: 10pt; font-weight: bold; text-align: center;}\r\n"                                   \
  ".IntfName {color: #660000; " TARVEL_FONT " font-size: 10pt; font-weight: bold;}\r\n"             \
  ".MethName {color: #333333; " TARVEL_FONT                                                        \
  " font-size: 8pt; font-weight: bold; text-decoration: none;}\r\n"                                 \
  ".ParmName {color: #333333; " TARVEL_FONT " font-size: 8pt; text-decoration: none;}\r\n"          \
  ".Namespace {color: #333333; " TARVEL_FONT " font-size: 9pt; font-style: italic;}\r\n"            \
  ".WSDL {color: #990000; " TARVEL_FONT " font-size: 8pt; font-weight: bold;}\r\n"                  \
  ".MainBkgnd {background-color : #d9d4aa;}\r\n"                                                    \
  ".Info {" TARVEL_FONT " font-size: 12pt; font-weight: bold;}\r\n"                                 \
  ".NavBar {color: #660000; background-color: #f5f5dc; " TARVEL_FONT                               \
  " font-size: 8pt; font-weight: bold; text-decoration: none;}\r\n"                                 \
  ".Off {color: #A0A0A0;}\r\n"                                                                      \
  ".Tip {color: #666666; font-family : Verdana, Arial, Helvetica, sans-serif; font-weight : "       \
  "normal; font-size : 9pt;}\r\n"                                                                   \
  "--></style>\r\n"

// The three zero margins let the full-width title bar reach the window edges.
constexpr std::string_view kPages =
    TARVEL_STYLE_OPEN
    "body {" TARVEL_FONT " font-size: 9pt; margin-left: 0px; margin-top: 0px; margin-right: 0px;}\r\n"
    TARVEL_STYLE_RULES;

// Same order as kPages, but the body keeps the browser's default margins.
constexpr std::string_view kFailure =
    TARVEL_STYLE_OPEN "body {" TARVEL_FONT " font-size: 9pt;}\r\n" TARVEL_STYLE_RULES;

#undef TARVEL_STYLE_RULES
#undef TARVEL_STYLE_OPEN
#undef TARVEL_FONT

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and may be kept without
// a copy. A value other than Pages gets the failure sheet.
std::string_view publisher_style_sheet(StyleVariant variant) {
  return variant == StyleVariant::Pages ? kPages : kFailure;
}

}  // namespace publishing
