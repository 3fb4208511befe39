/*
 * Builds the fixed description of the application that the shell starts from. The window icon is
 * drawn at compile time, while the names, window settings and plugin configurations are filled in
 * on each call of generate_context. The one input is the set of embedded files, which is stored in
 * the context and also searched for the bridge script. Without that script the call panics instead
 * of returning a partial context.
 */
#include "context.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "vorn/base/panic.hpp"
#include "vorn/capabilities/shell_check.hpp"

namespace vorn::context {

namespace {

constexpr std::string_view kUpdaterEndpoint = "https://releases.vorn.app/check/latest.json";
// Base64 of the two-line minisign public-key file of the release key.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUExQzNFOUI3RDIwRjQ2OApSV1JhSEQ2YmZTRDBhS0xJSGgzbWRnTS8r"
    "eERmeXYyUzNpUWxHcjNHOGdZV2hEbW1LNGZaYnlwUwo=";
// Not just a note to readers: generate_context puts this text into the updater configuration under
// "$comment".
constexpr std::string_view kUpdaterComment =
    "The updater is part of the standalone build flavour only: store and distribution builds leave it out, and "
    "update through their own channel. Its endpoint serves the signed release manifest for this flavour; the "
    "public key must match the key that signs those manifests. Development builds never reach the updater: they "
    "load the interface from the development server, not the embedded files.";
// A character lost or added while editing the split literals stops the build here.
static_assert(kUpdaterPubkey.size() == 152);
static_assert(kUpdaterComment.size() == 388);

constexpr int kIconSize = 32;

// The default window icon, computed at compile time: a blue rounded square
// with a light "V".
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  // Starts as all zeros, so a pixel skipped below stays fully transparent.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      // Rounded corners of radius 6: transparent outside.
      int cx = x < 6 ? 6 - x : (x > 25 ? x - 25 : 0);
      int cy = y < 6 ? 6 - y : (y > 25 ? y - 25 : 0);
      // Along the straight edges one of cx and cy is 0 and the other at most 6, so only corners
      // are cut. Pixel (1, 2) gives 25 + 16 = 41 and is skipped; (2, 2) gives 16 + 16 = 32 and is
      // painted.
      if (cx * cx + cy * cy > 36) continue;
      // The two strokes of the V meet at (16, 25), from (7, 7) and (25, 7).
      int left = 18 * (x - 7) - 9 * (y - 7);   // distance from the left stroke, scaled
      int right = 18 * (25 - x) - 9 * (y - 7);  // from the right stroke
      // One pixel sideways changes the distance by 18, so a limit of 40 reaches two pixels to each
      // side: in row 7 the left stroke covers x = 5 to 9. The test on y ends the strokes at the
      // tip.
      bool stroke = y >= 7 && y <= 25 && ((left >= -40 && left <= 40) || (right >= -40 && right <= 40));
      if (stroke) {
        p[0] = 240, p[1] = 244, p[2] = 250;
      } else {
        // The background brightens downwards; the last row, y = 31, reaches 120 and 200, so both
        // values fit in a byte.
        p[0] = 30, p[1] = static_cast<std::uint8_t>(58 + y * 2), p[2] = static_cast<std::uint8_t>(138 + y * 2);
      }
      p[3] = 255;
    }
  }
  return px;
}
constexpr auto kIcon = make_icon();
static_assert(kIcon.size() == 4096);

shell::WindowConfig main_window() {
  shell::WindowConfig w;
  // The window handler recognises this window by its label, so the two must change together.
  w.label = "main";
  w.url = "index.html";
  w.title = "Vorn";
  w.width = 1280;
  w.height = 720;
  w.center = false;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.decorations = true;
  w.shadow = true;
  w.visible = true;
  w.focus = true;
  w.focusable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.transparent = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.skip_taskbar = false;
  w.content_protected = false;
  w.incognito = false;
  w.drag_drop = true;
  w.create = true;
  return w;
}

}  // namespace

shell::AppContext generate_context(const shell::EmbeddedAssets& assets) {
  shell::AppContext c;
  c.product_name = std::string(kProductName);
  c.executable_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.windows = {main_window()};
  c.capabilities = {"default"};
  c.dev_url = "http://localhost:1420";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  const std::string scheme(kDeepLinkScheme);
  // The two entries differ in shape: "desktop" is one object, "mobile" a list of objects. Both
  // take the name from kDeepLinkScheme, so they cannot drift apart.
  c.plugin_config["deep-link"] = {{"desktop", {{"schemes", {scheme}}}},
                                  {"mobile", nlohmann::json::array({{{"scheme", {scheme}}}})}};
  c.plugin_config["shell"] = {{"open", true}};
  c.plugin_config["updater"] = {{"endpoints", {std::string(kUpdaterEndpoint)}},
                                {"pubkey", std::string(kUpdaterPubkey)},
                                {"$comment", std::string(kUpdaterComment)}};
  c.package = shell::PackageInfo{std::string(kProductName), std::string(kVersion), "Vorn Team <team@vorn.app>",
                                 "Desktop media application for Vorn media servers", "Vorn"};
  c.default_icon = shell::WindowIcon{kIconSize, kIconSize, std::vector<std::uint8_t>(kIcon.begin(), kIcon.end())};
  c.assets = assets;

  // The bridge is the first script of every page (see web/README.md).
  auto bridge = shell::load_asset(assets, "/bridge.js");
  // Two conditions are tested: the lookup itself succeeded, and it found a file. Either failure
  // ends in the same panic.
  VORN_EXPECT(bridge && *bridge, "the embedded files lack /bridge.js");
  c.init_scripts.emplace_back((*bridge)->bytes.begin(), (*bridge)->bytes.end());

  // Stored as a function, so the check is built when this is called and not while the context is
  // assembled.
  c.build_capability_check = [] { return capabilities::make_shell_capability_check(); };
  return c;
}

}  // namespace vorn::context
