// ThreadSanitizer sees GLib, GIO, libsoup, GnuTLS and libproxy (the network client,
// the test servers) only through the C library calls they make, not
// their own futex-based locks, so every allocation one of their threads
// hands to another looks like a race. Reports whose access is made inside
// those libraries are dropped; accesses made by our code are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libsoup-3.0.so.0\n"
         "called_from_lib:libgnutls.so.30\n"
         "called_from_lib:libnettle.so.8\n"
         "called_from_lib:libhogweed.so.6\n"
         "called_from_lib:libgmp.so.10\n"
         "called_from_lib:libtasn1.so.6\n"
         "called_from_lib:libp11-kit.so.0\n"
         "called_from_lib:libidn2.so.0\n"
         "called_from_lib:libunistring.so.2\n"
         "race:libgiognutls.so\n"
         "mutex:libgiognutls.so\n"
         "race:libgiolibproxy.so\n"
         "race:libproxy.so.1\n"
         "mutex:libproxy.so.1\n"
         // The tests' fake media server lives in GLib callbacks: what GLib
         // hands it from its TLS and I/O threads (errors, streams) looks to
         // ThreadSanitizer like a race in the server's code.
         "race:vorn::fake_media_server::\n";
}
