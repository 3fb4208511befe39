// Opening libraries: every hostile variant refused with its exact text, the
// metadata text handed back exactly once, destroy never called for a failed
// load, and the library unmapped after every failure.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

#include "plugin_host/metadata.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/dyld_alias.hpp"
#include "plugin_host/registry/ffi_load.hpp"
#include "tests/plugins/support.hpp"

namespace vorn::plugins::registry {
namespace {

using test::PluginLog;
using test::TempDir;
using test::variant;

// The repeated name key must make read_plugin_metadata fail, since the error is read without a
// check. The parser's own text behind the loader's prefix is the exact text the duplicate-keys row
// expects.
std::string duplicate_keys_error() {
  auto r = read_plugin_metadata(
      R"({"id":"good","name":"one","name":"two","version":"1.0.0","description":"d","author":"a"})");
  return "Plugin metadata JSON deserialize failed: " + r.error().text();
}

struct HostileCase {
  std::string dir;
  std::string error;  // exact
  int free_string;
  int dtor;  // the instance destroyed through its own destructor
};

TEST(Loader, HostileVariantsAreRefusedWithTheirTextsAndUnmapped) {
  // The two counts show how far each load gets. free_string becomes 1 once the plugin has handed
  // over a metadata text, even one that is then refused, and dtor becomes 1 once an instance
  // exists. So null-create ends with 1 and 0, init-error with 1 and 1.
  const std::vector<HostileCase> cases = {
      {"api5", api_version_mismatch_text(5), 0, 0},
      {"null-interface", "Plugin returned null interface", 0, 0},
      {"null-metadata", "Plugin returned null metadata JSON", 0, 0},
      {"duplicate-keys", duplicate_keys_error(), 1, 0},
      {"bad-id", "Plugin metadata JSON deserialize failed: Invalid plugin id: 'Bad_Id'", 1, 0},
      {"null-create", "Failed to create plugin instance", 1, 0},
      {"init-error", "Plugin 'init-error' initialize() returned error: Plugin error: init refused", 1, 1},
      {"init-throws", "Plugin 'init-throws' panicked in initialize(): init exploded", 1, 1},
      {"commands-throw", "Plugin 'commands-throw' panicked in commands(): unknown panic payload", 1, 1},
      {"no-entry", "Plugin missing vorn_plugin_interface symbol: dlsym failed", 0, 0},
  };
  TempDir base;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Made anew for each row, because the counts below are per load: unmapped must be exactly 1 in
    // every pass.
    PluginLog log;
    const auto lib = variant(c.dir);
    auto r = run_on_dlopen_thread(LoadJob{lib, lib, test::root_context(base.path())});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), plugin_api::PluginError::Kind::Message);
    EXPECT_EQ(log.count("free_string"), c.free_string);
    // Holds even for init-error, init-throws and commands-throw, where an instance exists: it goes
    // through its destructor instead.
    EXPECT_EQ(log.count("destroy"), 0);
    EXPECT_EQ(log.count("dtor"), c.dtor);
    // r is still alive here, so the library was closed by the failed load itself and not by
    // dropping the result.
    EXPECT_EQ(log.count("unmapped"), 1);
    EXPECT_FALSE(test::is_mapped(lib));
  }
}

TEST(Loader, MissingLibraryReportsTheLoaderText) {
  const std::filesystem::path lib = "/nonexistent/vorn-x/plugin.so";
  TempDir base;
  auto r = open_plugin_library(lib, lib, test::root_context(base.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to load library '/nonexistent/vorn-x/plugin.so': dlopen failed "
                              "(/nonexistent/vorn-x/plugin.so: cannot open shared object file: No such file or "
                              "directory)");
}

TEST(Loader, GoodSuffixedAndInvalidUtf8VariantsLoad) {
  TempDir base;
  for (const std::string dir : {"good", "my-plugin", "invalid-utf8"}) {
    SCOPED_TRACE(dir);
    PluginLog log;
    const auto lib = variant(dir);
    {
      auto r = run_on_dlopen_thread(LoadJob{lib, lib, test::root_context(base.path())});
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->id, dir == "good" ? "good" : dir);
      EXPECT_EQ(r->library_path, lib);
      EXPECT_FALSE(r->commands.empty());
      EXPECT_TRUE(test::is_mapped(lib));
      EXPECT_EQ(log.count("free_string"), 1);
      EXPECT_EQ(log.count("initialize"), 1);
      if (dir == "invalid-utf8") {
        // The load succeeded although this text cannot be parsed, so it did not depend on the
        // instance's metadata() parsing as it stands.
        auto meta = read_plugin_metadata(r->instance->plugin()->metadata());
        EXPECT_FALSE(meta.has_value());  // the instance's own text is raw bytes
      }
    }
    // Dropping the result drops the instance and closes the library.
    EXPECT_FALSE(test::is_mapped(lib));
    EXPECT_EQ(log.count("unmapped"), 1);
  }
}

