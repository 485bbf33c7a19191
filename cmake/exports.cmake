# The library's export names are kept in one file, cmake/exported_names.txt (one name a line).
# From it the configure step writes the linker version script (Linux) and the .def (Windows)
# into the build tree; tests/exports and scripts/check_windows_dll.sh check the built library
# against the same file.
set(QV_EXPORTED_NAMES_FILE ${PROJECT_SOURCE_DIR}/cmake/exported_names.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_EXPORTED_NAMES_FILE})
file(STRINGS ${QV_EXPORTED_NAMES_FILE} qv_exported_names REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(LENGTH qv_exported_names qv_exported_count)
if(qv_exported_count EQUAL 0)
  message(FATAL_ERROR "${QV_EXPORTED_NAMES_FILE} names no function")
endif()

set(qv_script_names "")
set(qv_def_names "")
foreach(name IN LISTS qv_exported_names)
  string(APPEND qv_script_names "    ${name};\n")
  string(APPEND qv_def_names "    ${name}\n")
endforeach()

set(QV_EXPORTS_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/exports/qvconnector.map)
set(QV_EXPORTS_DEF_FILE ${PROJECT_BINARY_DIR}/exports/qvconnector.def)
# file(CONFIGURE) rewrites a file only when its text changes, so the library relinks only then.
file(CONFIGURE OUTPUT ${QV_EXPORTS_VERSION_SCRIPT} CONTENT
  "{\n  global:\n${qv_script_names}  local:\n    *;\n};\n")
file(CONFIGURE OUTPUT ${QV_EXPORTS_DEF_FILE} CONTENT
  "LIBRARY qvconnector.dll\nEXPORTS\n${qv_def_names}")
