#include "plugins/packaging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <vorn/log/log.hpp>

#include "plugins/installed_payload.hpp"

namespace vorn::plugins::packaging {

namespace fs = std::filesystem;

namespace {
const vorn::log::Logger kPackagingLog("Vorn::plugins::packaging");
constexpr std::string_view kDiscardMark = ".rollback-discard";

std::atomic<RollbackHook> g_rollback_hook{nullptr};
void reached(RollbackPoint point) {
  if (auto hook = g_rollback_hook.load()) hook(point);
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Result<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return {};
}

void flush_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
}  // namespace

void set_rollback_hook(RollbackHook hook) { g_rollback_hook.store(hook); }

fs::path sibling_path(const fs::path& parent, std::string_view name, std::string_view suffix) {
  return parent / fmt::format("{}.{}", name, suffix);
}

Result<void, std::string> remove_path(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return fail(ec.message());
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  if (ec) return fail(ec.message());
  return {};
}

void sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Result<void, std::string> rollback_install(const fs::path& install_dir) {
  const fs::path& d = install_dir;
  if (!has_previous_payload(d)) return fail(std::string("No previous version available to roll back to"));
  const fs::path parent = d.parent_path();
  if (parent.empty()) return fail(fmt::format("Install dir has no parent (cannot swap): {}", d.string()));
  const std::string name = d.filename().string();
  if (name.empty()) return fail(fmt::format("Install dir has no name: {}", d.string()));
  const fs::path r = sibling_path(parent, name, "prev");
  if (exists_no_follow(r)) VORN_TRY_VOID(remove_path(r));

  // The mark travels with the rejected payload, so a repair after a crash
  // knows R is to be discarded, not restored.
  const fs::path mark = d / kDiscardMark;
  {
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      return fail(fmt::format("Failed to stamp rollback discard mark at {}: {}", mark.string(),
                              std::error_code(errno, std::generic_category()).message()));
    }
    ::close(fd);
  }
  flush_file(mark);
  sync_dir(d);

  if (auto moved = rename_path(d, r); !moved) {
    std::error_code ignored;
    fs::remove(mark, ignored);
    return fail(fmt::format("Failed to archive live install {} → {}: {}", d.string(), r.string(), moved.error()));
  }
  sync_dir(parent);
  reached(RollbackPoint::after_archive);
  const fs::path restored = r / ".previous";
  if (auto moved = rename_path(restored, d); !moved) {
    return fail(fmt::format("Failed to restore previous payload {} → {}: {}", restored.string(), d.string(),
                            moved.error()));
  }
  sync_dir(parent);
  reached(RollbackPoint::after_restore);
  if (exists_no_follow(d / ".previous")) VORN_TRY_VOID(remove_path(d / ".previous"));
  if (exists_no_follow(r / ".staging")) {
    if (auto moved = rename_path(r / ".staging", d / ".staging"); !moved) {
      kPackagingLog.warn("failed to preserve in-progress staging after rollback; restore already landed error={}",
                moved.error());
    }
  }
  if (auto removed = remove_path(r); !removed) {
    kPackagingLog.warn("failed to unlink archived rollback tree; restore already landed error={}", removed.error());
  }
  sync_dir(parent);
  reached(RollbackPoint::after_discard);
  kPackagingLog.info("↩️ Rolled back plugin at {}", d.string());
  return {};
}

Result<void, std::string> finish_interrupted_swap(const fs::path& plugins_dir, std::string_view plugin_id) {
  const fs::path d = plugins_dir / plugin_id;
  const fs::path n = sibling_path(plugins_dir, plugin_id, "next");
  const fs::path r = sibling_path(plugins_dir, plugin_id, "prev");

  if (!exists_no_follow(d)) {
    if (exists_no_follow(n)) {
      if (auto moved = rename_path(n, d); !moved) {
        return fail(fmt::format("Failed to finish crashed swap {}.next → {}: {}", plugin_id, plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    } else if (exists_no_follow(r) && !exists_no_follow(r / kDiscardMark)) {
      if (auto moved = rename_path(r, d); !moved) {
        return fail(fmt::format("Failed to restore {}.prev after crashed swap: {}", plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    } else if (exists_no_follow(r)) {
      // A rollback archived the live payload but had not restored the
      // previous one yet: finish it.
      if (exists_no_follow(r / ".previous")) {
        if (auto moved = rename_path(r / ".previous", d); !moved) {
          return fail(fmt::format("Failed to restore previous payload from discarded {}.prev: {}", plugin_id,
                                  moved.error()));
        }
        sync_dir(plugins_dir);
      }
      (void)remove_path(r);
      sync_dir(plugins_dir);
    }
  }

  if (exists_no_follow(d) && exists_no_follow(r)) {
    if (exists_no_follow(r / kDiscardMark)) {
      kPackagingLog.warn("discarding leftover {}.prev marked as a rejected rollback payload plugin_id={}", plugin_id,
                plugin_id);
      VORN_TRY_VOID(remove_path(r));
      sync_dir(plugins_dir);
    } else if (exists_no_follow(d / ".previous")) {
      VORN_TRY_VOID(remove_path(r));
      sync_dir(plugins_dir);
    } else {
      if (auto moved = rename_path(r, d / ".previous"); !moved) {
        return fail(fmt::format("Failed to nest leftover {}.prev into .previous: {}", plugin_id, moved.error()));
      }
      sync_dir(plugins_dir);
    }
  }

  if (exists_no_follow(d) && exists_no_follow(n)) {
    kPackagingLog.warn("discarding leftover {}.next after live install was published plugin_id={}", plugin_id, plugin_id);
    VORN_TRY_VOID(remove_path(n));
    sync_dir(plugins_dir);
  }
  return {};
}

}  // namespace vorn::plugins::packaging
