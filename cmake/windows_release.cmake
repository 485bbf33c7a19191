# The Windows release, included by the top-level CMakeLists.txt for Windows builds:
#  - version resources (product and file version) for qvconnector.dll and qvctl.exe;
#  - the target windows_release, which assembles what a user takes into
#    qvconnector-<version>-win64.zip in the build directory:
#      bin/qvconnector.dll, bin/qvctl.exe   the library and the command line, stripped
#      lib/libqvconnector.dll.a            import library for MinGW-w64 (and clang)
#      lib/qvconnector.def                 export list for MSVC: lib /def:qvconnector.def
#      include/qvconnector.h               the public header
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

if(TARGET qvctl)
  set(release_name qvconnector-${PROJECT_VERSION}-win64)
  set(release_root ${PROJECT_BINARY_DIR}/release)
  set(stage ${release_root}/${release_name})
  set(release_zip ${PROJECT_BINARY_DIR}/${release_name}.zip)
  set(release_texts
    ${PROJECT_SOURCE_DIR}/include/qvconnector.h
    ${PROJECT_SOURCE_DIR}/cmake/qvconnector.def
    ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
  set(strip_binaries)
  if(CMAKE_STRIP)
    set(strip_binaries COMMAND ${CMAKE_STRIP} --strip-unneeded
      ${stage}/bin/qvconnector.dll ${stage}/bin/qvctl.exe)
  endif()
  add_custom_command(OUTPUT ${release_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${release_root} ${release_zip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/bin ${stage}/lib ${stage}/include
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:qvconnector> $<TARGET_FILE:qvctl> ${stage}/bin
    ${strip_binaries}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:qvconnector>
      ${PROJECT_SOURCE_DIR}/cmake/qvconnector.def ${stage}/lib
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/qvconnector.h ${stage}/include
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${stage}
    COMMAND ${CMAKE_COMMAND} -E chdir ${release_root}
      ${CMAKE_COMMAND} -E tar cf ${release_zip} --format=zip ${release_name}
    DEPENDS qvconnector qvctl ${release_texts}
    COMMENT "Assembling ${release_name}.zip"
    VERBATIM)
  add_custom_target(windows_release DEPENDS ${release_zip})
endif()
