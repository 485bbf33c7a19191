// The fleet page: its HTML, style and script, all served by qvctl itself (no other host is
// reached). The script reads /api/fleet and draws the table and the plots (SVG) itself.
#pragma once

namespace qvctl {

extern const char kFleetPageHtml[];
extern const char kFleetPageCss[];
extern const char kFleetPageScript[];

}  // namespace qvctl
