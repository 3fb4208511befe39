// Package manifests, plugin metadata, the id rule, load order and the
// extension manifest.

#include <gtest/gtest.h>

#include "plugin_store/extension_manifest.hpp"
#include "plugin_store/manifest.hpp"
#include "plugin_host/metadata.hpp"
#include "plugin_store/plugin_deps.hpp"
#include "plugin_store/plugin_id.hpp"
#include "test_support.hpp"

using namespace vorn::plugins;
namespace json = vorn::json;
namespace fs = std::filesystem;

namespace {
// Holds the fields without the outer braces, so tests can append more keys, including a second
// "id".
const std::string kBase = R"("id":"p","name":"P","version":"1","platform":"linux-x64","binary":{"name":"plugin.so"})";

// Reads a manifest and writes it back, so one string comparison covers both directions. The
// "error: " prefix keeps a refusal from being mistaken for written text.
std::string manifest_outcome(const std::string& fields) {
  auto m = json::from_text<PluginManifest>("{" + kBase + fields + "}");
  if (!m) return "error: " + m.error().message();
  return *write_manifest(*m);
}
}  // namespace

// Dependencies are read leniently. An object gives the sorted names under "required" and drops the
// versions, so {"b":"^1","a":"*"} becomes ["a","b"]. An array keeps its strings with order and
// repeats and skips the number 3. Plain text or null gives an empty list. Permissions are strict
// by contrast: one number among them refuses the whole manifest.
TEST(Manifest, ReadingAndWrittenForm) {
  const std::string tail = R"("min_app_version":null,"plugin_api_version":null})";
  // The three arguments are raw JSON, since only these parts vary between the rows. Everything
  // else is fixed, including the nulls written for keys the input did not have.
  auto written = [&](const std::string& permissions, const std::string& extensions, const std::string& deps) {
    return R"({"id":"p","name":"P","version":"1","description":null,"author":null,"platform":"linux-x64","permissions":)" +
           permissions + R"(,"extensions":)" + extensions +
           R"(,"binary":{"name":"plugin.so","entry_point":null},"dependencies":)" + deps + "," + tail;
  };
  struct Case {
    const char* name;
    std::string fields;
    std::string expected;
  } cases[] = {
      {"minimal", "", written("null", "null", "[]")},
      {"required map sorted", R"(,"dependencies":{"required":{"b":"^1","a":"*"}})", written("null", "null", R"(["a","b"])")},
      {"object without required", R"(,"dependencies":{"optional":{"a":1}})", written("null", "null", "[]")},
      {"mixed array", R"(,"dependencies":["x",3,"y","x"])", written("null", "null", R"(["x","y","x"])")},
      {"text dependencies", R"(,"dependencies":"x")", written("null", "null", "[]")},
      {"null dependencies", R"(,"dependencies":null)", written("null", "null", "[]")},
      {"permissions null", R"(,"permissions":null)", written("null", "null", "[]")},
      {"permission number", R"(,"permissions":["a",1])", "error: invalid type: integer `1`, expected a string"},
      {"raw extensions kept in order", R"(,"extensions":{"z":{"k":[1,2]},"a":null})",
       written("null", R"({"z":{"k":[1,2]},"a":null})", "[]")},
      {"unknown key", R"(,"homepage":"x")", written("null", "null", "[]")},
      {"api version -1", R"(,"plugin_api_version":-1)", "error: invalid value: integer `-1`, expected u32"},
      {"api version too large", R"(,"plugin_api_version":4294967296)",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"duplicate key", R"(,"id":"q")", "error: duplicate field `id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_outcome(c.fields), c.expected) << c.name;

  EXPECT_EQ(json::from_text<PluginManifest>(R"({"id":"p","name":"P","version":"1","platform":"x"})").error().message(),
            "missing field `binary`");
  EXPECT_EQ(json::from_text<PluginManifest>("{" + kBase + "} {}").error().message(), "trailing characters");
  // A record may also be an array in field order. These nine elements reach as far as binary,
  // itself given as an array, and the three fields after it take their defaults. Stopping after
  // three, as below, is too short.
  auto arr = json::from_text<PluginManifest>(
      R"(["p","P","1",null,null,"linux-x64",null,null,["plugin.so",null]])");
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->binary.name, "plugin.so");
  EXPECT_EQ(json::from_text<PluginManifest>(R"(["p","P","1"])").error().message(),
            "invalid length 3, expected struct PluginManifest with 12 elements");
  EXPECT_EQ(json::from_text<PluginManifest>("5").error().message(),
            "invalid type: integer `5`, expected struct PluginManifest");
}

// Stamp and ManifestBinary each read a few fields from the same manifest text and ignore the
// others, so a caller can get at the version or the binary without reading the rest.
TEST(Manifest, PartialViewsAndInterfaceRecords) {
  auto stamp = json::from_text<Stamp>("{" + kBase + R"(,"plugin_api_version":6,"extensions":{"x":1}})");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (Stamp{"1", 6}));
  // The version is required even in this small view, so an object without it is refused.
  EXPECT_FALSE(json::from_text<Stamp>(R"({"id":"p"})"));
  EXPECT_EQ(json::from_text<Stamp>("[]").error().message(), "invalid length 0, expected struct Stamp with 2 elements");
  EXPECT_EQ(json::from_text<ManifestBinary>("[]").error().message(),
            "invalid length 0, expected struct ManifestBinary with 1 element");
  auto bin = json::from_text<ManifestBinary>("{" + kBase + "}");
  ASSERT_TRUE(bin && bin->binary);
  EXPECT_EQ(bin->binary->name, "plugin.so");

  auto sig = json::from_text<SignatureInfo>(R"({"algorithm":"sha256","hash":"ab","files":{"a":"1"}})");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->files->at("a"), "1");
  // A signer that was not given reads as empty and is no error.
  EXPECT_FALSE(sig->signer);

  auto report = json::from_value<SurfaceActivationReport>(nlohmann::json{{"txId", "t"}, {"pluginId", "p"}, {"ok", true}});
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->deferred || report->restart_required || report->error);
  // Three elements are enough in array form as well; the remaining fields are optional.
  auto short_report = json::from_value<SurfaceActivationReport>(nlohmann::json::array({"t", "p", false}));
  ASSERT_TRUE(short_report);
  // A default-made json value is null. There are two layers to check: the read itself succeeds,
  // and the optional inside it is empty. Reading the plain type, as below, needs a real record
  // with its value.
  auto claim = json::from_value<std::optional<PluginSignature>>(nlohmann::json());
  ASSERT_TRUE(claim);
  EXPECT_FALSE(*claim);
  EXPECT_EQ(json::from_value<PluginSignature>(nlohmann::json{{"algorithm", "sha256"}}).error().message(),
            "missing field `value`");
}

