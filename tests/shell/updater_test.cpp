// The updater's check: minisign signatures (against files made by the
// minisign tool, and with keys made here), and `check` against a release
// endpoint served on loopback HTTPS with a certificate made here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "fake_media_server.hpp"
#include "temp_dir.hpp"
#include "test_certificate.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "vorn/shell/plugins/minisign.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/shell/plugins/updater_plugin.hpp"
#include "vorn/tls/trust.hpp"

namespace updater_test {

namespace shell = vorn::shell;
namespace minisign = vorn::shell::minisign;
using Json = nlohmann::json;
using vorn::fake_media_server::FakeMediaServer;
using vorn::fake_media_server::Fault;

// Made by the minisign tool (0.11): its public key, a manifest, and that
// manifest's signatures in the default (prehashed) and the legacy form.
constexpr std::string_view kToolPublicKey =
    "untrusted comment: minisign public key C1F93B81177947D8\n"
    "RWTYR3kXgTv5wSuOOPoIPuZ712d8R02U6uICGriFgXC+Ff006K/FyHyw\n";
// The line break at the end belongs to the signed bytes; without it neither signature below would
// match.
constexpr std::string_view kToolManifest =
    "{\"version\": \"1.6.0\", \"date\": \"2026-12-01T12:00:00Z\", \"notes\": \"Signed by the minisign tool\"}\n";
// The last line begins with "hnf", which the "three lines" case searches for to cut it off.
constexpr std::string_view kToolSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTYR3kXgTv5wU+ypobQAPIj6S/P054naJ0LqYn3kRMklFGxXNawXxq2EWVzF20oVxh6p6wEjKNy8u38DUT6dwtcck9Au5U/QQ4=\n"
    "trusted comment: timestamp:1765000000\tfile:latest.json\n"
    "hnfCHGrP3kcb4fU4It+dTFPCbAqOnzy32TLFZ+hVV4QgUIV7cqHWK4XRE9+H22h2wtx/80ZLK546CrafmEe7AA==\n";
constexpr std::string_view kToolLegacySignature =
    "untrusted comment: signature from minisign secret key\n"
    "RWTYR3kXgTv5wcAjUwS6q5ZvajU98VGeVDtcL+OnLt20R08CLsfaOPLDPElz15bsyQzjHk7SsHQDNYPj4mDrmQLN0lGgjm+VpQo=\n"
    "trusted comment: legacy\n"
    "MXcTYp37ENlHhvjnd3ixVlcfwT/CyWulr+CMBCU2GqWxsxEBV7NKgK2+X3rUq2xoBjeyr9W6yzJKEh7vjD/XAA==\n";

std::string b64(const unsigned char* bytes, std::size_t n) {
  // The encoded length counts a terminating zero: the 42 bytes of a public key line give 56
  // characters and the zero, 57 in all, of which 56 are kept.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// A signing key made for the test, writing files as the minisign tool does.
struct Signer {
  // Written into both the key file and each signature. Tests overwrite it to make a different key
  // appear under the same id.
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  Signer() {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. It has to run before the key and the random id are made.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }
  [[nodiscard]] std::string public_key_file() const {
    // The line holds the two letters, the 8-byte id and the 32-byte key, 42 bytes before encoding.
    std::vector<unsigned char> line = {'E', 'd'};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), pk.begin(), pk.end());
    return "untrusted comment: minisign public key\n" + b64(line.data(), line.size()) + "\n";
  }
  // Encodes the whole two-line file once more, comment included. This is the form the updater's
  // "pubkey" setting takes.
  [[nodiscard]] std::string public_key_base64() const {
    const std::string file = public_key_file();
    return b64(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  }
  // Produces the four lines of a signature file. The default trusted comment carries the timestamp
  // and file name the updater asks for; tests pass their own to change either.
  [[nodiscard]] std::string sign(std::string_view message,
                                 std::string trusted = "timestamp:1\tfile:latest.json") const {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // The signature is made over this 64-byte hash and not over the message, which the letters
    // 'E', 'D' below mark. The legacy form signs the message itself.
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
    std::vector<unsigned char> line = {'E', 'D'};
    line.insert(line.end(), id.begin(), id.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the 64 raw bytes of the first, then the trusted comment without
    // its "trusted comment: " prefix. A comment therefore cannot be altered, or moved to another
    // signature, without the check failing.
    std::vector<unsigned char> covered(sig.begin(), sig.end());
    covered.insert(covered.end(), trusted.begin(), trusted.end());
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, covered.data(), covered.size(), sk.data());
    return "untrusted comment: signature\n" + b64(line.data(), line.size()) + "\ntrusted comment: " + trusted +
           "\n" + b64(global.data(), global.size()) + "\n";
  }
};

TEST(Minisign, VerifiesTheToolsFilesAndRefusesAnyChange) {
  auto key = minisign::parse_public_key(kToolPublicKey);
  ASSERT_TRUE(key) << key.error();
  auto prehashed = minisign::verify(*key, kToolManifest, kToolSignature);
  ASSERT_TRUE(prehashed) << prehashed.error();
  // A successful verify returns the trusted comment without its prefix, which is where the
  // updater's file name and timestamp come from.
  EXPECT_EQ(*prehashed, "timestamp:1765000000\tfile:latest.json");
  auto legacy = minisign::verify(*key, kToolManifest, kToolLegacySignature);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(*legacy, "legacy");

  std::string changed_message(kToolManifest);
  changed_message[13] = '7';  // "1.7.0"
  std::string changed_comment(kToolSignature);
  // Only the timestamp changes, at the same length. The manifest's own signature stays valid, so
  // the error must come from the signature over the comment.
  changed_comment.replace(changed_comment.find("1765000000"), 10, "1865000000");
  const Signer other;
  struct Case {
    const char* what;
    // A view, as the key below is a pointer: the strings and keys are locals declared before the
    // cases and live as long as they do.
    std::string_view message;
    std::string signature;
    const minisign::PublicKey* with;
    std::string error;
  };
  auto other_key = minisign::parse_public_key(other.public_key_file());
  ASSERT_TRUE(other_key);
  // The tool's key id with another key's bytes: a key swapped under its id.
  minisign::PublicKey swapped = *other_key;
  // With equal ids the comparison of ids passes, so the refusal has to come from the signature
  // itself, unlike in the "another key" case.
  swapped.key_id = key->key_id;
  const std::vector<Case> cases = {
      {"a changed manifest", changed_message, std::string(kToolSignature), &*key,
       "the signature does not match the signed bytes"},
      {"a changed trusted comment", kToolManifest, changed_comment, &*key, "the trusted comment's signature does not match"},
      {"another key", kToolManifest, std::string(kToolSignature), &*other_key,
       "signed with key C1F93B81177947D8, not with the trusted key "},
      {"another key under the same id", kToolManifest, std::string(kToolSignature), &swapped,
       "the signature does not match the signed bytes"},
      {"three lines", kToolManifest, std::string(kToolSignature.substr(0, kToolSignature.rfind("hnf"))), &*key,
       "not a minisign signature: expected four lines with an untrusted and a trusted comment"},
  };
  for (const auto& c : cases) {
    auto r = minisign::verify(*c.with, c.message, c.signature);
    ASSERT_FALSE(r) << c.what;
    // Compares only the start of the text, because the "another key" message goes on with the id
    // of a key that is random in each run.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what;
  }
  // A key line alone reads too; text that is no key does not.
  EXPECT_TRUE(minisign::parse_public_key("RWTYR3kXgTv5wSuOOPoIPuZ712d8R02U6uICGriFgXC+Ff006K/FyHyw"));
  // The same key line with its last two characters missing.
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nRWTYR3kXgTv5wSuOOPoIPuZ712d8R02U6uICGriFgXC+Ff006K/FyH"));
  // This function takes the doubly encoded form that public_key_base64 writes, so plain text fails
  // at the base64 step.
  EXPECT_FALSE(minisign::parse_encoded_public_key("not base64!"));
}

// Kept to the end of the test program: a transfer may end after its test.
std::shared_ptr<vorn::rt::Runtime> check_runtime() {
  // The pointer is never deleted, so the runtime is not torn down when the program's statics are
  // destroyed. It is created on the first call and shared by the updater tests.
  static auto* kept = new std::shared_ptr<vorn::rt::Runtime>(
      vorn::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2}));
  return *kept;
}

