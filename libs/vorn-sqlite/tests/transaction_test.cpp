/*
 * Checks the transaction guard by counting rows after each scope ends, and checks that an error's
 * numeric code can be read beside its text. The steps of the first test build on one another: the
 * single row committed in the second block is the baseline the third must return to.
 */
#include "vorn/sqlite/transaction.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vorn::sqlite::Connection;
using vorn::sqlite::Transaction;

namespace {

constexpr int kTxFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

// The statement is reset when it leaves scope, so its read does not stay open into the caller's
// next transaction.
int64_t count_rows(Connection& db) {
  auto st = db.prepare_cached("SELECT COUNT(*) FROM t").value();
  EXPECT_TRUE(st.step().value());
  return st.column_int64(0);
}

TEST(SqliteTransaction, RolledBackUnlessCommitted) {
  auto db = Connection::open(":memory:", kTxFlags).value();
  ASSERT_TRUE(db.execute_batch("CREATE TABLE t (a INTEGER);").has_value());
  {
    auto tx = Transaction::begin_deferred(db).value();
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (1);").has_value());
  }
  EXPECT_EQ(count_rows(db), 0);
  {
    auto tx = Transaction::begin_deferred(db).value();
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (1);").has_value());
    // Both guards end at this brace, but only moved has open_ set, and its commit clears that.
    auto moved = std::move(tx);  // the moved-from guard rolls nothing back
    ASSERT_TRUE(moved.commit().has_value());
  }
  EXPECT_EQ(count_rows(db), 1);
  // A second BEGIN inside an open transaction is SQLite's error, and the
  // first transaction is still rolled back by its guard.
  {
    auto tx = Transaction::begin_deferred(db).value();
    ASSERT_TRUE(db.execute_batch("INSERT INTO t VALUES (2);").has_value());
    // The failed BEGIN yields no guard, so only tx rolls back. The inserted 2 disappears and the
    // count stays at 1.
    auto nested = Transaction::begin_deferred(db);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error(), "cannot start a transaction within a transaction");
  }
  EXPECT_EQ(count_rows(db), 1);
}

TEST(SqliteTransaction, ResultCodeBesideTheText) {
  fs::path p = fs::temp_directory_path() / ("vorn-sqlite-notadb-" + std::to_string(::getpid()));
  {
    std::ofstream out(p, std::ios::binary);
    // 4096 bytes of 'x' lack SQLite's file header, so the first statement that reads the file
    // fails.
    out << std::string(4096, 'x');
  }
  auto db = Connection::open(p, kTxFlags).value();  // SQLite reads the header lazily
  auto r = db.execute_batch("CREATE TABLE IF NOT EXISTS t (a INTEGER);");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "file is not a database");
  // Read before any other call on db, which could replace the stored code.
  EXPECT_EQ(db.last_error_code(), vorn::sqlite::kNotADatabase);
  fs::remove(p);
}

}  // namespace
