# The Windows release, included by the top-level CMakeLists.txt for Windows builds:
#  - version resources (product and file version) for qvconnector.dll and qvctl.exe;
#  - the target windows_release, which makes qvconnector-<version>-win64.zip in the build
#    directory from what `cmake --install` installs (cmake/install.cmake):
#      bin/qvconnector.dll, bin/qvctl.exe   the library and the command line, stripped
#      lib/libqvconnector.dll.a            import library for MinGW-w64 (and clang)
#      lib/qvconnector.def                 export list for MSVC: lib /def:qvconnector.def
#      lib/cmake/qvconnector/              the CMake package (qvconnector::qvconnector)
#      include/qvconnector.h, include/qvconnector_version.h   the public header
#      README.txt                          how to use it

enable_language(RC)

function(qv_add_version_resource target filename filetype description)
  set(QV_RC_NAME ${target})
  set(QV_RC_FILENAME ${filename})
  set(QV_RC_FILETYPE ${filetype})
  set(QV_RC_DESCRIPTION ${description})
  set(resource ${PROJECT_BINARY_DIR}/version_resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${resource} @ONLY)
  target_sources(${target} PRIVATE ${resource})
endfunction()

qv_add_version_resource(qvconnector qvconnector.dll VFT_DLL
  "qvconnector: connector library for laboratory instruments")
if(TARGET qvctl)
  qv_add_version_resource(qvctl qvctl.exe VFT_APP
    "qvctl: command line for laboratory instruments")
endif()

# The release zip is the install (cmake/install.cmake) into a staging prefix, stripped: one list
# of files for both.
if(TARGET qvctl)
  set(release_name qvconnector-${PROJECT_VERSION}-win64)
  set(release_root ${PROJECT_BINARY_DIR}/release)
  set(release_zip ${PROJECT_BINARY_DIR}/${release_name}.zip)
  add_custom_command(OUTPUT ${release_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${release_root} ${release_zip}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --config $<CONFIG>
      --prefix ${release_root}/${release_name} --strip
    COMMAND ${CMAKE_COMMAND} -E chdir ${release_root}
      ${CMAKE_COMMAND} -E tar cf ${release_zip} --format=zip ${release_name}
    DEPENDS qvconnector qvctl ${QV_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/cmake/qvconnector.def
      ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    COMMENT "Assembling ${release_name}.zip"
    VERBATIM)
  add_custom_target(windows_release DEPENDS ${release_zip})
endif()
