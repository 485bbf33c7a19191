# What `cmake --install` puts into the prefix, included by the top-level CMakeLists.txt:
#   include/qvconnector.h, include/qvconnector_version.h    the public header and its version
#   the library: lib/libqvconnector.so* (Linux); bin/qvconnector.dll, lib/libqvconnector.dll.a
#     and lib/qvconnector.def (Windows)
#   bin/qvctl, bin/qvsim (the tools, when built; qvsim on Linux only)
#   lib/cmake/qvconnector/      the CMake package: find_package(qvconnector 0.2 CONFIG) gives
#                               the imported target qvconnector::qvconnector
#   lib/pkgconfig/qvconnector.pc (Linux), with libusb as a private requirement
#   lib/udev/rules.d/70-qvconnector.rules (Linux, unless QV_INSTALL_UDEV_RULES is OFF)
#   README.txt (Windows: the release zip is this install)
# lib stands for CMAKE_INSTALL_LIBDIR, as GNUInstallDirs sets it.
include(CMakePackageConfigHelpers)

set(QV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvconnector)

install(TARGETS qvconnector EXPORT qvconnectorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Installed tools find the library of their own prefix, wherever that prefix is.
if(TARGET qvctl AND NOT WIN32)
  file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(qvctl PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
endif()
install(FILES ${QV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qvconnectorTargets NAMESPACE qvconnector:: DESTINATION ${QV_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/cmake/qvconnectorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/qvconnectorConfig.cmake
  INSTALL_DESTINATION ${QV_CMAKE_PACKAGE_DIR})
# The SONAME carries the major version alone, so every release of one major version is
# compatible with programs built against an earlier one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/qvconnectorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/qvconnectorConfig.cmake
  ${PROJECT_BINARY_DIR}/package/qvconnectorConfigVersion.cmake
  DESTINATION ${QV_CMAKE_PACKAGE_DIR})

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/qvconnector.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
else()
  # qvconnector.pc names the prefix it is installed under, which is known only when installing
  # (cmake --install --prefix, or /usr in the .deb): the configure step leaves @QV_PC_PREFIX@
  # in place, and the install step fills it in.
  set(QV_PC_PREFIX "@QV_PC_PREFIX@")
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(QV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(QV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  set(pc_template ${PROJECT_BINARY_DIR}/package/qvconnector.pc.in)
  set(pc_file ${PROJECT_BINARY_DIR}/package/qvconnector.pc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/pkgconfig/qvconnector.pc.in ${pc_template}
    @ONLY)
  install(CODE "set(QV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${pc_template}\" \"${pc_file}\" @ONLY)")
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  if(QV_INSTALL_UDEV_RULES)
    # udev reads rules from <prefix>/lib/udev/rules.d only for the prefix /usr (the .deb);
    # docs/install.md says how to put the rule in place after installing elsewhere.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/70-qvconnector.rules
      DESTINATION lib/udev/rules.d)
  endif()
endif()
