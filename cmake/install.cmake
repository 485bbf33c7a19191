# What `cmake --install` puts into the prefix, included by the top-level CMakeLists.txt. Every
# rule names one of four components, which the Debian packages (debian/rules) take whole:
#   runtime  lib/libqvconnector.so.0* (Linux); bin/qvconnector.dll, README.txt (Windows);
#            LICENSE and CHANGELOG.md (share/doc/qvconnector on Linux, the root on Windows)
#   dev      include/qvconnector.h, include/qvconnector_version.h; lib/libqvconnector.so (the
#            development link), lib/pkgconfig/qvconnector.pc (Linux); lib/libqvconnector.dll.a
#            and lib/qvconnector.def (Windows); lib/cmake/qvconnector/, the CMake package:
#            find_package(qvconnector 0.3 CONFIG) gives the target qvconnector::qvconnector
#   tools    bin/qvctl, bin/qvsim and their man(1) pages (when built; qvsim on Linux only), and
#            the programs they start (libexec/qvconnector/)
#   udev     lib/udev/rules.d/70-qvconnector.rules (Linux, unless QV_INSTALL_UDEV_RULES is OFF):
#            the USB access every program of the library needs, so a package of its own
# lib stands for CMAKE_INSTALL_LIBDIR, as GNUInstallDirs sets it. `cmake --install --strip`
# strips the library and the tools.
include(CMakePackageConfigHelpers)

set(QV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qvconnector)

install(TARGETS qvconnector EXPORT qvconnectorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# Installed tools find the library of their own prefix, wherever that prefix is; a library
# directory the loader searches anyway (/usr in the Debian packages) needs no run path.
if(TARGET qvctl AND NOT WIN32)
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" system_libdir)
  if(system_libdir EQUAL -1)
    file(RELATIVE_PATH bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set_target_properties(qvctl PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
endif()
install(FILES ${QV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT qvconnectorTargets NAMESPACE qvconnector:: DESTINATION ${QV_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/cmake/qvconnectorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/qvconnectorConfig.cmake
  INSTALL_DESTINATION ${QV_CMAKE_PACKAGE_DIR})
# The SONAME carries the major version alone, so every release of one major version is
# compatible with programs built against an earlier one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/qvconnectorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/qvconnectorConfig.cmake
  ${PROJECT_BINARY_DIR}/package/qvconnectorConfigVersion.cmake
  DESTINATION ${QV_CMAKE_PACKAGE_DIR} COMPONENT dev)

if(WIN32)
  install(FILES ${QV_EXPORTS_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION . COMPONENT runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

  # qvconnector.pc names the prefix it is installed under, which is known only when installing
  # (cmake --install --prefix, or /usr in the Debian packages): the configure step leaves
  # @QV_PC_PREFIX@ in place, and the install step fills it in.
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
    configure_file(\"${pc_template}\" \"${pc_file}\" @ONLY)" COMPONENT dev)
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  if(QV_INSTALL_UDEV_RULES)
    include(${PROJECT_SOURCE_DIR}/cmake/udev_rule.cmake)
    # udev reads rules from <prefix>/lib/udev/rules.d only for the prefix /usr (the Debian
    # packages); docs/install.md says how to put the rule in place after installing elsewhere.
    install(FILES ${QV_UDEV_RULE} DESTINATION lib/udev/rules.d COMPONENT udev)
  endif()
endif()
