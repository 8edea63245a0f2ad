// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes, also when the test fails half-way.
#pragma once

#include <filesystem>
#include <string_view>

namespace qoz::test_support {

class TempDir {
 public:
  // The folder's name starts with `prefix`; a failure to create it throws.
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // Writes `data` to the file `name` in the folder (replacing it) and answers its path.
  std::filesystem::path write(std::string_view name, std::string_view data) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qoz::test_support
