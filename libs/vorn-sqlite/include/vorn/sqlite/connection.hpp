#pragma once
// A thin RAII layer over one SQLite connection.
//
//   VORN_TRY(auto conn, sqlite::Connection::open(path, flags));
//   VORN_TRY(auto st, conn.prepare_cached("SELECT id FROM t WHERE a = ?1"));
//   st.bind(1, "x");
//   while (true) { VORN_TRY(bool row, st.step()); if (!row) break; ... }
//
// Statements use numbered parameters ("?1", "?2", ...). Prepared statements
// are kept in a small least-recently-used cache keyed by their SQL text; a
// `Statement` borrowed from the cache is reset and handed back when it goes
// out of scope. Error texts are SQLite's own messages.
//
// Ownership: the database handle and the cache live in a state shared by the
// `Connection` and every `Statement` it hands out, so a statement stays valid
// when its connection is moved or destroyed first; the database closes when
// the last of them goes.
//
// Threading: a Connection is not synchronised; callers serialise every use
// of it and of its statements (the owners put it behind one lock).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::sqlite {

/// SQLite's result codes that callers tell apart (sqlite3.h stays out).
inline constexpr int kCorrupt = 11;      // SQLITE_CORRUPT
inline constexpr int kNotADatabase = 26;  // SQLITE_NOTADB

class Connection;
namespace detail {
struct ConnectionState;
}

/// One prepared statement, borrowed from the connection's cache (or owned,
/// when the cache is full of statements in use). Move-only.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  /// Binds parameter ?index (1-based). Bind errors surface at step().
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, int64_t value);
  Statement& bind_null(int index);

  /// Runs one step: true when a row is available, false when done.
  [[nodiscard]] Result<bool> step();
  /// Steps to the end and returns the number of rows the statement changed.
  [[nodiscard]] Result<int64_t> execute();

  /// The column as text, or none when its value is not TEXT.
  [[nodiscard]] std::optional<std::string> column_text(int index) const;
  [[nodiscard]] int64_t column_int64(int index) const;
  [[nodiscard]] bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(std::shared_ptr<detail::ConnectionState> owner, sqlite3_stmt* stmt, std::string sql);
  void release() noexcept;

  std::shared_ptr<detail::ConnectionState> owner_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  std::string bind_error_;
};

class Connection {
 public:
  /// Statements the cache keeps at most.
  static constexpr size_t kDefaultCacheCapacity = 16;

  /// Opens the database at `path` with the sqlite3_open_v2 flags given
  /// (default VFS). The error is SQLite's message.
  [[nodiscard]] static Result<Connection> open(const std::filesystem::path& path, int flags);

  /// Moving hands the database over; statements already out keep working.
  /// A moved-from connection may only be destroyed or assigned to.
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Runs several ';'-separated statements without parameters.
  [[nodiscard]] Result<void> execute_batch(std::string_view sql);
  /// Prepares `sql` or takes it from the cache.
  [[nodiscard]] Result<Statement> prepare_cached(std::string_view sql);
  /// Rows changed by the last finished statement.
  [[nodiscard]] int64_t changes() const;
  /// SQLite's message for the last failure on this connection.
  [[nodiscard]] std::string last_error() const;
  /// SQLite's (primary) result code of the last call on this connection,
  /// beside last_error()'s text: kCorrupt, kNotADatabase, ...
  [[nodiscard]] int last_error_code() const;

  void set_cache_capacity(size_t capacity);
  [[nodiscard]] size_t cache_capacity() const;
  /// Statements idle in the cache (for tests).
  [[nodiscard]] size_t cached_statements() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ConnectionState> state_;  // null once moved from
};

}  // namespace vorn::sqlite
