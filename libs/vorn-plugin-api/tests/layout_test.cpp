/*
 * Pins down the parts of the plugin API that separately built code relies on: the C record's byte
 * layout, error texts and numbers, name-checked references, and ownership of instances and
 * strings. The tests share no state except the static counter in Counting, which records
 * destructor runs.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "vorn/plugin_api/plugin_api.hpp"

namespace api = vorn::plugin_api;

TEST(PluginApiLayout, CRecordIsFortyBytesWithFixedOffsets) {
  // The last field starts at 32 and the record ends at 40, so adding, reordering or resizing a
  // field shows up here or in an offset below.
  EXPECT_EQ(sizeof(VornPluginInterface), 40u);
  EXPECT_EQ(offsetof(VornPluginInterface, api_version), 0u);
  EXPECT_EQ(offsetof(VornPluginInterface, metadata_json), 8u);
  EXPECT_EQ(offsetof(VornPluginInterface, free_string), 16u);
  EXPECT_EQ(offsetof(VornPluginInterface, create), 24u);
  EXPECT_EQ(offsetof(VornPluginInterface, destroy), 32u);
  EXPECT_EQ(api::kPluginApiVersion, 6u);
}

TEST(PluginApiLayout, PluginErrorDisplay) {
  EXPECT_EQ(api::PluginError::message("x").display(), "x");
  EXPECT_EQ(api::PluginError::plugin("x").display(), "Plugin error: x");
  // The numeric values are fixed too, so reordering the enumerators fails even if the texts stay
  // right.
  EXPECT_EQ(static_cast<int>(api::PluginError::Kind::Message), 0);
  EXPECT_EQ(static_cast<int>(api::PluginError::Kind::Plugin), 1);
}

TEST(PluginApiLayout, TypedRefMatchesOnlyItsName) {
  int x = 5;
  api::TypedRef ref{"int", &x};
  EXPECT_EQ(ref.as<int>("int"), &x);
  EXPECT_EQ(ref.as<int>("long"), nullptr);
  // A default-constructed ref yields null even when asked for the empty name.
  EXPECT_EQ(api::TypedRef{}.as<int>(""), nullptr);
}

namespace {
struct Counting final : api::Plugin {
  // Static, so it outlives the instance and can be read after the cell is destroyed; it is never
  // reset.
  static inline int destroyed = 0;
  ~Counting() override { ++destroyed; }
  std::string metadata() const override { return "{}"; }
  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext>) override { return {}; }
  api::PluginResult<void> post_init() override { return {}; }
  api::PluginResult<void> shutdown() override { return {}; }
  std::vector<api::PluginCommand> commands() override { return {}; }
};
}  // namespace

TEST(PluginApiLayout, InstanceCellHelpersOwnInstanceAndCell) {
  auto* c = api::make_instance_cell<Counting>();
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(c, nullptr);
  EXPECT_NE(reinterpret_cast<api::InstanceCell*>(c)->instance, nullptr);
  api::destroy_instance_cell(c);
  EXPECT_EQ(Counting::destroyed, 1);
  char* s = api::copy_c_string("{\"a\":1}");
  EXPECT_STREQ(s, "{\"a\":1}");
  api::free_c_string(s);
}

TEST(PluginApiLayout, DispatcherSlotIsSetOnce) {
  api::DispatcherSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  struct D : api::PluginDispatcher {
    std::vector<api::PluginSummary> loaded_plugins() override { return {}; }
    api::AsyncResult<api::JsonValue> dispatch(std::string, std::string, api::JsonValue) override {
      return api::AsyncResult<api::JsonValue>::ready(api::JsonValue());
    }
  };
  auto a = std::make_shared<D>();
  EXPECT_TRUE(slot.set(a));
  EXPECT_FALSE(slot.set(std::make_shared<D>()));
  // The refused second set left the first dispatcher in place.
  EXPECT_EQ(slot.get(), a);
}
