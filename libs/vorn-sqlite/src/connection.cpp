#include "vorn/sqlite/connection.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace vorn::sqlite {

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, std::string sql)
    : owner_(owner), stmt_(stmt), sql_(std::move(sql)) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      sql_(std::move(other.sql_)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    sql_ = std::move(other.sql_);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (owner_ != nullptr) {
    owner_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  owner_ = nullptr;
}

namespace {
void note_bind(sqlite3_stmt* stmt, int rc, std::string& error) {
  if (rc != SQLITE_OK && error.empty()) error = sqlite3_errmsg(sqlite3_db_handle(stmt));
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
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
  while (true) {
    VORN_TRY(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

std::optional<std::string> Statement::column_text(int index) const {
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
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(db, 0);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), capacity_(other.capacity_), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    capacity_ = other.capacity_;
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return fail(std::move(message));
  }
  return {};
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Entry& e) { return e.sql == sql; });
  if (it != cache_.end()) {
    Entry e = std::move(*it);
    cache_.erase(it);
    return Statement(this, e.stmt, std::move(e.sql));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(std::string(sqlite3_errmsg(db_)));
  }
  if (stmt == nullptr) return fail("empty statement");
  return Statement(this, stmt, std::string(sql));
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
  if (capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.insert(cache_.begin(), Entry{std::move(sql), stmt});
  while (cache_.size() > capacity_) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::string Connection::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "connection closed"; }

void Connection::set_cache_capacity(size_t capacity) {
  capacity_ = capacity;
  while (cache_.size() > capacity_) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
}

}  // namespace vorn::sqlite
