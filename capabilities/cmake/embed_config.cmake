# Writes a C++ source holding the bytes of the configuration files.
# cmake -DROOT=<dir> -DOUT=<file.cpp> -DFILES=<rel;paths> -P embed_config.cmake
set(body "")
set(table "")
set(index 0)
list(SORT FILES)
foreach(rel IN LISTS FILES)
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep lines short for the compiler's diagnostics and for editors.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
  string(APPEND body "alignas(1) const unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated from the files under capabilities/; do not edit.
#include \"vorn/capabilities/config_files.hpp\"

namespace vorn::capabilities {
namespace {
${body}
const ConfigFile kFiles[] = {
${table}};
}  // namespace

std::span<const ConfigFile> embedded_config_files() { return kFiles; }

}  // namespace vorn::capabilities
")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
