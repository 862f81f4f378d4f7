#pragma once

#include <string_view>

namespace kestrova::base {

// The one process-wide log. Each entry is "YYYY/MM/DD HH:MM:SS message" in
// local time, ends with a line feed and is written with a single write while
// the log's lock is held, so entries from concurrent threads never interleave.
// It writes to standard error until the application points it at a file.
namespace processlog {

void write(std::string_view message);

// Sends every later entry to the descriptor; -1 goes back to standard error.
// The caller owns the descriptor and keeps it open while it is in use.
void setDestination(int fd);
int destination();

}  // namespace processlog
}  // namespace kestrova::base
