#pragma once
// One explicit transaction on a Connection, rolled back unless committed.
//
//   VORN_TRY(auto tx, sqlite::Transaction::begin_deferred(conn));
//   ... statements ...
//   VORN_TRY_VOID(tx.commit());
//
// The guard borrows the connection: it must end before the connection, on
// the same (serialised) user of it.

#include "vorn/base/result.hpp"
#include "vorn/sqlite/connection.hpp"

namespace vorn::sqlite {

class Transaction {
 public:
  /// "BEGIN DEFERRED". The error is SQLite's message.
  [[nodiscard]] static Result<Transaction> begin_deferred(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(other.open_) { other.open_ = false; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  /// "ROLLBACK" when still open (its failure is ignored: nothing is left to do).
  ~Transaction();

  /// "COMMIT". On failure the transaction stays open and the destructor
  /// rolls it back.
  [[nodiscard]] Result<void> commit();
  /// "ROLLBACK" now.
  void rollback() noexcept;

 private:
  explicit Transaction(Connection& conn) : conn_(&conn), open_(true) {}
  Connection* conn_;
  bool open_;
};

}  // namespace vorn::sqlite
