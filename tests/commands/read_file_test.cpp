// read_file_base64: the encoding, small files, and the refusals that keep a
// FIFO or an endless device from hanging the task or exhausting memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "commands/harness.hpp"
#include "commands/read_file_base64.hpp"

namespace vorn::testing {
namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(commands::base64_encode(in), out);
}

TEST(ReadFileBase64, SmallFileThroughTheDispatcher) {
  TempDir dir;
  Harness h(dir.path());
  std::ofstream(dir.path() / "three.bin", std::ios::binary) << "abc";
  auto r = h.call("read_file_base64", nlohmann::json{{"path", (dir.path() / "three.bin").string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "YWJj");
}

TEST(ReadFileBase64, Refusals) {
  TempDir dir;
  fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path big = dir.path() / "big.bin";
  std::ofstream(big, std::ios::binary) << std::string(11, 'x');
  fs::path exact = dir.path() / "ten.bin";
  std::ofstream(exact, std::ios::binary) << std::string(10, 'y');

  struct Case {
    fs::path path;
    const char* reason;  // empty: success
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {dir.path(), "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "file is larger than the limit of 10 bytes"},
      {dir.path() / "missing", "No such file or directory"},
      {exact, ""},
  };
  for (const auto& c : cases) {
    auto r = commands::read_file_base64_with_limit(c.path.string(), 10);
    if (*c.reason == '\0') {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(r->get<std::string>().size(), 16u);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().get<std::string>(), "Failed to read file '" + c.path.string() + "': " + c.reason);
  }
  EXPECT_EQ(commands::kReadFileBase64MaxBytes, 268435456u);
}

}  // namespace
}  // namespace vorn::testing
