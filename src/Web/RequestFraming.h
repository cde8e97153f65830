// Strict framing of an HTTP request head, so that the node and any proxy in
// front of it can never disagree on where a request ends. cpp-httplib is
// lenient here: it reads the first Content-Length with strtoull (so "+2",
// "0x2" and "-1" pass as numbers) and skips header lines it cannot parse.
//
// Requires nothing; a pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelto {

// AHead: the request line and header lines as received, each ending in CR LF,
// up to and including the empty line that ends the head. Returns 0 when the
// head is well framed, else the status to refuse it with at once:
//  400  a NUL, or a CR or LF that does not end a line; a header line without
//       a colon, with an empty name or a blank or tab in its name, or folded
//       (beginning with a blank or a tab); a Content-Length that is not plain
//       decimal digits; two Content-Lengths that differ;
//  413  a negative Content-Length, or one above AMaxBody.
int CheckRequestFraming(std::string_view AHead, size_t AMaxBody);

}  // namespace kelto