TEST(Loader, SuffixedSymbolNames) {
  // The parent folder's name goes into the symbol with its hyphen turned into an underscore:
  // my-plugin becomes my_plugin, followed by _plugin.
  EXPECT_EQ(suffixed_entry_symbol("/p/my-plugin/plugin.so"), "vorn_plugin_interface_my_plugin_plugin");
  // Without a parent folder that part is empty, which leaves two underscores in a row. The next
  // check expects the same for a folder name that is not valid UTF-8.
  EXPECT_EQ(suffixed_entry_symbol("plugin.so"), "vorn_plugin_interface__plugin");
  EXPECT_EQ(suffixed_entry_symbol("/p/\xff\xfe/plugin.so"), "vorn_plugin_interface__plugin");
}

TEST(Loader, StampedApiVersion) {
  // A missing stamp passes, while a stamp of 0 is refused below: absent and zero are different
  // answers.
  EXPECT_TRUE(check_stamped_api_version(std::nullopt));
  EXPECT_TRUE(check_stamped_api_version(6u));
  for (std::uint32_t v : {0u, 5u, 7u, 4294967295u}) {
    auto r = check_stamped_api_version(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), api_version_mismatch_text(v));
  }
  // Pins the wording as a literal, since the checks above take their expected text from the same
  // function.
  EXPECT_EQ(api_version_mismatch_text(5),
            "Plugin API version mismatch: host expects 6, plugin has 5. Install an updated package from the "
            "marketplace. Developers can rebuild against the current vorn-plugin-api.");
}

TEST(Loader, AliasDirectory) {
  TempDir base;
  namespace fs = std::filesystem;
  const fs::path mapped = base.path() / "plugins" / ".mapped";
  fs::create_directories(mapped / "sub");
  std::ofstream(mapped / "a.so") << "x";
  std::ofstream(mapped / "b.so") << "x";
  remove_dlopen_alias(mapped / "a.so", mapped / "a.so");  // same path: kept
  EXPECT_TRUE(fs::exists(mapped / "a.so"));
  // The paths differ, so the first is deleted as an alias. lib.so was never created: the second
  // path need not exist.
  remove_dlopen_alias(mapped / "a.so", base.path() / "lib.so");
  EXPECT_FALSE(fs::exists(mapped / "a.so"));
  remove_dlopen_alias(mapped / "gone.so", base.path() / "lib.so");  // missing: silently nothing
  // Takes the plugins folder and looks in .mapped below it. Plain files directly inside go; the
  // sub folder and .mapped itself stay.
  clear_dlopen_aliases(base.path() / "plugins");
  EXPECT_FALSE(fs::exists(mapped / "b.so"));
  EXPECT_TRUE(fs::is_directory(mapped / "sub"));
  EXPECT_TRUE(fs::is_directory(mapped));
  clear_dlopen_aliases(base.path() / "missing");  // cannot be listed: nothing
}

TEST(Loader, PreviousPayloadPath) {
  TempDir base;
  namespace fs = std::filesystem;
  const fs::path active = base.path() / "plugins" / "p";
  fs::create_directories(active);
  PluginStoreData data;
  ManagedPlugin entry;
  entry.id = "p";
  entry.paths.active = active;
  data.plugins.emplace("p", entry);
  PluginStore store(base.path() / "plugins", data);

  EXPECT_EQ(previous_payload_path(store, "p"), std::nullopt);  // no .previous
  std::ofstream(active / ".previous") << "file";
  EXPECT_EQ(previous_payload_path(store, "p"), std::nullopt);  // a file
  fs::remove(active / ".previous");
  fs::create_directories(active / ".previous");
  EXPECT_EQ(previous_payload_path(store, "p"), std::nullopt);  // empty
  std::ofstream(active / ".previous" / "plugin.so") << "x";
  // The answer is the active directory, not the .previous folder that was examined inside it.
  EXPECT_EQ(previous_payload_path(store, "p"), active);
  EXPECT_EQ(previous_payload_path(store, "unknown"), std::nullopt);
}

}  // namespace
}  // namespace vorn::plugins::registry