// A release endpoint on loopback HTTPS and a headless application whose
// updater trusts only that server's certificate and `trusted`'s key.
struct Endpoint {
  // The order of the members matters: the server is built from the certificate, and the
  // application, declared last, is destroyed first, while the server and the data folder still
  // exist.
  vorn::test_support::TestCertificate cert = vorn::test_support::make_test_certificate();
  FakeMediaServer server{{.tls = std::make_pair(cert.chain_pem(), cert.key_pem)}};
  vorn::test_support::TempDir data{"vorn-updater-data"};
  std::unique_ptr<shell::HeadlessApp> app;

  Endpoint(const Signer& trusted, std::string endpoint = {}) { start(trusted, std::move(endpoint)); }
  // A new application over the same data folder: the program started again.
  void start(const Signer& trusted, std::string endpoint = {}) {
    // The old application must be gone before the new one is built over the same data folder;
    // otherwise both would use it at once.
    app.reset();
    // An empty endpoint means this object's own server. Tests pass another address to aim the
    // updater elsewhere while it still trusts only this certificate.
    if (endpoint.empty()) endpoint = server.base_url() + "/check/latest.json";
    shell::AppBuilder b;
    shell::UpdaterSettings settings;
    settings.connect_limit = std::chrono::seconds(5);
    settings.deadline = std::chrono::seconds(20);
    // Trust rests on the hash of this one certificate, made anew for each Endpoint, so a server of
    // another Endpoint fails the handshake.
    settings.tls = std::make_shared<vorn::tls::TlsConfig>(vorn::tls::build_client_config(vorn::tls::PinSha256{cert.leaf_sha256}));
    b.plugin(shell::updater_plugin(settings));
    shell::AppContext ctx;
    // The running version that manifests are compared with: 1.6.0 is offered, 1.4.9 is not.
    ctx.version = "1.5.3";
    ctx.windows.push_back(shell::WindowConfig{});
    ctx.plugin_config["updater"] = Json{{"endpoints", {endpoint}}, {"pubkey", trusted.public_key_base64()}};
    auto built = shell::HeadlessApp::build(std::move(b), std::move(ctx), {.data_dir = data.path()});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app = std::move(*built);
  }
  // Sets both files together, replacing those of the case before. The signature's address is the
  // manifest's with ".minisig" added.
  void serve(const std::string& manifest, const std::string& signature) {
    server.set_fault("/check/latest.json", Fault::respond(200, manifest, {{"Content-Type", "application/json"}}));
    server.set_fault("/check/latest.json.minisig", Fault::respond(200, signature));
  }
  // Blocks until the command has answered, so the next serve cannot change the files during a
  // check.
  shell::Reply check() { return app->invoke(shell::HeadlessApp::main_origin(), "plugin:updater|check").get(); }
};

