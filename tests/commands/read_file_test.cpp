// read_file_base64: the encoding, small files, and the refusals that keep a
// FIFO, an endless device or many reads at once from hanging the task or
// exhausting memory.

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
    auto r = commands::read_file_base64_with_limit(c.path.string(), 10, commands::ByteBudget(1000));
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

TEST(ByteBudget, LeasesShareOneLimit) {
  commands::ByteBudget budget(10);
  auto a = budget.lease();
  auto b = budget.lease();
  EXPECT_TRUE(a.grow(6));
  EXPECT_FALSE(b.grow(5));  // 11 > 10: refused, nothing taken
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_TRUE(b.grow(4));
  EXPECT_FALSE(a.grow(1));
  EXPECT_FALSE(b.grow(UINT64_MAX));  // no wrap-around
  {
    auto moved = std::move(a);
    EXPECT_EQ(budget.in_flight(), 10u);
  }
  EXPECT_EQ(budget.in_flight(), 4u);  // the moved lease gave its 6 back once
  EXPECT_TRUE(b.grow(6));
}

// The file's bytes and its Base64 text are held against the budget while the
// command runs; a read that would go past it is refused with the figures.
TEST(ReadFileBase64, ReadsInProgressShareABudget) {
  TempDir dir;
  fs::path ten = dir.path() / "ten.bin";
  std::ofstream(ten, std::ios::binary) << std::string(10, 'y');
  commands::ByteBudget budget(40);  // 10 bytes + 16 characters of text = 26

  auto other = budget.lease();
  ASSERT_TRUE(other.grow(20));
  auto refused = commands::read_file_base64_with_limit(ten.string(), 100, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<std::string>(),
            "Failed to read file '" + ten.string() +
                "': reads in progress hold 30 of the 40 bytes allowed at once; this one needs 16 more");
  EXPECT_EQ(budget.in_flight(), 20u);  // the refused call gave back what it took

  other = budget.lease();
  auto r = commands::read_file_base64_with_limit(ten.string(), 100, budget);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get<std::string>(), "eXl5eXl5eXl5eQ==");
  EXPECT_EQ(budget.in_flight(), 0u);

  // The command draws on the one process-wide budget.
  Harness h(dir.path());
  auto global = commands::read_file_base64_budget();
  EXPECT_EQ(global.limit(), commands::kReadFileBase64InFlightBytes);
  auto most = global.lease();
  ASSERT_TRUE(most.grow(global.limit() - global.in_flight() - 5));
  auto through = h.call("read_file_base64", nlohmann::json{{"path", ten.string()}});
  ASSERT_FALSE(through.ok);
  EXPECT_NE(through.value.get<std::string>().find("reads in progress hold"), std::string::npos) << through.value;
}

}  // namespace
}  // namespace vorn::testing
