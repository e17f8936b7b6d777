# Writes a header with the published Lucide icons that the ring shows, each as a string
# constant named after its table name. Run with -DLUCIDE=<package dir> -DOUT=<header>
# -DICONS=<name=file;...>.
set(text "// Generated from lucide-static at build time; do not edit.\n#pragma once\n#include <string_view>\n\nnamespace orveld::ring::paint::lucide {\n")
foreach(pair IN LISTS ICONS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${LUCIDE}/icons/${file}.svg" svg)
  string(STRIP "${svg}" svg)
  if(svg MATCHES "\\)svg\"")
    message(FATAL_ERROR "${file}.svg cannot be embedded as a raw string")
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND text "inline constexpr std::string_view ${id} = R\"svg(${svg})svg\";\n")
endforeach()
string(APPEND text "}  // namespace orveld::ring::paint::lucide\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
