// A fresh directory for one test, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace ze::testing {

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place. On failure the test gets a non-fatal failure and path_
  // keeps the unfilled template.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zirn-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ze::testing
