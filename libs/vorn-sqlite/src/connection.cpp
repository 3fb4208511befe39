/*
 * Wraps a SQLite handle and keeps compiled statements for reuse. The handle and the cache sit in
 * one shared state, which a Connection and its borrowed Statements hold jointly, so the database
 * closes only when the last of them goes. prepare_cached takes a statement out of the cache or
 * compiles one; the Statement is then bound, stepped and read, and its destructor resets it and
 * puts it back. Bind failures are kept and reported by the next step.
 */
#include "vorn/sqlite/connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

static_assert(vorn::sqlite::kCorrupt == SQLITE_CORRUPT && vorn::sqlite::kNotADatabase == SQLITE_NOTADB);

namespace vorn::sqlite {

namespace detail {

/// The database handle and its statement cache, owned jointly by the
/// Connection and the statements it handed out.
struct ConnectionState {
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };

  explicit ConnectionState(sqlite3* db) : db(db) {}
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  // Borrowed statements hold a share of this state, so by now each one is either in the cache or
  // finalized. The cached ones go before the close, because close_v2 keeps a database alive while
  // statements on it remain.
  ~ConnectionState() {
    for (auto& e : cache) sqlite3_finalize(e.stmt);
    sqlite3_close_v2(db);
  }

  // Takes ownership of stmt. With capacity 2, returning A, B and then C leaves C, B and finalizes
  // A. Equal texts are not merged: two statements of the same SQL lent at once become two entries.
  void give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
    if (capacity == 0) {
      sqlite3_finalize(stmt);
      return;
    }
    cache.insert(cache.begin(), Entry{std::move(sql), stmt});
    trim();
  }

  void trim() noexcept {
    while (cache.size() > capacity) {
      sqlite3_finalize(cache.back().stmt);
      cache.pop_back();
    }
  }

  sqlite3* const db;
  size_t capacity = Connection::kDefaultCacheCapacity;
  std::vector<Entry> cache;  // most recently used first
};

}  // namespace detail

Statement::Statement(std::shared_ptr<detail::ConnectionState> owner, sqlite3_stmt* stmt, std::string sql)
    : owner_(std::move(owner)), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(std::move(other.owner_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would give its own statement away in release().
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A moved-from statement has a null stmt_ and returns nothing. The owner is dropped last, since
// this may be its final share, and dropping it then finalizes the statement just returned.
void Statement::release() noexcept {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    owner_->give_back(std::move(sql_), stmt_);
    stmt_ = nullptr;
  }
  owner_.reset();
}

namespace {
void note_bind(sqlite3_stmt* stmt, int rc, std::string& error) {
  // The first failure wins. The text is copied at once because later calls on the same handle
  // overwrite it.
  if (rc != SQLITE_OK && error.empty()) error = sqlite3_errmsg(sqlite3_db_handle(stmt));
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may end before
  // step(). The explicit length means no terminator is needed.
  note_bind(stmt_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT),
            bind_error_);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  note_bind(stmt_, sqlite3_bind_int64(stmt_, index, value), bind_error_);
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(stmt_, sqlite3_bind_null(stmt_, index), bind_error_);
  return *this;
}

Result<bool> Statement::step() {
  if (!bind_error_.empty()) return fail(bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(std::string(sqlite3_errmsg(sqlite3_db_handle(stmt_))));
}

Result<int64_t> Statement::execute() {
  // Rows are drained and dropped. The count is that of the latest INSERT, UPDATE or DELETE on the
  // connection, so a SELECT run here reports an older number.
  while (true) {
    VORN_TRY(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

std::optional<std::string> Statement::column_text(int index) const {
  // The type is checked before reading, because column_text would convert a number to text in
  // place. The byte count is asked for after the text, so it measures that form and keeps embedded
  // zeros.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (p == nullptr) return std::nullopt;
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied first.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  // Keeps last_error_code() to primary codes: a UNIQUE failure reads 19, not the extended 2067.
  sqlite3_extended_result_codes(db, 0);
  return Connection(std::make_shared<detail::ConnectionState>(db));
}

Connection::~Connection() = default;

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errmsg(state_->db);
    sqlite3_free(err);
    return fail(std::move(message));
  }
  return {};
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto& cache = state_->cache;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& e) { return e.sql == sql; });
  if (it != cache.end()) {
    // The entry leaves the cache while lent, so two borrowers never share one statement. It is
    // moved out before erase, which invalidates the iterator.
    auto e = std::move(*it);
    cache.erase(it);
    return Statement(state_, e.stmt, std::move(e.sql));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(std::string(sqlite3_errmsg(state_->db)));
  }
  // Text holding only spaces or comments compiles without error but gives no statement.
  if (stmt == nullptr) return fail("empty statement");
  return Statement(state_, stmt, std::string(sql));
}

int64_t Connection::changes() const { return sqlite3_changes64(state_->db); }

std::string Connection::last_error() const { return state_ != nullptr ? sqlite3_errmsg(state_->db) : "connection closed"; }

int Connection::last_error_code() const { return state_ != nullptr ? sqlite3_errcode(state_->db) : SQLITE_MISUSE; }

void Connection::set_cache_capacity(size_t capacity) {
  state_->capacity = capacity;
  // Shrinking evicts the oldest entries at once; lent statements count only when they come back.
  state_->trim();
}

size_t Connection::cache_capacity() const { return state_->capacity; }

size_t Connection::cached_statements() const { return state_->cache.size(); }

}  // namespace vorn::sqlite
