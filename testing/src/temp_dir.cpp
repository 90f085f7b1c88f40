/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it with its
 * contents on destruction, where errors are dropped because a destructor must not throw.
 */
#include "testkit/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder like " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testkit
