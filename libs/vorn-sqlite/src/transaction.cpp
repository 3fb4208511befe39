/*
 * Runs BEGIN, COMMIT and ROLLBACK as batches on the borrowed connection, with open_ deciding
 * whether the destructor still has to roll back.
 */
#include "vorn/sqlite/transaction.hpp"

namespace vorn::sqlite {

Result<Transaction> Transaction::begin_deferred(Connection& conn) {
  VORN_TRY_VOID(conn.execute_batch("BEGIN DEFERRED"));
  return Transaction(conn);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  VORN_TRY_VOID(conn_->execute_batch("COMMIT"));
  open_ = false;
  return {};
}

void Transaction::rollback() noexcept {
  if (!open_) return;
  // Cleared first, so the destructor does nothing after an explicit rollback.
  open_ = false;
  (void)conn_->execute_batch("ROLLBACK");
}

}  // namespace vorn::sqlite
