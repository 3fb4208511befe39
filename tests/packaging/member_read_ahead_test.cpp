// Members read ahead on a helper thread: the caller receives what reading
// them in turn gives, the same bytes in the same order, and the same first
// failure after the same members.

#include <gtest/gtest.h>

#include "install/member_read_ahead.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

// What one pass over an archive gave: each member begun, with the bytes that arrived for it, and
// the error that ended the pass, if one did. A member that fails stays in the list with its
// partial content, so comparing two of these covers the bytes delivered before a failure too.
struct Received {
  std::vector<std::pair<std::size_t, std::string>> members;  // index, content
  std::optional<pk::MemberError> error;
};

// The sink keeps a reference to `r` and appends to whichever member is last at the time of the
// call. So `r` must outlive it, and an entry must have been pushed before the first piece arrives.
pk::ContentSink append_to_last(Received& r) {
  return [&r](std::span<const std::byte> piece) -> Result<void, std::string> {
    r.members.back().second.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
}

Received read_in_turn(pk::PackageArchive& archive, const std::vector<std::size_t>& order) {
  Received r;
  for (const std::size_t index : order) {
    // Pushed before the read, so that an empty member and one that fails at once both leave an
    // entry.
    r.members.emplace_back(index, std::string());
    if (auto read = archive.read(index, append_to_last(r)); !read) {
      r.error = std::move(read).error();
      break;
    }
  }
  return r;
}

// Here the index callback opens the entry that the sink then fills, so the result is right only if
// the callback for a member comes before that member's pieces.
Received read_ahead(pk::PackageArchive& archive, const std::vector<std::size_t>& order) {
  Received r;
  auto read = pk::read_members_ahead(
      archive, order, [&r](std::size_t index) { r.members.emplace_back(index, std::string()); }, append_to_last(r));
  if (!read) r.error = std::move(read).error();
  return r;
}

// The members that are no directory, last listed first.
std::vector<std::size_t> reversed_files(const pk::PackageArchive& archive) {
  std::vector<std::size_t> order;
  // The test looks at `i` before the decrement, so the body sees size - 1 down to 0, and an empty
  // archive gives no pass instead of a wrapped index.
  for (std::size_t i = archive.members().size(); i-- > 0;)
    if (!archive.members()[i].is_directory) order.push_back(i);
  return order;
}

std::vector<ZipEntry> stored_run(std::size_t count, std::size_t bytes) {
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(stored(fmt::format("m{}", i), payload(bytes, i)));
  return entries;
}

using ReadAheadTest = PackagingTest;

// Reading in turn gives the expected result. Each case opens the same file twice, so neither pass
// starts from what the other left in its archive object.
TEST_F(ReadAheadTest, DeliversWhatReadingInTurnDelivers) {
  std::map<std::string, std::string> small_files;
  for (int i = 0; i < 30; ++i) small_files[fmt::format("assets/f{:02}", i)] = payload(90'000, i);
  small_files["assets/empty"] = "";

  std::vector<ZipEntry> one_large = stored_run(3, 1000);
  // The file order becomes m0, large (3 MiB), m1, m2, empty; read in reverse, the pass starts with
  // the empty member.
  one_large.insert(one_large.begin() + 1, stored("large", payload(3 << 20, 9)));
  one_large.push_back(stored("empty", ""));

  std::vector<ZipEntry> corrupt = stored_run(20, 100'000);
  corrupt[12].crc = 7;  // the 8th member read, as the last comes first

  struct Case {
    const char* what;
    std::string zip;
    pk::PackageLimits limits;
    const char* error;  // the start of the failure's text, or none
    bool plain;
    // The file loses everything from the middle of this member's data on
    // once both archives are open; the members are then read in file order.
    std::optional<std::size_t> cut_in = std::nullopt;
  };
  // In the cap case 14 members of 100,000 bytes make 1,400,000 and fit under 1,450,000; the 15th
  // would bring the sum to 1,500,000, so the failure comes with members already delivered.
  const std::vector<Case> cases = {
      {"small deflated members over several slots, one empty", seven_zip(small_files, "Deflate", scratch()), {},
       nullptr, false},
      {"a member larger than a slot between small ones", build_zip(one_large), {}, nullptr, false},
      {"less than a slot in all", build_zip(stored_run(3, 1000)), {}, nullptr, false},
      {"a corrupt member in the middle", build_zip(corrupt), {}, "CRC-32 mismatch in 'm12'", false},
      {"the uncompressed cap reached in the middle", build_zip(stored_run(20, 100'000)),
       {.max_uncompressed_bytes = 1'450'000}, "Package exceeds the uncompressed size limit", true},
      {"a stored member cut short after opening, past the first slot", build_zip(stored_run(20, 100'000)), {},
       "read: unexpected end of file", false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = package(c.zip);
    auto first = pk::PackageArchive::open(file, c.limits);
    auto second = pk::PackageArchive::open(file, c.limits);
    ASSERT_TRUE(first && second);
    std::vector<std::size_t> order = reversed_files(*first);
    if (c.cut_in) {
      // File order puts the 12 whole members m0 to m11 before the cut. In reverse order the very
      // first read would already find its data gone.
      std::reverse(order.begin(), order.end());
      const pk::ArchiveMember& m = first->members().at(*c.cut_in);
      // Keeps 50,000 of the member's 100,000 bytes. The zip directory at the end of the file goes
      // as well, which is why both archives are opened beforehand.
      fs::resize_file(file, m.data_offset + m.compressed_size / 2);
    }
    const Received expected = read_in_turn(*first, order);
    const Received got = read_ahead(*second, order);

    ASSERT_EQ(got.members.size(), expected.members.size());
    for (std::size_t i = 0; i < got.members.size(); ++i) {
      EXPECT_EQ(got.members[i].first, expected.members[i].first) << "member " << i;
      // Compared inside EXPECT_TRUE so that a mismatch does not print contents of up to 3 MiB.
      EXPECT_TRUE(got.members[i].second == expected.members[i].second) << "content of member " << i;
    }
    ASSERT_EQ(got.error.has_value(), c.error != nullptr);
    ASSERT_EQ(expected.error.has_value(), c.error != nullptr);
    if (c.error) {
      EXPECT_TRUE(got.error->text.starts_with(c.error)) << got.error->text;
      EXPECT_EQ(got.error->text, expected.error->text);
      EXPECT_EQ(got.error->plain, c.plain);
    }
  }
}

TEST_F(ReadAheadTest, ASinkFailureEndsThePassAndFreesTheArchive) {
  const fs::path file = package(build_zip(stored_run(40, 100'000)));
  auto archive = pk::PackageArchive::open(file);
  ASSERT_TRUE(archive);
  const auto order = reversed_files(*archive);
  int pieces = 0;
  auto read = pk::read_members_ahead(
      *archive, order, [](std::size_t) {},
      [&pieces](std::span<const std::byte>) -> Result<void, std::string> {
        // Fails on the third piece; the count still being 3 afterwards shows that no further piece
        // reached the sink.
        if (++pieces == 3) return fail(std::string("disk full"));
        return {};
      });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "disk full");
  EXPECT_FALSE(read.error().plain);
  EXPECT_EQ(pieces, 3);
  // The helper has let go: this thread reads the archive again.
  archive->restart_uncompressed_count();
  // `order.front()` is the last of the 40 members, m39, hence the 39 in the expected payload.
  std::string content;
  ASSERT_TRUE(archive->read(order.front(), [&content](std::span<const std::byte> piece) -> Result<void, std::string> {
    content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }));
  EXPECT_EQ(content, payload(100'000, 39));
}

}  // namespace
}  // namespace vorn::packaging_test
