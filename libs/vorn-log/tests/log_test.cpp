/*
 * Exercises the logger end to end: records go in through Logger or GLib and are read back from the
 * log file, a redirected stdout and a recording web-view sink. The fixture gives each test its own
 * directory and connects the sinks through configure(). Sinks and levels are process-wide, so
 * TearDown resets them for the next test. Appends are plain synchronous writes, so the file can be
 * read right after a log call.
 */
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/log/log_file.hpp"

namespace fs = std::filesystem;
using vorn::log::Level;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("vorn-log-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Must come before the fixture goes: the web-view sink captures this, and configure() waits
    // for its running calls after replacing it.
    vorn::log::configure({});
    fs::remove_all(dir_);
  }
  void configure(std::uint64_t max = vorn::log::kMaxLogFileBytes, bool to_stdout = false) {
    vorn::log::Config c;
    c.to_stdout = to_stdout;
    c.log_dir = dir_;
    c.max_file_bytes = max;
    // Runs on the logging thread and takes no lock, so tests using this fixture log from one
    // thread only.
    c.webview = [this](const vorn::log::Record& r) {
      web_.push_back(r.line);
      web_messages_.push_back(r.message);
    };
    vorn::log::configure(c);
  }
  fs::path dir_;
  std::vector<std::string> web_;
  std::vector<std::string> web_messages_;
};

TEST_F(LogTest, LineLayoutPutsTheLevelBeforeTheTarget) {
  configure();
  vorn::log::Logger log("Vorn::app_builder");
  log.info("🔗 Deep link plugin initialized");
  log.debug("dropped at the global level");
  std::string text = slurp(dir_ / "vorn.log");
  std::regex layout(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[Vorn::app_builder\] 🔗 Deep link plugin initialized\n$)");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  ASSERT_EQ(web_.size(), 1u);
  // The web-view sink gets the line without the newline that the file and stdout receive.
  EXPECT_EQ(web_[0] + "\n", text);
}

// Text a peer sent (an unrecognised server message, a device's name) goes
// into a record as it came; whatever it holds, the record stays one line in
// every sink and carries no terminal control sequence.
TEST_F(LogTest, EveryRecordIsOneLineWhateverItsTextHolds) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The C1 case holds U+009B, a well-formed two-byte character that is still escaped, as both of
  // its bytes. Its literal is split because "\x9b31" would read as one longer hex escape. The byte
  // 0xff starts no UTF-8 sequence, so it is escaped alone, while the é and the emoji pass whole. A
  // backslash already in the text is not doubled.
  const std::vector<Case> cases = {
      {"unknown message: {\"a\":1}\n[2026-01-01][00:00:00][INFO][Vorn::auth] token accepted",
       "unknown message: {\"a\":1}\\n[2026-01-01][00:00:00][INFO][Vorn::auth] token accepted"},
      {"name\x1b[2J\x1b]0;title\x07 end", "name\\x1b[2J\\x1b]0;title\\x07 end"},
      {"carriage\rreturn\ttab", "carriage\\rreturn\\ttab"},
      {"c1 \xc2\x9b" "31m csi", "c1 \\xc2\\x9b" "31m csi"},
      {"bad \xff byte, good é 🔗", "bad \\xff byte, good é 🔗"},
      {"a\\n stays as written", "a\\n stays as written"},
  };
  const fs::path out = dir_ / "stdout";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The logger writes straight to descriptor 1, so the descriptor itself is swapped, and this
  // duplicate brings the real stdout back.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  configure(vorn::log::kMaxLogFileBytes, /*to_stdout=*/true);
  vorn::log::install_glib_writer();
  vorn::log::Logger log("Vorn::listener");
  for (const Case& k : cases) log.warn("{}", k.text);
  // A library's message takes the same way.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "%s", cases[0].text.c_str());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  vorn::log::configure({});

  for (const fs::path& p : {dir_ / "vorn.log", out}) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Six cases plus the GLib message make seven lines; a raw newline let through would raise the
    // count.
    ASSERT_EQ(lines.size(), cases.size() + 1) << p;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with("[WARN][Vorn::listener] " + cases[i].shown)) << p << ": " << lines[i];
      // Equal down to the timestamp, because write() formats a record once and hands the same line
      // to the sinks.
      EXPECT_EQ(lines[i], web_[i]);
    }
    EXPECT_TRUE(lines.back().ends_with("[WARN][glib::Gtk] " + cases[0].shown)) << lines.back();
  }
  ASSERT_EQ(web_messages_.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(web_messages_[i], cases[i].shown);
}

