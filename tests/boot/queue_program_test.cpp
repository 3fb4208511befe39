// The `vorn` program's playback queue under a display, worked through the
// page's queue panel as a user would: entries started from the panel, then
// "Next". The queue file holds what the page last did after a kill -9 and a
// restart, after the window is closed, after Ctrl+Q and after SIGTERM; a
// photo moves on by itself after its dwell.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <vorn/playback_queue/records.hpp>
#include <vorn/queue_host/queue_file.hpp>

#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kQueueEndLimit = 30s;

// An entry in the array form (id, item, card, origin), short to type.
std::string queue_entry_text(const std::string& id, const std::string& kind, const std::string& title) {
  return R"([")" + id + R"(",[")" + kind + R"(","m)" + id + R"("],[")" + title + R"("],"context"])";
}

// The program, its page and its window, with a home of its own.
class QueueProgram {
 public:
  explicit QueueProgram(const fs::path& home) : home_(home) {}

  void start(const std::string& tag) {
    program_ = start_vorn(home_, {"VORN_LAN_DISCOVERY=off"}, tag);
    ASSERT_TRUE(wait_for_text(program_, program_.out, kReadyLine)) << slurp_file(program_.out);
    page_.emplace(program_.pid);
    ASSERT_TRUE(page_->wait_for_page()) << slurp_file(program_.out);
    window_.emplace(program_.pid);
    ASSERT_TRUE(window_->found());
    ASSERT_TRUE(until([&] { return page_->shows("Play entries"); })) << slurp_file(program_.out);
  }

  // Starts the queue from the panel's entries field.
  void play_entries(const std::string& entries_json) {
    ASSERT_TRUE(page_->set_named_field("Queue entries", entries_json, window_->id()));
    ASSERT_TRUE(page_->press("Play entries"));
  }

  // The page shows `text` (an entry's title and kind, on the panel's
  // "Playing" or "Next" row), which it learns from the queue's events.
  [[nodiscard]] bool shows(const std::string& text, std::chrono::seconds limit = 30s) {
    return until([&] { return page_->shows(text); }, limit);
  }
  [[nodiscard]] bool no_longer_shows(const std::string& text, std::chrono::seconds limit = 30s) {
    return until([&] { return !page_->shows(text); }, limit);
  }

  [[nodiscard]] std::optional<playback_queue::QueueSnapshot> file() const {
    return queue_host::load_queue_snapshot(home_ / "data" / "vorn.app");
  }
  [[nodiscard]] std::optional<std::uint64_t> file_cursor() const {
    auto snap = file();
    return snap ? snap->cursor : std::nullopt;
  }
  [[nodiscard]] std::string file_text() const {
    auto snap = file();
    return snap ? playback_queue::serialize_queue_snapshot(*snap) : "(no readable queue file)";
  }

  // Waits for the end, which must be a clean exit unless `killed`.
  void ends(bool killed = false) {
    EXPECT_EQ(end_problem(program_, killed, kQueueEndLimit), "");
    page_.reset();
    window_.reset();
  }

  static bool until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return holds_within(done, limit);
  }

  Program program_;
  std::optional<PageDriver> page_;
  std::optional<ProgramWindow> window_;

 private:
  fs::path home_;
};

const std::string kThreeEntries = "[" + queue_entry_text("a", "TRACK", "Alpha") + "," +
                                  queue_entry_text("b", "PHOTO", "Bravo") + "," +
                                  queue_entry_text("c", "TRACK", "Charlie") + "]";