// What the endpoint serves for one check, and the answer expected.
struct CheckCase {
  const char* what;
  std::string manifest;
  std::string signature;
  // A JSON null is a successful check that found no update, which is not the same as nullopt.
  std::optional<Json> answer;  // nullopt: refused with an error starting with `error`
  std::string error;
};

// The cases run in order against one application, so what an earlier case made it remember affects
// the later ones. A failed ASSERT ends only this function; the calling test goes on.
void expect_checks(Endpoint& e, const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    e.serve(c.manifest, c.signature);
    auto r = e.check();
    if (c.answer) {
      ASSERT_TRUE(r.ok) << c.what << ": " << r.value.dump();
      EXPECT_EQ(Json(r.value), *c.answer) << c.what;
    } else {
      ASSERT_FALSE(r.ok) << c.what << ": " << r.value.dump();
      EXPECT_EQ(r.value.get<std::string>().substr(0, c.error.size()), c.error) << c.what;
    }
  }
}

TEST(Updater, CheckTrustsOnlyAManifestSignedWithTheConfiguredKey) {
  // Declared before the Endpoint so that the runtime stays installed until the application has
  // been destroyed.
  vorn::rt::ScopedGlobalRuntime scoped(check_runtime());
  const Signer release;
  const Signer stranger;
  Signer same_id;
  // A different key pair under the release key's id, so the updater cannot tell it apart by id.
  same_id.id = release.id;
  Endpoint e(release);
  const std::string newer = R"({"version": "1.6.0", "date": "2026-12-01T12:00:00Z", "notes": "Faster"})";
  // The part after the plus sign is build metadata and does not make a version newer, so this
  // counts as the running 1.5.3.
  const std::string same = R"({"version": "1.5.3+build.7"})";
  const std::string older = R"({"version": "1.4.9"})";
  const std::string bad_sig = "the release manifest's signature is not valid: ";
  // All signatures made here carry the default timestamp 1. An equal time is accepted, so the age
  // check does not interfere with these cases.
  const std::vector<CheckCase> cases = {
      {"a newer release", newer, release.sign(newer),
       Json{{"currentVersion", "1.5.3"}, {"version", "1.6.0"}, {"date", "2026-12-01T12:00:00Z"}, {"notes", "Faster"}}},
      {"the running release", same, release.sign(same), Json(nullptr)},
      {"an older release", older, release.sign(older), Json(nullptr)},
      {"a tampered manifest", R"({"version": "9.0.0"})", release.sign(newer), std::nullopt,
       bad_sig + "the signature does not match the signed bytes"},
      {"another key under the release key's id", newer, same_id.sign(newer), std::nullopt,
       bad_sig + "the signature does not match the signed bytes"},
      {"another key", newer, stranger.sign(newer), std::nullopt, bad_sig + "signed with key "},
      {"no signature", newer, "", std::nullopt, bad_sig + "not a minisign signature"},
      {"a signed manifest without a version", R"({"notes": "x"})", release.sign(R"({"notes": "x"})"), std::nullopt,
       "the release manifest is invalid: missing field `version`"},
  };
  expect_checks(e, cases);
  EXPECT_TRUE(e.server.wait_for_request("GET", "/check/latest.json.minisig", std::chrono::seconds(1)));

  // A missing signature file is an error, not a release without one.
  e.server.set_fault("/check/latest.json.minisig", Fault::respond(404, "gone"));
  auto missing = e.check();
  ASSERT_FALSE(missing.ok);
  // The error names the signature's address, not the manifest's, and the manifest is still being
  // served, so the missing signature alone causes the failure.
  EXPECT_EQ(missing.value, "update check failed: " + e.server.base_url() + "/check/latest.json.minisig answered 404 Not Found");

  // The updater offers the check only; install answers with the text for a command that is not
  // provided.
  EXPECT_EQ(e.app->invoke(shell::HeadlessApp::main_origin(), "plugin:updater|install").get().value,
            shell::not_provided_text("updater", "install"));
}

