#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::base {

struct EmbeddedFile {
  std::string_view path;  // "dir/name"
  std::string_view data;
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// A read-only file tree compiled into the program (see cmake/embed.cmake).
class EmbeddedFS {
 public:
  constexpr explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The entries directly inside `dir`, in ascending byte order of their
  // names; nullopt when the tree has no such directory.
  std::optional<std::vector<DirEntry>> readDir(std::string_view dir) const;

  // A file's bytes, whole; nullopt when there is no such file.
  std::optional<std::string_view> readFile(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace kestrova::base
