/*
 * Checks loading and writing of the queue file against real files in a temporary folder. The tests
 * that touch the disk share a fixture that clears its tree before and after use and hands out a
 * QueueFile with a fixed stamp. They compare raw bytes on disk with what load and write report;
 * the last test has a folder lookup that fails instead.
 */
#include <vorn/queue_host/queue_file.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace vorn;
using namespace vorn::queue_host;
namespace fs = std::filesystem;

namespace {

struct QueueDir {
  // The process id keeps test processes running at once apart. `root` must stay declared before
  // `dir`, whose initialiser reads it.
  fs::path root = fs::temp_directory_path() / ("vorn-queue-file-" + std::to_string(::getpid()));
  fs::path dir = root / "a" / "b";
  QueueDir() { fs::remove_all(root); }
  ~QueueDir() { fs::remove_all(root); }
  QueueFile file() {
    return QueueFile([d = dir]() -> Result<fs::path, std::string> { return d; }, [] { return std::string("STAMP"); });
  }
  void put(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / kQueueFileName, std::ios::binary) << text;
  }
  [[nodiscard]] std::string read(const std::string& name = kQueueFileName) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST(QueueFileStore, UnreadableFilesGiveNothingAndStayUntilTheFirstWrite) {
  const std::string initial = playback_queue::serialize_queue_snapshot({});
  // The last text is a whole snapshot followed by a second JSON value, so a reader that stops
  // after the first value fails here.
  for (const std::string& text : {std::string(""), std::string("not json"), std::string("[1]"), initial + " {}"}) {
    QueueDir d;
    d.put(text);
    QueueFile f = d.file();
    EXPECT_FALSE(f.load()) << text;
    EXPECT_FALSE(load_queue_snapshot(d.dir)) << text;
    EXPECT_EQ(d.read(), text);
    ASSERT_TRUE(f.write({}));
    EXPECT_EQ(d.read(), initial);
    // One copy, under its stamp; a second write keeps no further copy.
    EXPECT_EQ(d.read(std::string(kQueueFileName) + ".corrupt-STAMP"), text);
    ASSERT_TRUE(f.write({}));
    // Expects the queue file and its stamped copy; a temporary file left behind would make three.
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d.dir)) ++names;
    EXPECT_EQ(names, 2u);
  }
}

TEST(QueueFileStore, WritesCreateTheFolderAndReadBack) {
  QueueDir d;
  QueueFile f = d.file();
  EXPECT_FALSE(f.load());  // missing: nothing to keep
  playback_queue::QueueSnapshot snap;
  snap.user_queue = {"x"};
  snap.revision = 5;
  ASSERT_TRUE(f.write(snap));
  EXPECT_EQ(load_queue_snapshot(d.dir), snap);
  EXPECT_EQ(d.file().load(), snap);
  // The old text is read in full before put() opens the file and truncates it.
  d.put(d.read() + "\n");  // a line break after the value is fine
  EXPECT_EQ(load_queue_snapshot(d.dir), snap);
}

TEST(QueueFileStore, AnUnresolvedFolderIsNeitherReadNorWritten) {
  QueueFile f([]() -> Result<fs::path, std::string> { return fail(std::string("no home")); });
  EXPECT_FALSE(f.load());
  auto r = f.write({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home");
}