// A correctly signed file is the current manifest only when its signed
// comment names the manifest's file and it is not older than the newest
// manifest accepted before, also across a restart.
TEST(Updater, AnOlderOrAnotherSignedFileIsNotTheCurrentManifest) {
  vorn::rt::ScopedGlobalRuntime scoped(check_runtime());
  const Signer release;
  Endpoint e(release);
  const std::string newer = R"({"version": "1.6.0"})";
  const std::string older = R"({"version": "1.5.0"})";
  // The manifest has neither date nor notes, and the answer gives both as null instead of leaving
  // them out.
  const Json offered{{"currentVersion", "1.5.3"}, {"version", "1.6.0"}, {"date", nullptr}, {"notes", nullptr}};
  const std::string replayed = "the release manifest is older than one this installation already accepted (signed at ";
  // The order carries the test. The first case sets the newest accepted time to 1000, so 900 is
  // refused and 1000 again is accepted. The file signed at 2000 under another name is refused and
  // must not raise the limit: the last case still reports 1100 as the newest, from the case before
  // it.
  const std::vector<CheckCase> cases = {
      {"the current manifest", newer, release.sign(newer, "timestamp:1000\tfile:latest.json"), offered},
      {"an older manifest replayed", older, release.sign(older, "timestamp:900\tfile:latest.json"), std::nullopt,
       replayed + "900, the newest at 1000)"},
      {"the same manifest again", newer, release.sign(newer, "timestamp:1000\tfile:latest.json"), offered},
      {"a manifest signed under another name", older, release.sign(older, "timestamp:2000\tfile:beta.json"),
       std::nullopt, "the release manifest's signature is not for latest.json: it names \"beta.json\""},
      {"a signed comment of the signer's own", older, release.sign(older, "release 1.5.0"), std::nullopt,
       "the release manifest's signature is not for latest.json: it names no file"},
      {"no timestamp", older, release.sign(older, "file:latest.json"), std::nullopt,
       "the release manifest's signature carries no timestamp"},
      {"further fields, and an empty line after the signature", newer,
       release.sign(newer, "timestamp:1100\tfile:latest.json\thashed") + "\n", offered},
      {"older than the newest accepted", older, release.sign(older, "timestamp:1050\tfile:latest.json"),
       std::nullopt, replayed + "1050, the newest at 1100)"},
  };
  expect_checks(e, cases);
  // The newest accepted time outlives the program.
  e.start(release);
  // 1099 is one below the accepted 1100, so the refusal shows that the new application read the
  // exact time from the data folder.
  e.serve(older, release.sign(older, "timestamp:1099\tfile:latest.json"));
  auto after_restart = e.check();
  ASSERT_FALSE(after_restart.ok);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text.
  EXPECT_EQ(after_restart.value.get<std::string>().rfind(replayed + "1099, the newest at 1100)", 0), 0u)
      << after_restart.value;

  // What the minisign tool wrote, with an empty line at its end, still reads.
  auto key = minisign::parse_public_key(kToolPublicKey);
  ASSERT_TRUE(key);
  auto tool = minisign::verify(*key, kToolManifest, std::string(kToolSignature) + "\n");
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_EQ(*tool, "timestamp:1765000000\tfile:latest.json");
}

