# telquin_version_record(<target> PRODUCT <name> DESCRIPTION <text>
#                        [FILE_VERSION <text>] [ORIGINAL_FILENAME <name>])
#
# Gives <target> a version record in an ELF section of its own
# (".telquin.version"), the Linux stand-in for a Windows version resource.
# platform/file_version reads it back from the file on disk.
#
# The record is a list of NUL-terminated (query path, value) pairs, as the
# Windows version query names them:
#   \VarFileInfo\Translation            "040904B0"  (more keys separated by blanks)
#   \StringFileInfo\040904B0\FileVersion ...
#   \Numbers\Major / Minor / Revision    the three version numbers
# closed by an empty name. A magic prefix lets the reader reject garbage.
function(telquin_version_record target)
  cmake_parse_arguments(ARG "" "PRODUCT;DESCRIPTION;FILE_VERSION;ORIGINAL_FILENAME" "" ${ARGN})
  set(major ${PROJECT_VERSION_MAJOR})
  set(minor ${PROJECT_VERSION_MINOR})
  set(revision ${PROJECT_VERSION_PATCH})
  math(EXPR minor2 "${minor}" OUTPUT_FORMAT DECIMAL)
  if(minor LESS 10)
    set(minor2 "0${minor}")
  endif()
  string(LENGTH "${revision}" rlen)
  set(rev4 "${revision}")
  while(rlen LESS 4)
    set(rev4 "0${rev4}")
    string(LENGTH "${rev4}" rlen)
  endwhile()
  if(NOT ARG_FILE_VERSION)
    set(ARG_FILE_VERSION "${major}.${minor2}.${rev4}")
  endif()
  if(NOT ARG_ORIGINAL_FILENAME)
    set(ARG_ORIGINAL_FILENAME "${target}")
  endif()
  set(key "040904B0")
  set(sfi "\\\\StringFileInfo\\\\${key}\\\\")
  set(pairs
    "\\\\VarFileInfo\\\\Translation" "${key}"
    "${sfi}CompanyName" "Orbiston"
    "${sfi}FileDescription" "${ARG_DESCRIPTION}"
    "${sfi}FileVersion" "${ARG_FILE_VERSION}"
    "${sfi}InternalName" "${target}"
    "${sfi}LegalCopyright" "Copyright (C) 2026 Orbiston. All rights reserved."
    "${sfi}OriginalFilename" "${ARG_ORIGINAL_FILENAME}"
    "${sfi}ProductName" "${ARG_PRODUCT}"
    "${sfi}ProductVersion" "${ARG_FILE_VERSION}"
    "\\\\Numbers\\\\Major" "${major}"
    "\\\\Numbers\\\\Minor" "${minor}"
    "\\\\Numbers\\\\Revision" "${revision}")
  set(body "")
  foreach(item IN LISTS pairs)
    string(REPLACE "\"" "\\\"" item "${item}")
    string(APPEND body "  \"${item}\\0\"\n")
  endforeach()
  string(MAKE_C_IDENTIFIER "${target}" safe)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.c)
  file(GENERATE OUTPUT ${out} CONTENT
"/* Generated: version record of ${target}. */
__attribute__((section(\".telquin.version\"), used, aligned(1)))
const char telquin_version_record_${safe}[] =
  \"TQVR1\\0\"
${body}  \"\\0\";
")
  target_sources(${target} PRIVATE ${out})
endfunction()
