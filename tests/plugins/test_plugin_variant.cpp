// One test-plugin variant: its switches, from compile definitions (see
// CMakeLists.txt), and its entry symbol.
//
//   TP_ID, TP_VERSION       metadata id and version (texts)
//   TP_TAG                  the "tp:ping" handler's tag (default: TP_ID)
//   TP_SUFFIXED_ONLY        export only vorn_plugin_interface_<dir>_plugin (TP_SUFFIX_NAME)
//   TP_API_VERSION          the record's api_version
//   TP_NO_ENTRY             exports no entry symbol
//   TP_NULL_INTERFACE ... TP_WORKER: the switches of tp::Variant

#include "test_plugin_variant.hpp"

#ifndef TP_ID
#define TP_ID "good"
#endif
#ifndef TP_VERSION
#define TP_VERSION "1.0.0"
#endif
#ifndef TP_TAG
#define TP_TAG TP_ID
#endif
#ifndef TP_API_VERSION
#define TP_API_VERSION VORN_PLUGIN_API_VERSION
#endif

// A switch given as a bare definition reads 1; one not given reads 0.
#ifndef TP_NULL_INTERFACE
#define TP_NULL_INTERFACE 0
#endif
#ifndef TP_NULL_METADATA
#define TP_NULL_METADATA 0
#endif
#ifndef TP_INVALID_UTF8
#define TP_INVALID_UTF8 0
#endif
#ifndef TP_DUPLICATE_KEYS
#define TP_DUPLICATE_KEYS 0
#endif
#ifndef TP_NULL_CREATE
#define TP_NULL_CREATE 0
#endif
#ifndef TP_INIT_ERROR
#define TP_INIT_ERROR 0
#endif
#ifndef TP_INIT_THROWS
#define TP_INIT_THROWS 0
#endif
#ifndef TP_COMMANDS_THROW_INT
#define TP_COMMANDS_THROW_INT 0
#endif
#ifndef TP_NO_DESTROY
#define TP_NO_DESTROY 0
#endif
#ifndef TP_SUBSCRIBE
#define TP_SUBSCRIBE 0
#endif
#ifndef TP_WORKER
#define TP_WORKER 0
#endif

const tp::Variant tp::kVariant = {
    .id = TP_ID,
    .version = TP_VERSION,
    .tag = TP_TAG,
    .api_version = TP_API_VERSION,
    .null_interface = TP_NULL_INTERFACE != 0,
    .null_metadata = TP_NULL_METADATA != 0,
    .invalid_utf8 = TP_INVALID_UTF8 != 0,
    .duplicate_keys = TP_DUPLICATE_KEYS != 0,
    .null_create = TP_NULL_CREATE != 0,
    .init_error = TP_INIT_ERROR != 0,
    .init_throws = TP_INIT_THROWS != 0,
    .commands_throw_int = TP_COMMANDS_THROW_INT != 0,
    .no_destroy = TP_NO_DESTROY != 0,
    .subscribe = TP_SUBSCRIBE != 0,
    .worker = TP_WORKER != 0,
};

#if defined(TP_NO_ENTRY)
// No entry symbol at all.
extern "C" VORN_PLUGIN_EXPORT const VornPluginInterface* not_the_entry() { return tp::entry(); }
#elif defined(TP_SUFFIXED_ONLY)
extern "C" VORN_PLUGIN_EXPORT const VornPluginInterface* TP_SUFFIX_NAME() { return tp::entry(); }
#else
extern "C" VORN_PLUGIN_EXPORT const VornPluginInterface* vorn_plugin_interface() { return tp::entry(); }
#endif
