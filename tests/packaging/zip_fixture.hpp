/*
 * Gives packaging tests an isolated set of folders and repeatable input. SetUp remembers two
 * environment variables and points them into a fresh temporary folder, and TearDown puts them
 * back. Tests then write packages through the fixture, run the code under test, and compare the
 * sentinel folder's listing or contents to see that nothing leaked out. The environment belongs to
 * the whole process, so tests using it cannot overlap within one process.
 */
#pragma once
// The packaging tests' fixture: a private TMPDIR per test, a sentinel
// folder that no extraction may touch, and package files made from the
// ZIP writer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "install/package_archive.hpp"
#include "temp_dir.hpp"
#include "zip_writer.hpp"

namespace vorn::packaging_test {

namespace fs = std::filesystem;
namespace pk = plugins::packaging;

// A deterministic, partly compressible payload.
inline std::string payload(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Every third byte is the generator's top eight bits; the others are letters that advance
    // every seven positions, so index 1 gives 'a' and index 8 gives 'b'.
    s[i] = (i % 3 == 0) ? static_cast<char>(x >> 24) : static_cast<char>('a' + (i / 7) % 26);
  }
  return s;
}

// Sorted because directory order is unspecified; a folder that cannot be opened yields an empty
// list.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own TMPDIR and runtime folder (XDG_RUNTIME_DIR), so
// the private parent is <tmp>/runtime/vorn-plugin-temp and nothing else
// shares it.
class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, as a later setenv may invalidate getenv's pointer.
    old_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    old_runtime_ =
        std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    fs::create_directories(runtime());
    // Sets exactly 0700, whatever the umask left.
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    fs::create_directories(sentinel());
    write_file(sentinel() / "keep", "keep");
  }
  void TearDown() override {
    // An unset variable is removed again, not set to empty.
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    if (old_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::path runtime() const { return tmp_.path() / "runtime"; }
  fs::path scratch() const { return tmp_.path() / "scratch"; }
  fs::path sentinel() const { return tmp_.path() / "sentinel"; }
  fs::path parent() const { return runtime() / "vorn-plugin-temp"; }
  // Calls with the same name share one path, so packages needed side by side must be named apart.
  fs::path package(const std::string& bytes, const std::string& name = "pkg.vpz") {
    const fs::path p = tmp_.path() / "in" / name;
    write_file(p, bytes);
    return p;
  }
  static std::map<std::string, std::string> plugin_files() {
    return {{"manifest.json", manifest_json("fixture")},
            {"plugin.so", payload(70000, 1)},
            {"lib/data.bin", payload(200000, 2)},
            {"typescript/index.js", "export const x = 1;\n"}};
  }

  test_support::TempDir tmp_{"vorn-packaging-test"};
  std::optional<std::string> old_tmp_;
  std::optional<std::string> old_runtime_;
};

}  // namespace vorn::packaging_test