TEST(Metadata, ReadingRulesAndWrittenForm) {
  // The smallest text that reads. Description and author may be empty but must be present as
  // strings; leaving description out or giving null fails in the rows below.
  const std::string min = R"({"id":"p","name":"P","version":"1","description":"","author":""})";
  auto m = read_plugin_metadata(min);
  ASSERT_TRUE(m);
  // Missing capabilities are written as four false flags and missing platforms as [], while the
  // absent i18n and extensions do not appear at all.
  EXPECT_EQ(metadata_to_value(*m).dump(),
            R"({"id":"p","name":"P","version":"1","description":"","author":"","capabilities":{"providesDownloads":false,)"
            R"("providesStreaming":false,"providesSearch":false,"providesCasting":false},"platforms":[]})");
  // Rows built from min cut off its last character, the closing brace, append more keys and close
  // it again. The settings row uses array form, so its first element is taken as mode, and the
  // object found there is not a string. 3000000000 fits a u32 but lies above the i32 maximum of
  // 2147483647.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: reads
  } cases[] = {
      {"no description", R"({"id":"p","name":"P","version":"1","author":""})", "missing field `description`"},
      {"null description", R"({"id":"p","name":"P","version":"1","description":null,"author":""})",
       "invalid type: null, expected a string"},
      {"no id and name", R"({"version":"1","description":"","author":""})", "missing field `id`"},
      {"null capabilities", min.substr(0, min.size() - 1) + R"(,"capabilities":null})",
       "invalid type: null, expected struct PluginCapabilities"},
      {"settings as array", min.substr(0, min.size() - 1) + R"(,"extensions":{"settings":[{"mode":"x"}]}})",
       "invalid type: map, expected a string"},
      {"priority fraction",
       min.substr(0, min.size() - 1) + R"(,"extensions":{"componentSlots":[{"id":"a","slot":"s","exportName":"e","priority":1.5}]}})",
       "invalid type: floating point `1.5`, expected i32"},
      {"priority too large",
       min.substr(0, min.size() - 1) + R"(,"extensions":{"componentSlots":[{"id":"a","slot":"s","exportName":"e","priority":3000000000}]}})",
       "invalid value: integer `3000000000`, expected i32"},
      {"i18n without namespace", min.substr(0, min.size() - 1) + R"(,"i18n":{"translationsPath":"t"}})",
       "missing field `namespace`"},
      {"same key twice, same value", min.substr(0, min.size() - 1) + R"(,"id":"p"})", "duplicate field `id`"},
      {"trailing text", min + "x", "trailing characters"},
      {"i18n null", min.substr(0, min.size() - 1) + R"(,"i18n":null,"remoteCommandProxy":{"x":1}})", ""},
  };
  for (const auto& c : cases) {
    auto r = read_plugin_metadata(c.text);
    if (*c.error == '\0') {
      // r.error() is evaluated only when the check fails, as GoogleTest skips the streamed part on
      // success. A successful result is never asked for its error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      // ASSERT is needed here because the next line reads the error, which exists only on failure.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }

  // The keys are deliberately not all in written order, navigation standing before routes, so the
  // output below shows that order comes from the record and not from the input. The unknown
  // "extra" is dropped, the free-form schema is kept as it is, and the empty fileHandlers list
  // stays because it was given.
  const std::string full =
      R"({"id":"p","name":"P","version":"1","description":"d","author":"a","capabilities":{"providesSearch":true},)"
      R"("i18n":{"namespace":"ns"},"extensions":{"navigation":[{"id":"n","label":"L","path":"/x","priority":-7,)"
      R"("children":[{"id":"c","label":"C","path":"/x/c","position":"top"}]}],"settings":{"mode":"m","schema":[1,"a"]},)"
      R"("fileHandlers":[],"routes":[{"id":"r","path":"/r","exportName":"R","exact":true}]},)"
      R"("remote_command_proxy":{"enabled":true},"platforms":["linux-x64"],"extra":{"deep":[[]]}})";
  auto f = read_plugin_metadata(full);
  ASSERT_TRUE(f) << f.error().text();
  const auto out = metadata_to_value(*f).dump();
  EXPECT_EQ(out,
            R"({"id":"p","name":"P","version":"1","description":"d","author":"a","capabilities":{"providesDownloads":false,)"
            R"("providesStreaming":false,"providesSearch":true,"providesCasting":false},"i18n":{"namespace":"ns"},)"
            R"("extensions":{"routes":[{"id":"r","path":"/r","exportName":"R","exact":true}],"navigation":[{"id":"n",)"
            R"("label":"L","path":"/x","priority":-7,"children":[{"id":"c","label":"C","path":"/x/c","position":"top"}]}],)"
            R"("settings":{"mode":"m","schema":[1,"a"]},"fileHandlers":[]},"remote_command_proxy":{"enabled":true},)"
            R"("platforms":["linux-x64"]})");
  // Reading the written form gives an equal value, so nothing the record holds is lost on the way.
  EXPECT_EQ(*read_plugin_metadata(out), *f);
  // An empty command list was left out of the text above; it shows up once it has an element.
  f->remote_command_proxy->local_commands = {"go"};
  EXPECT_NE(metadata_to_value(*f).dump().find(R"("localCommands":["go"])"), std::string::npos);
  EXPECT_EQ(json::debug_text(*f->i18n), "PluginI18nConfig { namespace: \"ns\", translations_path: None }");
}

TEST(PluginId, Rule) {
  // Covers the limits of the rule: lower-case letters, digits and hyphens, one to 64 bytes, with a
  // digit allowed at the front.
  for (const std::string& ok : std::vector<std::string>{"a", "0-x", "vorn-server", std::string(64, 'a')}) EXPECT_TRUE(validate_plugin_id(ok)) << ok;
  // One byte too long, a leading hyphen, upper case and other characters all fail. Slash and ".."
  // matter most, as a plugin's directory is found by joining its id to the plugins path. The last
  // one is a single letter outside ASCII, stored as two bytes.
  for (const std::string& bad : std::vector<std::string>{"", std::string(65, 'a'), "-a", "Abc", "a_b", "a b", "a/b", "..", "\xc3\xa9"}) {
    auto r = validate_plugin_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid plugin id: '" + bad + "'");
  }
}

TEST(LoadOrder, Cases) {
  std::map<std::string, std::vector<std::string>> deps;
  // A null pointer means no declared dependencies. The map is captured by reference, so entries
  // added between the calls below take effect at once. The pointer refers into the map and stays
  // valid while the resolver runs, as nothing changes the map then.
  auto lookup = [&](std::string_view id) -> const std::vector<std::string>* {
    auto it = deps.find(std::string(id));
    return it == deps.end() ? nullptr : &it->second;
  };
  // The resolver reorders the vector it is given; taking ids by value keeps that to a copy, which
  // is then returned.
  auto order = [&](std::vector<std::string> ids) {
    resolve_plugin_load_order(ids, lookup);
    return ids;
  };
  using V = std::vector<std::string>;
  // Without dependencies the order is by byte value: digits, then upper case, then lower case.
  EXPECT_EQ(order({"b", "ab", "a", "B", "1"}), (V{"1", "B", "a", "ab", "b"}));
  // vorn-server comes first although it sorts last and no dependency has been declared yet, so the
  // resolver knows some order of its own beside the lookup. When vorn-server is absent, as in the
  // next check, the others are not held back.
  EXPECT_EQ(order({"quillrun", "vorn-glimpse", "vorn-server"}), (V{"vorn-server", "quillrun", "vorn-glimpse"}));
  EXPECT_EQ(order({"vorn-glimpse", "quillrun"}), (V{"quillrun", "vorn-glimpse"}));
  deps["self"] = {"self"};
  deps["x"] = {"y"};
  deps["y"] = {"x"};
  deps["z"] = {"x"};
  deps["m"] = {"absent"};
  // "a" is free and "m" waits only for a plugin that is not in the list, which is ignored, so both
  // are placed in sorted order. "self", "x" and "y" wait on cycles and "z" waits on "x", so none
  // becomes ready. They are not dropped but follow at the end in the order given: z, self, y, x.
  EXPECT_EQ(order({"z", "self", "y", "m", "x", "a"}), (V{"a", "m", "z", "self", "y", "x"}));
  deps["quillrun"] = {"vorn-server"};  // a second edge from the same plugin
  deps["c"] = {"vorn-server"};
  // "d" and vorn-server are ready at the start and "d" sorts first. Only after vorn-server do "c"
  // and quillrun become ready, again in sorted order.
  EXPECT_EQ(order({"quillrun", "c", "vorn-server", "d"}), (V{"d", "vorn-server", "c", "quillrun"}));
  EXPECT_EQ(order({}), V{});
}

TEST(ExtensionManifest, FromMetadata) {
  store_test::TempDir d;
  PluginMetadata m;
  m.id = "p";
  m.name = "P";
  m.version = "1";
  m.description = "d";
  m.author = "a";
  m.platforms = {"linux-x64"};
  auto without = PluginExtensionManifest::from_metadata(m, d.path());
  // Unlike the metadata text, absent parts are written here as null instead of being left out. The
  // platforms set above do not appear, and the command proxy key is in camel case.
  EXPECT_EQ(*without.to_json_bytes(),
            R"({"id":"p","name":"P","version":"1","description":"d","author":"a","capabilities":{"providesDownloads":false,)"
            R"("providesStreaming":false,"providesSearch":false,"providesCasting":false},"i18n":null,"extensions":null,)"
            R"("remoteCommandProxy":null,"typescript":null,"nativeLib":{"enabled":true,"lib_path":null}})");
  // The script is looked up on disk under plugins, then the plugin's id. The same metadata gave no
  // typescript part a moment ago; creating this file is the only difference.
  store_test::write_file(d.plugins() / "p" / "typescript" / "dist" / "index.mjs", "export {}");
  auto with = PluginExtensionManifest::from_metadata(m, d.path());
  ASSERT_TRUE(with.typescript);
  // The entry path is relative to the plugin's own directory, so the text does not reveal or
  // depend on where the plugins are stored.
  EXPECT_EQ((*with.to_value())["typescript"].dump(), R"({"entry":"typescript/dist/index.mjs","bundled":false})");
  // The directory is passed as a result that may have failed. A failure costs only the typescript
  // part, and the manifest is still built.
  auto no_dir = PluginExtensionManifest::from_metadata(m, vorn::Result<fs::path, std::string>(vorn::fail("no home")));
  EXPECT_FALSE(no_dir.typescript);
  EXPECT_EQ(*manifests_to_json({}), "[]");
  EXPECT_EQ(json::debug_text(*with.typescript), "TypeScriptInfo { entry: \"typescript/dist/index.mjs\", bundled: false }");
}
