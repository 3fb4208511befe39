#pragma once
// The "updater" add-on plugin of the standalone build flavour: asks the
// release endpoint whether a newer version exists.
//
//   check {} -> null (no newer release) or {currentVersion, version, date, notes}
//   download, install, download_and_install: not provided by this shell (no
//     update artefact is defined for this platform)
//
// `check` reads the endpoint (the first of "endpoints") and the minisign
// public key ("pubkey", Base64 of the two-line key file) from the context's
// "updater" configuration. It fetches the release manifest from the endpoint
// and its signature from the endpoint with ".minisig" appended, over
// https only, and verifies the signature before it reads anything of the
// manifest (its form: web/README.md). The signature's trusted comment must
// name the manifest's file (minisign's "timestamp:<seconds>\tfile:<name>",
// the name being the endpoint's last path segment), and its timestamp must
// not be older than that of the newest manifest this installation accepted
// (kept in "updater-state.json" in the application data directory), so a
// stale or hostile mirror cannot pass off an older signed manifest, or
// another signed file, as the current one. An endpoint that cannot be
// reached or answers anything but 200 is an error, never "no update".
//
// Threads: the command returns at once; the check runs as a task of the
// process's runtime (rt::global_runtime()) and answers from there.

#include <chrono>
#include <cstddef>
#include <memory>

#include "vorn/shell/core/plugin.hpp"

namespace vorn::tls {
class TlsConfig;
}

namespace vorn::shell {

struct UpdaterSettings {
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds deadline{30'000};
  /// The largest manifest read; a signature file is far smaller.
  std::size_t manifest_cap = std::size_t{1} << 20;
  /// The trust for the endpoint's certificate; null: the compiled-in
  /// public roots.
  std::shared_ptr<const tls::TlsConfig> tls;
};

[[nodiscard]] ShellPlugin updater_plugin(UpdaterSettings settings = {});

}  // namespace vorn::shell
