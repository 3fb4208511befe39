#pragma once
// What sets one test-plugin variant apart. The plugin itself
// (test_plugin.cpp) is compiled once; each variant adds only
// test_plugin_variant.cpp, compiled with its definitions, which fills in
// kVariant and exports the entry under the variant's symbol name.

#include <cstdint>

#include <vorn/plugin_api/plugin_interface.h>

namespace tp {

struct Variant {
  const char* id;       // metadata id
  const char* version;  // metadata version
  const char* tag;      // what the "tp:ping" handler appends after "event:"
  std::uint32_t api_version;
  bool null_interface;      // the entry returns NULL
  bool null_metadata;       // metadata_json returns NULL
  bool invalid_utf8;        // metadata text holds invalid UTF-8 bytes
  bool duplicate_keys;      // metadata text repeats "name"
  bool null_create;         // create returns NULL
  bool init_error;          // initialize returns PluginError::plugin("init refused")
  bool init_throws;         // initialize throws std::runtime_error("init exploded")
  bool commands_throw_int;  // commands() throws 42 (a payload that is not text)
  bool no_destroy;          // the record's destroy is NULL
  bool subscribe;           // initialize() first subscribes to "tp:ping"
  bool worker;              // initialize() starts a worker that shutdown() stops and the destructor joins
};

/// Defined by the variant's file.
extern const Variant kVariant;

/// The plugin's record (or NULL), defined by the plugin; the variant's file
/// exports it under the variant's entry name.
const VornPluginInterface* entry() noexcept;

}  // namespace tp
