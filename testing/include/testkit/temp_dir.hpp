// A fresh folder under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

class TempDir {
 public:
  // Makes "<tmp>/<prefix>.XXXXXX"; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view prefix = "testkit");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the folder.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
