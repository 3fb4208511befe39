# Writes OUT: a C++ source holding every PEM file of ROOTS_DIR (the Mozilla
# root program's anchors as Debian ships them) as one string per anchor.
# Run at configure time by libs/vorn-tls/CMakeLists.txt; the file is only
# rewritten when its text changes, so a re-configure rebuilds nothing.
function(vorn_embed_roots roots_dir out)
  file(GLOB pem_files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${roots_dir}/*.crt")
  list(SORT pem_files)
  list(LENGTH pem_files count)
  if(count EQUAL 0)
    message(FATAL_ERROR "No root certificates in ${roots_dir} (install the ca-certificates package)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pem_files})
  set(text "// Generated from ${roots_dir} by cmake/embed_roots.cmake; do not edit.\n")
  string(APPEND text "#include \"web_pki_roots.hpp\"\n\nnamespace vorn::tls::detail {\n\n")
  string(APPEND text "const std::string_view kWebPkiRoots[] = {\n")
  foreach(f ${pem_files})
    file(READ "${f}" pem)
    get_filename_component(name "${f}" NAME)
    string(APPEND text "    // ${name}\n    R\"vornpem(${pem})vornpem\",\n")
  endforeach()
  string(APPEND text "};\nconst std::size_t kWebPkiRootCount = ${count};\n\n}  // namespace vorn::tls::detail\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
endfunction()
