# The Windows release, included by the top-level CMakeLists.txt for Windows builds:
#  - version resources (product and file version) for qvconnector.dll and qvctl.exe;
#  - the CPack configuration of the release: after the build,
#      cpack --config build/windows/CPackConfig.cmake      (scripts/build_windows.sh runs it)
#    makes qvconnector-<version>-win64.zip in the build directory with CPack's ZIP generator
#    from the install rules (cmake/install.cmake), every component, stripped:
#      bin/qvconnector.dll, bin/qvctl.exe   the library and the command line
#      lib/libqvconnector.dll.a            import library for MinGW-w64 (and clang)
#      lib/qvconnector.def                 export list for MSVC: lib /def:qvconnector.def
#      lib/cmake/qvconnector/              the CMake package (qvconnector::qvconnector)
#      include/qvconnector.h, include/qvconnector_version.h   the public header
#      README.txt, LICENSE, CHANGELOG.md   how to use it, the licence, the changes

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

# The release zip: CPack installs every component into its staging directory, stripped, and
# zips it under the directory qvconnector-<version>-win64.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qvconnector)
set(CPACK_PACKAGE_VENDOR "The qvconnector developers")
set(CPACK_PACKAGE_FILE_NAME qvconnector-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/release)
include(CPack)