TEST(QueueProgramTest, PageQueueSurvivesAKillMovesOnFromAPhotoAndIsWrittenAtSigterm) {
  TempDir home;
  QueueProgram q(home.path());
  ASSERT_NO_FATAL_FAILURE(q.start("queue-first"));
  ASSERT_NO_FATAL_FAILURE(q.play_entries(kThreeEntries));
  // The first entry is never "Next": shown, it is playing.
  ASSERT_TRUE(q.shows("Alpha (TRACK)")) << slurp_file(q.program_.out);
  ASSERT_TRUE(q.page_->press("Next"));
  // Within the 400 ms of the first write or not, the write-behind has it on
  // disk a second after the last dispatch; then the program is killed. The
  // file is watched from the press on: the photo's own 5 s moves the queue
  // on, so time spent first on the page's update could miss the state.
  ASSERT_TRUE(QueueProgram::until([&] { return q.file_cursor() == 1u; })) << q.file_text();
  ASSERT_EQ(::kill(q.program_.pid, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(q.ends(true));

  // The restart shows the same entries and cursor: the photo playing, the
  // last track next.
  ASSERT_NO_FATAL_FAILURE(q.start("queue-restart"));
  ASSERT_TRUE(q.shows("Bravo (PHOTO)")) << q.file_text();
  EXPECT_TRUE(q.page_->shows("Charlie (TRACK)"));
  EXPECT_FALSE(q.page_->shows("Alpha (TRACK)"));
  auto restored = q.file();
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->entries.size(), 3u);
  EXPECT_EQ(restored->entries[1]->card.title, "Bravo");
  EXPECT_EQ(restored->cursor, 1u);

  // Back to the track and on to the photo: after its 5 s dwell the queue
  // moves on to the last entry by itself (the photo, "Next" until then,
  // goes from the page).
  ASSERT_TRUE(q.page_->press("Previous"));
  ASSERT_TRUE(q.shows("Alpha (TRACK)"));
  ASSERT_TRUE(q.page_->press("Next"));
  ASSERT_TRUE(q.no_longer_shows("Alpha (TRACK)"));
  ASSERT_TRUE(q.no_longer_shows("Bravo (PHOTO)", 40s)) << q.file_text();
  EXPECT_TRUE(q.page_->shows("Charlie (TRACK)"));
  ASSERT_TRUE(QueueProgram::until([&] { return q.file_cursor() == 2u; })) << q.file_text();

  // A change just before SIGTERM is on disk after it: back to the first
  // track, which stays current until something moves it (the first entry is
  // never "Next", so shown it is playing). The photo on the way moves the
  // queue on by itself after its 5 s, which a loaded machine's page can
  // outlast between two presses found one by one: "Previous" is pressed
  // twice at once, and again should the photo have moved on first.
  ASSERT_TRUE(QueueProgram::until(
      [&] {
        if (q.page_->shows("Alpha (TRACK)")) return true;
        (void)q.page_->press("Previous", 2);
        return QueueProgram::until([&] { return q.page_->shows("Alpha (TRACK)"); }, 3s);
      },
      60s))
      << q.file_text();
  ASSERT_EQ(::kill(q.program_.pid, SIGTERM), 0);
  ASSERT_NO_FATAL_FAILURE(q.ends());
  EXPECT_EQ(q.file_cursor(), 0u) << q.file_text();
}

// However a user ends the program (closing the window, Ctrl+Q, SIGTERM),
// the change the page made just before is in the queue file.
TEST(QueueProgramTest, EveryWayOfQuittingWritesTheLastChange) {
  const std::string tracks = "[" + queue_entry_text("a", "TRACK", "Alpha") + "," +
                             queue_entry_text("b", "TRACK", "Bravo") + "," +
                             queue_entry_text("c", "TRACK", "Charlie") + "]";
  const std::pair<const char*, std::function<void(QueueProgram&)>> ways[] = {
      {"close", [](QueueProgram& q) { q.window_->request_close(); }},
      {"ctrl-q",
       [](QueueProgram& q) {
         const std::string command = "xdotool windowfocus --sync " + std::to_string(q.window_->id()) + " key ctrl+q";
         ASSERT_EQ(std::system(command.c_str()), 0) << command;
       }},
      {"sigterm", [](QueueProgram& q) { ASSERT_EQ(::kill(q.program_.pid, SIGTERM), 0); }},
  };
  for (const auto& [name, quit] : ways) {
    SCOPED_TRACE(name);
    TempDir home;
    QueueProgram q(home.path());
    ASSERT_NO_FATAL_FAILURE(q.start(std::string("queue-quit-") + name));
    ASSERT_NO_FATAL_FAILURE(q.play_entries(tracks));
    // Close behind the start's write: left to the write-behind or the exit.
    ASSERT_TRUE(q.page_->press("Next"));
    ASSERT_TRUE(q.no_longer_shows("Alpha (TRACK)"));
    quit(q);
    ASSERT_NO_FATAL_FAILURE(q.ends());
    EXPECT_EQ(q.file_cursor(), 1u) << q.file_text();
  }
}

}  // namespace
}  // namespace vorn::boot_test
