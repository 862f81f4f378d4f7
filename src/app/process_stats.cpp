#include "app/process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::app {
namespace {

// Plain reads rather than iostreams: those bring the locale machinery into
// the program, some hundreds of kilobytes touched at every start.
std::string slurp(const char* path) {
  std::string s;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return s;
}

// The words of `s`, split at white space.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The fields of /proc/self/stat after the command name, which may itself
// hold spaces and parentheses: fields[0] is the state (field 3).
std::vector<std::string> statFields() {
  std::string s = slurp("/proc/self/stat");
  size_t close = s.rfind(')');
  if (close == std::string::npos) return {};
  return words(std::string_view(s).substr(close + 1));
}

std::optional<uint64_t> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (*end) return std::nullopt;
  return v;
}

std::optional<uint64_t> bootTime() {
  const std::string stat = slurp("/proc/stat");
  std::string_view rest = stat;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.starts_with("btime ")) return number(std::string(line.substr(6)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::nullopt;
  uint64_t n = 0;
  const std::string own = std::to_string(::dirfd(d));  // the listing's own descriptor is no one's
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != own) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats p;
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::vector<std::string> f = statFields();
  // Field n of stat(5) is f[n - 3].
  auto field = [&f](size_t n) { return n - 3 < f.size() ? number(f[n - 3]) : std::nullopt; };
  if (auto v = field(20)) p.threads = *v;
  if (auto v = field(23)) p.virtualBytes = *v;
  if (auto v = field(24); v && page > 0) p.residentBytes = *v * static_cast<uint64_t>(page);
  if (ticks > 0) {
    auto user = field(14), sys = field(15);
    if (user && sys) p.cpuSeconds = static_cast<double>(*user + *sys) / static_cast<double>(ticks);
    auto start = field(22);
    auto boot = bootTime();
    if (start && boot)
      p.startTimeSeconds =
          static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(ticks);
  }
  p.openFds = openFds();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) p.maxFds = lim.rlim_cur;
  return p;
}

}  // namespace kestrova::app
