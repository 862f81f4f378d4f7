#pragma once

// The text of a log entry as it reaches the file. Much of what the log shows
// comes from outside: answer bodies of the analytics server, a client's
// arguments and URIs, error texts quoting either. Whatever those bytes are,
// an entry stays one line, and nothing in it can move a terminal's cursor,
// change its colours or cut a log shipper's record short.

#include <string>
#include <string_view>

namespace kestrova::base {

// Appends `text` to `out` with every byte that could break the line or act
// on a viewer written as a visible escape:
// - line feed, carriage return and tab as \n, \r and \t; every other byte
//   below 0x20, and DEL, as \xNN (\x00, \x1b, \x7f);
// - a byte that does not begin a valid UTF-8 sequence as \xNN, so a
//   terminal or a shipper that decodes UTF-8 never meets a broken one;
// - the C1 controls U+0080 to U+009F (some terminals take U+009B for an
//   escape sequence's introducer, U+0085 is a line break to some readers)
//   and the line and paragraph separators U+2028 and U+2029 (a line break
//   to editors and JSON-minded viewers) as \uNNNN.
// Hex digits are lower case. Everything else, valid UTF-8 text included,
// is copied as it is; a backslash too, so the JSON that many entries quote
// reads as the client sent it, and a \n in the log means a line feed
// whether the client escaped it or the log did.
void appendLogText(std::string& out, std::string_view text);

}  // namespace kestrova::base
