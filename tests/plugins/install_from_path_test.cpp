// Installs from a package file on disk (install_plugin_from_path and
// hotload_plugin) with packages of the real test-plugin variants: what each
// command answers, that a refused package installs nothing, and how a
// failure becomes the answer the page branches on.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "install/commands/manual.hpp"
#include "tests/plugins/ops_fixture.hpp"
#include "zip_writer.hpp"

namespace vorn::plugins::commands::install {
namespace {

namespace fs = std::filesystem;
namespace pt = packaging_test;

struct Manifest {
  std::string version = "1.0.0";
  std::string platform = "linux-x64";
  std::string min_app = "1.0.0";
  std::string permissions = "null";  // a JSON value
};

class InstallFromPathTest : public test::PluginOpsFixture {
 protected:
  void SetUp() override {
    // The gates compare with the running version of the application.
    shell::AppContext context;
    context.package.version = "1.5.0";
    shell::HeadlessApp::Options options;
    options.data_dir = base.path();
    auto built = shell::HeadlessApp::build(shell::AppBuilder{}, std::move(context), options);
    ASSERT_TRUE(built) << built.error();
    app = std::shared_ptr<shell::HeadlessApp>(std::move(*built));
    test::PluginOpsFixture::SetUp();
  }

  // A package of plugin "versioned" whose library is the variant `variant`.
  fs::path package(const Manifest& m, const std::string& variant = "versioned-v1",
                   const std::string& name = "versioned.vpz") {
    const std::string manifest = fmt::format(
        R"({{"id":"versioned","name":"Versioned","version":"{}","platform":"{}","binary":{{"name":"plugin.so"}},)"
        R"("plugin_api_version":6,"min_app_version":"{}","permissions":{}}})",
        m.version, m.platform, m.min_app, m.permissions);
    const fs::path file = base.path() / "in" / fmt::format("{}-{}", ++packages, name);
    pt::write_file(file, pt::build_zip({pt::stored("manifest.json", manifest),
                                        pt::stored("plugin.so", pt::read_file(test::variant(variant)))}));
    return file;
  }

  Result<std::nullptr_t, std::string> from_path(const fs::path& file, bool approved = false) {
    return rt.run(install_plugin_from_path(store, reg, app, file.string(), approved));
  }
  Result<std::string, std::string> hotload(const fs::path& file, bool approved = false) {
    return rt.run(hotload_plugin(reg, store, app, file.string(), approved));
  }
  std::string running_version() {
    auto reply = invoke("versioned", "version");
    return reply ? (*reply)["version"].get<std::string>() : std::string("none");
  }
  std::string stored_version() {
    auto guard = store->lock();
    const auto* found = (*guard)->get("versioned");
    return found ? found->version : std::string("none");
  }

  int packages = 0;
};

TEST_F(InstallFromPathTest, InstallsReplacesAndAsksForNewPermissions) {
  auto first = from_path(package({}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(running_version(), "1.0.0");

  auto second = hotload(package({.version = "2.0.0"}, "versioned-v2"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "versioned");
  EXPECT_EQ(running_version(), "2.0.0");

  // A v3 that asks for more than v1 and v2 were granted waits for the user.
  const fs::path more = package({.version = "3.0.0", .permissions = R"(["network"])"}, "versioned-v1");
  for (bool hot : {false, true}) {
    const std::string error = hot ? hotload(more).error() : from_path(more).error();
    EXPECT_EQ(error, R"({"code":"permission-approval-required","new_permissions":["network"]})") << hot;
  }
  EXPECT_EQ(stored_version(), "2.0.0");
  auto approved = from_path(more, true);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(stored_version(), "3.0.0");
}

TEST_F(InstallFromPathTest, RefusalsInstallNothing) {
  const std::string platform_text = "Platform mismatch: Package is for 'windows-x64' but current platform is 'linux-x64'";
  const fs::path garbage = base.path() / "in" / "garbage.vpz";
  pt::write_file(garbage, "not a zip at all");
  struct Case {
    const char* what;
    fs::path file;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"upper-case extension", package({}, "versioned-v1", "versioned.VPZ"),
       "Only .vpz packages are supported for installation"},
      {"another platform", package({.platform = "windows-x64"}),
       R"({"code":"platform-mismatch","message":")" + platform_text +
           R"(","plugin_platform":"windows-x64","host_platform":"linux-x64"})"},
      {"a newer application needed", package({.min_app = "2.0.0"}),
       R"({"code":"app-update-required","message":"'Versioned' requires Vorn 2.0.0 or newer — you're running 1.5.0. )"
       R"(Update the app first.","plugin_id":"versioned","required_app_version":"2.0.0","running_app_version":"1.5.0"})"},
  };
  for (const auto& c : cases) {
    auto plain = from_path(c.file);
    auto hot = hotload(c.file);
    ASSERT_FALSE(plain) << c.what;
    ASSERT_FALSE(hot) << c.what;
    EXPECT_EQ(plain.error(), c.answer) << c.what;
    EXPECT_EQ(hot.error(), c.answer) << c.what;
  }
  // Not a package at all: the reader's own text, plain.
  auto unreadable = from_path(garbage);
  ASSERT_FALSE(unreadable);
  EXPECT_FALSE(is_coded_error_json(unreadable.error())) << unreadable.error();
  EXPECT_EQ(stored_version(), "none");
  EXPECT_FALSE(fs::exists(plugin_dir("versioned")));
  // The plugins folder is made before the extension is looked at.
  EXPECT_TRUE(fs::is_directory(base.path() / "plugins"));
}

// How a failure of each step becomes the answer: the transaction's coded
// errors pass unchanged, its plain texts are classified.
TEST(PathInstallErrorText, ByStep) {
  using Step = PackageInstallFailure::Step;
  const std::string coded = R"({"code":"lifecycle","message":"busy"})";
  const std::string restart = R"({"code":"blocked","message":"Plugin 'p' requires a restart","reason":"pending-restart",)"
                              R"("pluginId":"p"})";
  struct Case {
    PackageInstallFailure failure;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{Step::extraction, "Duplicate member in archive: manifest.json", {}},
       "Duplicate member in archive: manifest.json"},
      {{Step::refusal, "", InstallError::permission_approval_required({"a", "b"})},
       R"({"code":"permission-approval-required","new_permissions":["a","b"]})"},
      {{Step::transaction, coded, {}}, coded},
      {{Step::transaction, restart, {}},
       R"({"code":"restart-required","message":"Plugin 'p' requires a restart","plugin_id":"p",)"
       R"("plugin_api_version":null,"host_plugin_api_version":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_install_error_text(c.failure), c.answer);
  // A plain transaction text becomes a coded error.
  EXPECT_TRUE(is_coded_error_json(path_install_error_text({Step::transaction, "Plugin 'p' failed to load", {}})));
}

}  // namespace
}  // namespace vorn::plugins::commands::install
