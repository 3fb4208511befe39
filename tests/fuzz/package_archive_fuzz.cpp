// Fuzz target for plugin packages: the ZIP reader (listing and reading every
// member), the package digest, and extraction into a temporary root, with
// small caps. Whatever the input, nothing may be written outside the
// extraction folder, and nothing may stay behind once it is dropped.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/package_archive.hpp"
#include "install/packaging.hpp"
#include "install/verification.hpp"

namespace {

namespace fs = std::filesystem;
namespace pk = vorn::plugins::packaging;

constexpr pk::PackageLimits kLimits{.max_file_bytes = 1 << 20, .max_uncompressed_bytes = 4 << 20, .max_members = 256};

const fs::path& root() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "vorn-package-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return fs::path(pattern);
  }();
  return dir;
}

std::size_t entries_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = root() / "input.vpz";
  {
    std::ofstream f(input, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (auto archive = pk::PackageArchive::open(input, kLimits)) {
    for (std::size_t i = 0; i < archive->members().size(); ++i) {
      (void)archive->read(i, [](std::span<const std::byte>) -> vorn::Result<void, std::string> { return {}; });
    }
  }
  (void)vorn::plugins::package_digest(input, kLimits);
  {
    auto extracted = pk::extract_package(input, false, kLimits);
    (void)extracted;
  }
  // Only the input and the (now empty) private parent remain.
  if (entries_below(root()) != 2) std::abort();
  return 0;
}
