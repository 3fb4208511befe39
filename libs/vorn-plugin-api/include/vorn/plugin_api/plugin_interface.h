/* The C entry record of a Vorn native plugin (plugin API version 6).
 *
 * This is the only part of the plugin interface with a fixed byte layout. A
 * plugin library exports one function without arguments that returns a
 * pointer to a VornPluginInterface it owns:
 *
 *     const VornPluginInterface* vorn_plugin_interface(void);
 *
 * When the bare name is not exported the host looks for
 * "vorn_plugin_interface_<dir>_plugin", where <dir> is the name of the
 * directory holding the library with every '-' replaced by '_' (a plugin in
 * "my-plugin/plugin.so" may export vorn_plugin_interface_my_plugin_plugin).
 *
 * The record belongs to the library: the host never writes or frees it, and
 * reads it only between opening and closing the library. Keep it in static
 * storage.
 *
 * Every function here is called by the host on the plugin's load thread
 * ("vorn-plugin-dlopen") except `destroy`, which runs on whichever host
 * thread unloads the plugin. None of them may let a C++ exception escape:
 * declare them noexcept (the C++ helpers in plugin_api.hpp do).
 *
 * See plugin_api.hpp for the C++ definitions that follow this record and for
 * the build rules a plugin must follow.
 */
#ifndef VORN_PLUGIN_API_PLUGIN_INTERFACE_H
#define VORN_PLUGIN_API_PLUGIN_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The one api_version the host accepts. */
#define VORN_PLUGIN_API_VERSION 6u

/** Symbol visibility for the entry function (plugins should build with
 *  -fvisibility=hidden and export only the entry). */
#define VORN_PLUGIN_EXPORT __attribute__((visibility("default")))

/** Opaque to C. In C++ it is vorn::plugin_api::InstanceCell: a heap cell
 *  holding one owning pointer to the plugin's vorn::plugin_api::Plugin. */
typedef struct VornPluginInstanceCell VornPluginInstanceCell;

typedef struct VornPluginInterface {
  /** Offset 0. Must be VORN_PLUGIN_API_VERSION; any other value makes the
   *  host close the library again without calling anything else. */
  uint32_t api_version;
  /* Offset 4: 4 bytes of padding. */

  /** Offset 8. Returns the plugin's metadata as NUL-terminated UTF-8 JSON
   *  text (a PluginMetadata object: "id", "name", "version", "description",
   *  "author" required). The host copies the text and then calls free_string
   *  exactly once with this very pointer. Returning NULL refuses the load
   *  (free_string is then not called). Invalid UTF-8 is read with U+FFFD in
   *  place of each bad sequence. */
  char* (*metadata_json)(void);

  /** Offset 16. Frees a text returned by metadata_json. Called exactly once
   *  per non-null text, right after the copy (also when the text then fails
   *  to parse). */
  void (*free_string)(char* text);

  /** Offset 24. Creates the plugin instance and returns its cell, or NULL to
   *  refuse the load. Called once per load, after the metadata was read. */
  VornPluginInstanceCell* (*create)(void);

  /** Offset 32, may be NULL. Destroys the instance: the host first puts the
   *  instance pointer back into the cell, then calls destroy with the cell;
   *  destroy must delete the instance and the cell. When NULL the host
   *  deletes the instance (through its virtual destructor) and the cell
   *  itself. Called at most once per cell, and never when the load failed
   *  (then the host deletes the instance and frees the cell). */
  void (*destroy)(VornPluginInstanceCell* cell);
} VornPluginInterface;

/** The entry function type. */
typedef const VornPluginInterface* (*VornPluginEntryFn)(void);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(VornPluginInterface) == 40, "VornPluginInterface is 40 bytes");
static_assert(__builtin_offsetof(VornPluginInterface, api_version) == 0, "api_version at 0");
static_assert(__builtin_offsetof(VornPluginInterface, metadata_json) == 8, "metadata_json at 8");
static_assert(__builtin_offsetof(VornPluginInterface, free_string) == 16, "free_string at 16");
static_assert(__builtin_offsetof(VornPluginInterface, create) == 24, "create at 24");
static_assert(__builtin_offsetof(VornPluginInterface, destroy) == 32, "destroy at 32");
#endif

#endif /* VORN_PLUGIN_API_PLUGIN_INTERFACE_H */