TEST(Updater, AnUnreachableOrPlainEndpointIsAnErrorNeverNoUpdate) {
  vorn::rt::ScopedGlobalRuntime scoped(check_runtime());
  const Signer release;
  std::string gone_url;
  {
    // Exists only to obtain a port that was free a moment ago. It is destroyed at the end of the
    // block, so nothing should listen there when the check connects.
    FakeMediaServer gone;
    gone_url = "https://127.0.0.1:" + std::to_string(gone.port()) + "/check/latest.json";
  }
  Endpoint unreachable(release, gone_url);
  auto r = unreachable.check();
  ASSERT_FALSE(r.ok) << r.value.dump();
  // What follows the prefix is the reason for the failed connection, which the test leaves open.
  EXPECT_EQ(r.value.get<std::string>().rfind("update check failed: connect for " + gone_url + ": ", 0), 0u) << r.value;

  // The server's certificate is not the trusted one.
  Endpoint other(release);
  // Uses the server of one Endpoint with the certificate hash of another, so the connection
  // succeeds and the handshake fails.
  Endpoint distrusted(release, other.server.base_url() + "/check/latest.json");
  auto tls = distrusted.check();
  ASSERT_FALSE(tls.ok);
  EXPECT_EQ(tls.value.get<std::string>().rfind("update check failed: tls for ", 0), 0u) << tls.value;

  // The scheme is what gets refused: the answer is not the "connect for" error that an https
  // address without a listener gives.
  Endpoint plain(release, "http://127.0.0.1:1/check/latest.json");
  EXPECT_EQ(plain.check().value, "the update endpoint is not an https URL: http://127.0.0.1:1/check/latest.json");
}

}  // namespace updater_test
