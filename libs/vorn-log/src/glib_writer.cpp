/*
 * Routes GLib log messages into this library's loggers. Once install_glib_writer() has run, GLib
 * calls writer() per message, which finds the logger for the domain and passes the text on. The
 * "glib::" prefix makes targets such as "glib::Mesa" match the level caps.
 */
#include <glib.h>

#include <string>

#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"

namespace vorn::log {

namespace {

Level level_of(GLogLevelFlags flags) {
  // The flags are a bit mask that may also carry a fatal bit, so test bits, most severe first.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

GLogWriterOutput writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  std::string domain = "default";
  std::string message;
  for (gsize i = 0; i < n; ++i) {
    const char* key = fields[i].key;
    auto value = [&] {
      const char* v = static_cast<const char*>(fields[i].value);
      // A negative length marks a NUL-terminated value.
      return fields[i].length < 0 ? std::string(v ? v : "")
                                  : std::string(v ? v : "", static_cast<size_t>(fields[i].length));
    };
    if (g_strcmp0(key, "GLIB_DOMAIN") == 0) domain = value();
    else if (g_strcmp0(key, "MESSAGE") == 0) message = value();
  }
  // One logger per domain, made on first use and kept for the process.
  static GMutex mutex;
  static GHashTable* loggers = g_hash_table_new(g_str_hash, g_str_equal);
  Logger* logger;
  g_mutex_lock(&mutex);
  logger = static_cast<Logger*>(g_hash_table_lookup(loggers, domain.c_str()));
  if (!logger) {
    logger = new Logger("glib::" + domain);
    // The key is copied because domain dies on return.
    g_hash_table_insert(loggers, g_strdup(domain.c_str()), logger);
  }
  g_mutex_unlock(&mutex);
  Level level = level_of(flags);
  if (logger->enabled(level)) logger->write(level, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_writer() {
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    // GLib accepts a writer only once per process.
    g_log_set_writer_func(writer, nullptr, nullptr);
    g_once_init_leave(&once, 1);
  }
}

}  // namespace vorn::log
