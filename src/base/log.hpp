#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::base {

// The one process-wide log. Each entry is "YYYY/MM/DD HH:MM:SS message" in
// local time, is one line whatever the message holds (its control bytes
// and broken UTF-8 written as escapes: base/log_text.hpp), ends with a line
// feed and is written with a single write, so entries from concurrent
// threads never interleave: to a file opened for appending the kernel keeps
// each write whole, anywhere else the log's lock is held around it.
// It writes to standard error until the application points it at a file.
namespace processlog {

void write(std::string_view message);

// Formats an entry now, time stamp included, and writes it together with the
// next entry this thread writes, in the same write: for a pair of lines a
// few microseconds apart, one system call in place of two. The thread must
// write again soon; nothing else sees the held entry until it does.
void hold(std::string_view message);

// Sends every later entry to the descriptor; -1 goes back to standard error.
// The caller owns the descriptor and keeps it open while it is in use: once
// this returns, no write uses the one before it.
void setDestination(int fd);
int destination();

// Entries that could not be written whole (a full disk, a reader that went
// away), counted since the process started. The first failure of each
// destination other than standard error is told on standard error; one of
// standard error itself can only be counted.
uint64_t writeErrors();

}  // namespace processlog
}  // namespace kestrova::base
