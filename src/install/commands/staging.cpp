/*
 * Inspects package files and manages temporary copies of them, answering JSON or a plain error
 * text. The synchronous functions do the file work; the awaitable commands move their arguments
 * into a job and run it through on_blocking_pool, while deletion has only a synchronous form.
 * Saving answers the path of a new file in the temporary plugin folder, and deletion accepts only
 * paths inside that same folder.
 */
#include "install/commands/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <vorn/base/syscall.hpp>
#include <vorn/log/log.hpp>
#include <vorn/runtime/runtime.hpp>

#include "install/commands/temp_files.hpp"
#include "install/packaging.hpp"
#include "install/verification.hpp"

namespace vorn::plugins::commands::install {

namespace {

namespace fs = std::filesystem;
using plugin_api::JsonValue;

const vorn::log::Logger kStagingLog("Vorn::plugins::commands::install::staging");

constexpr std::string_view kOnlyPackages = "Only .vpz packages are supported";

template <class T>
StagingReply as_json(const T& value) {
  auto v = json::to_value(value);
  if (!v) return fail(v.error().message());
  return std::move(*v);
}

// A package without a digest record is a normal answer with status unverified, not a failed
// command.
VerificationResult unsigned_result() {
  return VerificationResult{VerificationStatus::unverified, std::string(kNoSignatureMessage), std::nullopt};
}

PluginSignature claim_of(const SignatureInfo& record) {
  return PluginSignature{record.algorithm, record.hash, record.signer};
}

// Runs `fn` on the blocking pool; the requesting task waits without
// holding its thread.
template <class F>
rt::Awaitable<StagingReply> on_blocking_pool(F fn) {
  auto runtime = rt::global_runtime();
  // `fn` is moved into the job, so it has to own what it uses; the commands below capture by value
  // for that reason.
  auto job = runtime->spawn_blocking(std::move(fn));
  StagingReply reply = co_await std::move(job);
  co_return reply;
}

}  // namespace

StagingReply file_metadata_blocking(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Failed to get file metadata: {}", errno_text(errno)));
  JsonValue out;
  out["size"] = static_cast<std::uint64_t>(st.st_size);
  out["is_file"] = S_ISREG(st.st_mode);
  out["is_dir"] = S_ISDIR(st.st_mode);
  return out;
}

StagingReply build_plugin_preview(const std::string& plugin_path) {
  // Checked before the stat, so a missing file with another extension gets this message and not
  // the metadata one.
  if (!packaging::is_package_extension(plugin_path)) return fail(std::string(kOnlyPackages));
  struct stat st {};
  if (::stat(plugin_path.c_str(), &st) != 0)
    return fail(fmt::format("Failed to read file metadata: {}", errno_text(errno)));
  VORN_TRY(auto package, packaging::read_package_manifest(plugin_path));
  VerificationResult verification = unsigned_result();
  if (package.signature) {
    // An error from the check ends the preview, while a finished check goes into the reply
    // whatever its status.
    VORN_TRY(verification, verify_signature_record(plugin_path, claim_of(*package.signature)));
  }
  kStagingLog.info("Plugin preview: {} v{} ({})", package.manifest.id, package.manifest.version,
                   json::enum_text(verification.status));
  VORN_TRY(JsonValue manifest, as_json(package.manifest));
  VORN_TRY(JsonValue checked, as_json(verification));
  JsonValue out;
  out["manifest"] = std::move(manifest);
  out["verification"] = std::move(checked);
  out["file_size"] = static_cast<std::uint64_t>(st.st_size);
  return out;
}

StagingReply calculate_plugin_hash_blocking(const std::string& plugin_path) {
  kStagingLog.info("🔢 Calculating plugin hash: {}", plugin_path);
  VORN_TRY(std::string digest, calculate_package_hash(plugin_path));
  return JsonValue(std::move(digest));
}

StagingReply verify_plugin_signature_blocking(const std::string& plugin_path,
                                              const std::optional<PluginSignature>& signature) {
  kStagingLog.info("🔐 Verifying plugin signature: {}", plugin_path);
  VORN_TRY(auto result, verify_signature_record(plugin_path, signature));
  return as_json(result);
}

StagingReply verify_plugin_from_path_blocking(const std::string& plugin_path) {
  kStagingLog.info("🔐 Verifying plugin from: {}", plugin_path);
  // One opened file for both: the digest covers the bytes just extracted.
  VORN_TRY(auto archive, packaging::PackageArchive::open(plugin_path));
  VORN_TRY(auto package, packaging::extract_package(archive, plugin_path, false));
  // Returns before any digest is checked, since there is no record to compare it with.
  if (!package.signature) {
    kStagingLog.warn("⚠️  No signature found in package");
    return as_json(unsigned_result());
  }
  VORN_TRY(auto result, verify_signature_record(archive, claim_of(*package.signature)));
  kStagingLog.info("✅ Verification result: {}", json::enum_text(result.status));
  return as_json(result);
}

// The whole package goes through extract_package although only its manifest is answered;
// build_plugin_preview gets the manifest without extracting.
StagingReply extract_plugin_manifest_blocking(const std::string& plugin_path) {
  kStagingLog.info("📦 Extracting manifest from: {}", plugin_path);
  if (!packaging::is_package_extension(plugin_path)) return fail(std::string(kOnlyPackages));
  VORN_TRY(auto package, packaging::extract_package(plugin_path, false));
  kStagingLog.info("✅ Extracted manifest for plugin: {}", package.manifest.id);
  return as_json(package.manifest);
}

StagingReply save_temp_plugin_file_blocking(const std::string& file_name, const std::vector<std::uint8_t>& data) {
  kStagingLog.info("💾 Saving temp plugin file: {}", file_name);
  VORN_TRY(TempPluginFile file, create_temp_plugin_file(file_name));
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  // write_all hands back the error number itself, so the unlink below cannot overwrite it. The
  // descriptor is still open here and is closed when `file` goes out of scope.
  if (const int err = write_all(file.fd.get(), bytes); err != 0) {
    // A half-written file is of no use to anyone.
    ::unlink(file.path.c_str());
    return fail(fmt::format("Failed to write temp file: {}", errno_text(err)));
  }
  // Closing by hand makes a write error that only shows up at close visible. release() gives up
  // ownership first, so the destructor does not close the same descriptor again.
  if (::close(file.fd.release()) != 0) {
    // Saved before unlink, which may change errno.
    const int err = errno;
    ::unlink(file.path.c_str());
    return fail(fmt::format("Failed to write temp file: {}", errno_text(err)));
  }
  std::string path = file.path.string();
  kStagingLog.info("✅ Saved temp file to: {}", path);
  return JsonValue(std::move(path));
}

StagingReply delete_temp_plugin_file(const std::string& file_path) {
  VORN_TRY(const fs::path folder, temp_plugin_folder());
  // Compares path components: with the folder /tmp/vorn-plugins, the path /tmp/vorn-plugins/a.vpz
  // passes, while the folder itself and /tmp/vorn-plugins/../a.vpz are refused.
  if (!inside_temp_plugin_folder(file_path, folder))
    return fail(
        fmt::format("Refusing to delete '{}': path is outside the vorn-plugins temp directory", file_path));
  if (::unlink(file_path.c_str()) != 0) {
    // Deleting the same path twice answers null both times; the second call just writes no log
    // line.
    if (errno == ENOENT) return JsonValue(nullptr);
    return fail(fmt::format("Failed to delete temp file: {}", errno_text(errno)));
  }
  kStagingLog.info("🗑️ Deleted temp plugin file: {}", file_path);
  return JsonValue(nullptr);
}

// Not a coroutine: it returns the awaitable of on_blocking_pool, and the lambda owns the path, so
// the job does not refer to this function's parameter after it returns.
rt::Awaitable<StagingReply> get_file_metadata(std::string path) {
  return on_blocking_pool([path = std::move(path)] { return file_metadata_blocking(path); });
}

// A coroutine, unlike its neighbours, because the try block has to enclose the co_await: an
// exception from the job surfaces there and becomes a reply text. Returning the awaitable directly
// would leave the try block before that happens.
rt::Awaitable<StagingReply> get_plugin_preview_info(std::string plugin_path) {
  try {
    auto job = on_blocking_pool([path = std::move(plugin_path)] { return build_plugin_preview(path); });
    StagingReply reply = co_await std::move(job);
    co_return reply;
  } catch (const std::exception& e) {
    co_return fail(fmt::format("Plugin preview failed: {}", e.what()));
  }
}

rt::Awaitable<StagingReply> calculate_plugin_hash(std::string plugin_path) {
  return on_blocking_pool([path = std::move(plugin_path)] { return calculate_plugin_hash_blocking(path); });
}

rt::Awaitable<StagingReply> verify_plugin_signature(std::string plugin_path, std::optional<PluginSignature> signature) {
  return on_blocking_pool([path = std::move(plugin_path), signature = std::move(signature)] {
    return verify_plugin_signature_blocking(path, signature);
  });
}

rt::Awaitable<StagingReply> verify_plugin_from_path(std::string plugin_path) {
  return on_blocking_pool([path = std::move(plugin_path)] { return verify_plugin_from_path_blocking(path); });
}

rt::Awaitable<StagingReply> extract_plugin_manifest(std::string plugin_path) {
  return on_blocking_pool([path = std::move(plugin_path)] { return extract_plugin_manifest_blocking(path); });
}

rt::Awaitable<StagingReply> save_temp_plugin_file(std::string file_name, std::vector<std::uint8_t> file_data) {
  // The name and the bytes are moved into the lambda, which owns them while
  // save_temp_plugin_file_blocking borrows both by reference.
  return on_blocking_pool([name = std::move(file_name), data = std::move(file_data)] {
    return save_temp_plugin_file_blocking(name, data);
  });
}

}  // namespace vorn::plugins::commands::install
