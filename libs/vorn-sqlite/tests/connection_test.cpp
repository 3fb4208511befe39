/*
 * Checks the connection and its statement cache against real SQLite, nearly always in a fresh
 * in-memory database. The tests cover binding and reading values, eviction and reuse, error texts,
 * and statements that outlive the Connection they came from. Several of them depend on scope: a
 * statement reaches the cache only when its holder is destroyed or assigned over, so the inner
 * blocks and loop bodies are part of what is tested.
 */
#include "vorn/sqlite/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace fs = std::filesystem;
using vorn::sqlite::Connection;

namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Connection memory_db() {
  auto c = Connection::open(":memory:", kFlags);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(SqliteConnection, NumberedParametersRoundTrip) {
  auto db = memory_db();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a TEXT, b INTEGER, c TEXT);").has_value());
  {
    // The placeholders are deliberately out of order: ?2 feeds column a and ?1 feeds b. Binding
    // "two" at 2 and 7 at 1 must therefore read back as a = "two", b = 7.
    auto st = db.prepare_cached("INSERT INTO t (a, b, c) VALUES (?2, ?1, ?3)");
    ASSERT_TRUE(st.has_value());
    st->bind(2, "two").bind(1, int64_t{7}).bind_null(3);
    auto n = st->execute();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
  }
  auto sel = db.prepare_cached("SELECT a, b, c FROM t");
  ASSERT_TRUE(sel.has_value());
  auto row = sel->step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(sel->column_text(0), "two");
  EXPECT_EQ(sel->column_int64(1), 7);
  EXPECT_FALSE(sel->column_text(1).has_value());  // INTEGER is not text
  EXPECT_TRUE(sel->column_is_null(2));
  auto done = sel->step();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);
}

TEST(SqliteConnection, CacheReusesAndBoundsStatements) {
  auto db = memory_db();
  db.set_cache_capacity(2);
  for (int i = 0; i < 3; ++i) {
    // Each pass returns its statement at the closing brace. The third return evicts "SELECT 0",
    // leaving "SELECT 2" and "SELECT 1".
    auto st = db.prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(st.has_value());
  }
  EXPECT_EQ(db.cached_statements(), 2u);
  {
    // A borrowed statement is reset: its earlier bindings are gone.
    auto st = db.prepare_cached("SELECT ?1");
    st->bind(1, "x");
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_text(0), "x");
  }
  auto again = db.prepare_cached("SELECT ?1");
  ASSERT_TRUE(again->step().value());
  // Same text, so this is the statement that held "x" a moment ago. NULL shows that its binding
  // was cleared on return.
  EXPECT_TRUE(again->column_is_null(0));
}

TEST(SqliteConnection, ErrorsCarrySqliteMessages) {
  auto db = memory_db();
  auto bad = db.prepare_cached("SELEC nothing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();

  ASSERT_TRUE(db.execute_batch("CREATE TABLE u (id TEXT PRIMARY KEY);").has_value());
  auto ins = db.prepare_cached("INSERT INTO u (id) VALUES (?1)");
  ins->bind(1, "a");
  ASSERT_TRUE(ins->execute().has_value());
  // ins is still borrowed, so the cache has no match and a second statement is compiled from the
  // same text.
  auto dup = db.prepare_cached("INSERT INTO u (id) VALUES (?1)");
  dup->bind(1, "a");
  auto r = dup->execute();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("UNIQUE constraint failed"), std::string::npos) << r.error();

  auto batch = db.execute_batch("CREATE TABLE u (id TEXT);");
  ASSERT_FALSE(batch.has_value());
  EXPECT_NE(batch.error().find("already exists"), std::string::npos);
}

// A statement borrowed before its connection moved, or outliving it, still
// steps and still goes back to the cache that the database now lives in.
TEST(SqliteConnection, StatementsSurviveTheirConnectionMovingOrGoing) {
  auto first = std::make_unique<Connection>(memory_db());
  ASSERT_TRUE(first->execute_batch("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (5);").has_value());
  auto st = first->prepare_cached("SELECT a FROM t");
  ASSERT_TRUE(st.has_value());

  // The shared state changes hands but stays at the same address, so the share held by st remains
  // valid.
  Connection moved = std::move(*first);
  first.reset();  // the object the statement was borrowed from is gone
  ASSERT_TRUE(st->step().value());
  EXPECT_EQ(st->column_int64(0), 5);
  // The right side runs first and finds an empty cache. The assignment then releases the old
  // SELECT, which makes the count 1.
  st = moved.prepare_cached("SELECT 1");  // the old statement goes back to the live cache
  EXPECT_EQ(moved.cached_statements(), 1u);

  // Moving the statement out leaves st without one, so only outliving still holds a share once
  // moved and gone are destroyed.
  auto outliving = std::make_optional(std::move(*st));
  { Connection gone = std::move(moved); }
  ASSERT_TRUE(outliving->step().value());
  EXPECT_EQ(outliving->column_int64(0), 1);
  outliving.reset();  // closes the database
}

TEST(SqliteConnection, OpenFailsInMissingDirectory) {
  // SQLite can create the file but not its directory, so the open fails even with the CREATE flag.
  auto dir = fs::temp_directory_path() / "vorn-sqlite-missing-dir-xyz";
  fs::remove_all(dir);
  auto c = Connection::open(dir / "x.db", kFlags);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "unable to open database file");
}

}  // namespace