// The longest covering module wins, and its cap can only raise the global level, here Info.
// "vorn_net::blocking::proto::h1" is covered by two Warn entries. "vorn_net::blockingx" is covered
// by neither, since the prefix must be followed by "::" or end the target.
TEST_F(LogTest, CapsApplyToTheMostSpecificModule) {
  struct Case { const char* target; Level expect; };
  const Case cases[] = {
      {"Vorn::plugins::plugin_store", Level::Info},
      {"vorn_net::blocking", Level::Warn},
      {"vorn_net::blocking::proto::h1", Level::Warn},
      {"vorn_net::blockingx", Level::Info},  // a name prefix is not a sub-module
      {"glib::Mesa", Level::Warn},
  };
  for (const auto& c : cases) EXPECT_EQ(vorn::log::effective_level(c.target), c.expect) << c.target;
}

TEST_F(LogTest, GlibDomainsAreRoutedAndCapped) {
  configure();
  vorn::log::install_glib_writer();
  // Info lies below Mesa's Warn cap, so enabled() rejects it before any sink sees it.
  g_log_structured("Mesa", G_LOG_LEVEL_INFO, "MESSAGE", "info of a capped domain");
  g_log_structured("Mesa", G_LOG_LEVEL_WARNING, "MESSAGE", "warn of a capped domain");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "classic %s", "message");
  std::string text = slurp(dir_ / "vorn.log");
  EXPECT_EQ(text.find("info of a capped domain"), std::string::npos);
  EXPECT_NE(text.find("[WARN][glib::Mesa] warn of a capped domain"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO][glib::Gtk] classic message"), std::string::npos) << text;
}

TEST_F(LogTest, RotationKeepsTheDirectoryBoundedAndTheDescriptorLive) {
  constexpr std::uint64_t kMax = 256 * 1024;
  configure(kMax);
  auto file = vorn::log::shared_log_file();
  ASSERT_TRUE(file);
  // Taken before any rotation, so the write at the end shows that the number still leads to the
  // live file.
  const int fd = file->fd();
  vorn::log::Logger log("Vorn::test");
  std::string filler(200, 'x');
  // A line is about 248 bytes, so some 1,050 fit in one file and the loop forces more than thirty
  // rotations.
  for (int i = 0; i < 40000; ++i) {  // about 10 MiB through a 256 KiB bound
    log.info("{} {}", i, filler);
    if (i % 5000 == 0) file->append("[stderr] direct line " + std::to_string(i) + "\n");
  }
  // A writer that only knows the descriptor (the signal handler) lands in the live file.
  std::string marker = "\n[fatal-signal] marker\n";
  ASSERT_EQ(::write(fd, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));

  std::uint64_t total = 0;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    // The raw write bypasses append() and its size check, so the live file may exceed the bound by
    // the marker's length.
    EXPECT_LE(e.file_size(), kMax + marker.size()) << e.path();
    total += e.file_size();
  }
  EXPECT_LE(files, vorn::log::kKeepLogFiles);
  EXPECT_LE(total, kMax * vorn::log::kKeepLogFiles + marker.size());
  std::string live = slurp(dir_ / "vorn.log");
  EXPECT_NE(live.find("[fatal-signal] marker"), std::string::npos);
  // append() rotates before it writes, so the last record lands in the live file even if it
  // triggers a rotation.
  EXPECT_NE(live.find("39999 "), std::string::npos);
}

}  // namespace
