/*
 * Gives the store tests byte-exact file access and a ready-made plugin entry, so a test can plant
 * a registry file, run the store and compare what it left.
 */
#include "test_support.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace store_test {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so an empty result does not prove the
// file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string fixture(const std::string& name) { return read_file(fs::path(VORN_STORE_FIXTURES) / name); }

vorn::plugins::ManagedPlugin make_plugin(const std::string& id, const fs::path& dir) {
  vorn::plugins::ManagedPlugin p;
  p.id = id;
  p.name = id;
  p.version = "1.0.0";
  p.platform = "linux";
  p.arch = "x64";
  p.install_date = "2024-05-01T10:00:00+00:00";
  p.paths.active = dir;
  return p;
}

}  // namespace store_test
